/*
 * Checks how a scene behaves when memory requests are refused. A run with nothing armed comes
 * first, and its request counts set which positions are then failed one at a time; further runs
 * fail every k-th request. Each of these runs has its own child process, which sends its outcome
 * back through a pipe as lines of text, so a crash or hang costs one run and not the whole series.
 * Outcomes are tallied in a report, and two formatters turn reports into text. A single chosen
 * position can instead be run directly in the calling process.
 */
#include <vxtool/faults.h>

#include <vxtool/runner.h>

#include <platform/platform.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vx::tool {
namespace {

// What one run found, as the child reports it to the parent.
struct RunOutcome {
  // Starts as a crash, so an outcome that is never filled in counts as a finding. The value
  // travels to the parent as a number, and Parse uses kCrash as the upper bound; a new kind added
  // after it would be rejected there.
  enum Kind { kMatch, kDeclined, kMismatch, kCrash } kind = kCrash;
  std::string detail;
  unsigned heapRequests = 0;
  unsigned newRequests = 0;  // operator new in the driver's calls
  std::vector<std::string> sites;
  std::vector<std::string> leftovers;   // leaks and unexpected assertions
};

// The allocator reports a refused request with this assertion, and the
// device's default palette with a debugger break; they report the failure
// being injected, not a broken invariant.
bool InjectedFailureAssertion(const vx::AssertRecord& a) {
  return (a.expression == "block != nullptr" && a.file.find("debug.cpp") != std::string::npos) ||
         a.expression == "DebugBreak";
}

// Takes the counts, failure sites and leaks while the platform still exists; RunOnce hooks it in
// as the afterInstance callback.
void Inspect(vx::Platform& p, RunOutcome* out) {
  out->heapRequests = p.CallCount(vx::Fault::Heap);
  out->newRequests = p.CallCount(vx::Fault::New);
  out->sites = p.HeapFailureSites();
  for (const vx::AssertRecord& a : p.Assertions())
    if (!InjectedFailureAssertion(a))
      out->leftovers.push_back("assertion " + a.expression + " at " + a.file + ":" + std::to_string(a.line));
  // Zero adds no entry, so an empty leftovers list means that nothing leaked and no unexpected
  // assertion fired.
  auto leak = [&](size_t n, const char* what) {
    if (n) out->leftovers.push_back(std::to_string(n) + " " + what + " left behind");
  };
  leak(p.OutstandingHeapBlocks(), "heap blocks");
  leak(p.OutstandingHandles(), "handles");
  leak(p.OutstandingCriticalSections(), "critical sections");
  leak(p.OpenRegistryKeys(), "registry keys");
}

// A failed run is "declined" when the failure stopped the session before it
// could draw (a refused client, a device that could not be enabled, an
// instance that could not be created); a mismatch is a finding.
RunOutcome::Kind Classify(const RunResult& r) {
  if (r.match) return RunOutcome::kMatch;
  const std::string& s = r.report;
  // Tested before the texts that mean a decline, so a report holding both a mismatch and a refusal
  // still counts as a mismatch.
  if (s.find("mismatch") != std::string::npos) return RunOutcome::kMismatch;
  // A call whose result the scene states (expect=) answered otherwise: the
  // driver refused what it could not do without the memory.
  if (s.find(" returned ") != std::string::npos && s.find(", expected ") != std::string::npos)
    return RunOutcome::kDeclined;
  if (s.find("refused client") != std::string::npos || s.find("could not enable") != std::string::npos ||
      s.find("could not be created") != std::string::npos ||
      s.find("could not be disconnected") != std::string::npos)
    return RunOutcome::kDeclined;
  // A failed report with none of the known texts is treated as a finding, so a new or reworded
  // message shows up in the results instead of passing as a clean refusal.
  return RunOutcome::kMismatch;
}

// Cuts at the first line break, because the detail has exactly one line in the child's report and
// a second would shift the fields after it. Without a break, find gives npos and substr returns
// the whole string.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// How a run fails requests of one kind (heap or operator new): the n-th
// one, or every k-th one from the start or from the first accepted
// connection on.
struct Arming {
  // Counted from 1; 0 in nth or every means that mode is off. A default Arming therefore injects
  // nothing, which is what the baseline run uses.
  unsigned nth = 0;
  unsigned every = 0;
  bool fromConnect = false;
  vx::Fault kind = vx::Fault::Heap;
};

// Runs the scene in this process with the given failure armed.
RunOutcome RunOnce(const Scene& scene, const FaultOptions& o, Arming arm) {
  RunOutcome out;
  RunOptions ro;
  ro.noToss = o.noToss;
  ro.locate = false;
  ro.tolerateFailedCalls = true;
  ro.countChangedPixels = false;
  ro.beforeInstance = [&](vx::Platform& p) {
    // Assertions are left to be collected by Inspect, which separates those caused by the injected
    // failure from the rest.
    p.SetAbortOnAssert(false);
    if (arm.nth) p.FailNth(arm.kind, arm.nth);
    if (arm.every && !arm.fromConnect) p.FailEvery(arm.kind, arm.every);
  };
  // Makes only the first call of afterConnect arm the failure; later connections leave the running
  // count alone.
  bool armed = false;
  if (arm.every && arm.fromConnect) {
    ro.afterConnect = [&](vx::Platform& p) {
      if (!armed) p.FailEvery(arm.kind, arm.every);
      armed = true;
    };
  }
  ro.afterInstance = [&](vx::Platform& p) { Inspect(p, &out); };
  const RunResult r = RunScene(scene, ro);
  out.kind = Classify(r);
  out.detail = FirstLine(r.report);
  return out;
}

// The child's report: one field per line.
std::string Serialise(const RunOutcome& o) {
  // Parse reads these fields back in the same order, so both functions must change together. Each
  // list is preceded by its length, which tells the reader where it ends.
  std::ostringstream s;
  s << static_cast<int>(o.kind) << '\n' << o.heapRequests << '\n' << o.newRequests << '\n' << o.detail << '\n';
  s << o.sites.size() << '\n';
  for (const auto& x : o.sites) s << x << '\n';
  s << o.leftovers.size() << '\n';
  for (const auto& x : o.leftovers) s << x << '\n';
  return s.str();
}

// Expects a fresh outcome, since the lists are appended to. Missing lines or unreadable numbers
// give false, possibly after some fields were already set, so the caller must drop the outcome
// then.
bool Parse(const std::string& text, RunOutcome* o) {
  std::istringstream s(text);
  std::string line;
  auto next = [&]() { return static_cast<bool>(std::getline(s, line)); };
  auto number = [&](size_t* v) {
    if (!next()) return false;
    try {
      *v = std::stoul(line);
    } catch (...) {
      return false;
    }
    return true;
  };
  size_t kind = 0, requests = 0, news = 0, n = 0;
  // The range check has to come before the cast to Kind below. The last next() leaves the detail
  // in line, and an empty detail is valid.
  if (!number(&kind) || kind > RunOutcome::kCrash || !number(&requests) || !number(&news) || !next()) return false;
  o->kind = static_cast<RunOutcome::Kind>(kind);
  o->heapRequests = static_cast<unsigned>(requests);
  o->newRequests = static_cast<unsigned>(news);
  o->detail = line;
  if (!number(&n)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!next()) return false;
    o->sites.push_back(line);
  }
  if (!number(&n)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!next()) return false;
    o->leftovers.push_back(line);
  }
  return true;
}

// Runs the scene in a child process; a signal or a timeout is a crash.
RunOutcome RunIsolated(const Scene& scene, const FaultOptions& o, Arming arm) {
  int fds[2];
  // Returned on each failure path with its default kind, kCrash; only the detail text differs.
  RunOutcome crash;
  if (pipe(fds) != 0) {
    crash.detail = std::string("pipe: ") + std::strerror(errno);
    return crash;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    crash.detail = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return crash;
  }
  if (pid == 0) {
    close(fds[0]);
    // SIGALRM ends the child by default, and the parent recognises that signal as a hang. The
    // alarm is set after the fork, so it never hits the parent.
    alarm(o.timeoutSeconds);
    const std::string text = Serialise(RunOnce(scene, o, arm));
    size_t at = 0;
    // A pipe may accept only part of the text at once, so writing resumes at the first unsent
    // byte.
    while (at < text.size()) {
      const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
    // Leaves without exit handlers or flushing stdio buffers copied from the parent, which could
    // otherwise print the parent's pending output a second time.
    _exit(0);
  }
  // While the parent holds a write end itself, read would never report the end of the data and the
  // loop below would wait forever.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // The pipe is drained before waitpid: a child with a report larger than the pipe's capacity
  // blocks in write until someone reads, and waiting for it first would deadlock.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    crash.detail = sig == SIGALRM ? "no end after " + std::to_string(o.timeoutSeconds) + " s (a hang)"
                                  : std::string("crashed: ") + strsignal(sig);
    return crash;
  }
  RunOutcome out;
  // Exit status 0 alone is not enough, because the child also exits with 0 after a write that
  // failed; the text must parse as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Parse(text, &out)) {
    crash.detail = "the run ended without a report (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return crash;
  }
  return out;
}

// n = 1..total, or maxRuns values spread evenly (first and last included).
std::vector<unsigned> Positions(unsigned total, unsigned maxRuns) {
  std::vector<unsigned> v;
  if (total == 0) return v;
  if (maxRuns == 0 || maxRuns >= total) {
    for (unsigned n = 1; n <= total; ++n) v.push_back(n);
    return v;
  }
  for (unsigned i = 0; i < maxRuns; ++i) {
    // Scales i from 0..maxRuns-1 to 1..total in whole numbers. With total 10 and maxRuns 3 this
    // gives 1, 1 + 9/2 = 5 and 1 + 18/2 = 10. The product is taken in 64 bits so that large counts
    // do not overflow.
    const unsigned n = maxRuns == 1 ? 1 : 1 + static_cast<unsigned>(
                                                  static_cast<unsigned long long>(i) * (total - 1) / (maxRuns - 1));
    if (v.empty() || v.back() != n) v.push_back(n);
  }
  return v;
}

void Record(std::string run, const RunOutcome& o, FaultReport* r) {
  ++r->runs;
  // The site is named only when there is exactly one; a run that failed at several has no single
  // place to point to.
  if (o.sites.size() == 1) run += " (" + o.sites.front() + ")";
  r->sitesReached.insert(o.sites.begin(), o.sites.end());
  switch (o.kind) {
    case RunOutcome::kMatch: ++r->survived; break;
    case RunOutcome::kDeclined: ++r->declined; break;
    case RunOutcome::kMismatch: r->findings.push_back({run, o.detail}); break;
    case RunOutcome::kCrash: r->findings.push_back({run, o.detail}); break;
  }
  // Leftovers are findings even for a run that matched or declined, so one run can be counted as
  // survived and still add several findings.
  for (const std::string& x : o.leftovers) r->findings.push_back({run, x});
}

}  // namespace

FaultReport RunFaults(const Scene& scene, const FaultOptions& options) {
  FaultReport report;
  report.scene = scene.file;
  // This mode skips the baseline and the child process, so a crash ends the tool itself and the
  // timeout does not apply.
  if (options.only != 0) {
    const vx::Fault kind = options.onlyNew ? vx::Fault::New : vx::Fault::Heap;
    const RunOutcome o = RunOnce(scene, options, Arming{options.only, 0, false, kind});
    report.heapRequests = o.heapRequests;
    report.newRequests = o.newRequests;
    Record((options.onlyNew ? "new n=" : "n=") + std::to_string(options.only), o, &report);
    return report;
  }
  const RunOutcome base = RunIsolated(scene, options, Arming{});
  report.heapRequests = base.heapRequests;
  report.newRequests = base.newRequests;
  // Without a passing baseline, later failures could not be blamed on the injected ones, so no
  // further run is made. A leak alone is enough to stop here.
  if (base.kind != RunOutcome::kMatch || !base.leftovers.empty()) {
    report.baselineError = base.detail.empty() && !base.leftovers.empty() ? base.leftovers.front() : base.detail;
    return report;
  }
  struct Kind {
    vx::Fault fault;
    const char* prefix;
    std::vector<unsigned> nths;
  };
  // A scene whose driver calls make no operator new request has nothing to
  // fail there.
  std::vector<Kind> kinds = {{vx::Fault::Heap, "", Positions(base.heapRequests, options.maxRuns)}};
  if (base.newRequests > 0) kinds.push_back({vx::Fault::New, "new ", Positions(base.newRequests, options.maxNewRuns)});
  size_t total = 0;
  for (const Kind& k : kinds) total += k.nths.size() + options.every.size() + options.everyConnected.size();
  size_t done = 0;
  for (const Kind& kind : kinds) {
    for (unsigned n : kind.nths) {
      Record(kind.prefix + ("n=" + std::to_string(n)),
             RunIsolated(scene, options, Arming{n, 0, false, kind.fault}), &report);
      if (options.progress) options.progress(++done, total);
    }
    // The first pass counts from the start with the periods in every, the second from the first
    // connection with those in everyConnected.
    for (bool fromConnect : {false, true}) {
      for (unsigned k : fromConnect ? options.everyConnected : options.every) {
        if (k == 0) continue;
        Record(kind.prefix + ("every " + std::to_string(k)) + (fromConnect ? " from the first connection" : ""),
               RunIsolated(scene, options, Arming{0, k, fromConnect, kind.fault}), &report);
        if (options.progress) options.progress(++done, total);
      }
    }
  }
  return report;
}

std::string FormatFaultReport(const FaultReport& r) {
  std::ostringstream out;
  out << r.scene << ": ";
  if (!r.baselineError.empty()) {
    out << "the run without failures does not pass: " << r.baselineError << '\n';
    return out.str();
  }
  out << r.heapRequests << " heap requests, " << r.newRequests << " operator new requests, " << r.runs << " runs: " << r.survived << " survived and matched, "
      << r.declined << " ended the session cleanly, " << r.findings.size() << " findings; "
      << r.sitesReached.size() << " sites reached\n";
  for (const std::string& s : r.sitesReached) out << "  site " << s << '\n';
  for (const FaultFinding& f : r.findings) out << "  FAIL " << f.run << ": " << f.what << '\n';
  return out.str();
}

std::string FormatFaultSummary(const std::vector<FaultReport>& reports, const std::string& pass,
                               double seconds) {
  size_t runs = 0, survived = 0, declined = 0, findings = 0, broken = 0;
  for (const FaultReport& r : reports) {
    runs += r.runs;
    survived += r.survived;
    declined += r.declined;
    findings += r.findings.size();
    // Such a scene adds nothing to the run totals, because RunFaults returns before recording any
    // run; it is counted apart so that the summary still ends in FAIL.
    if (!r.baselineError.empty()) ++broken;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  std::ostringstream out;
  out << "faults, " << pass << ": " << reports.size() << (reports.size() == 1 ? " scene, " : " scenes, ") << runs << " runs: " << survived
      << " survived and matched, " << declined << " ended the session cleanly, " << findings << " findings";
  if (broken) out << ", " << broken << (broken == 1 ? " scene fails" : " scenes fail") << " without faults";
  out << "; " << time << (findings || broken ? " FAIL" : "") << '\n';
  return out.str();
}

}  // namespace vx::tool
