/*
 * Runs scenes through SceneRun in three ways: step by step through LivePlayer, as one complete run
 * with RunScene, and as many concurrent runs with RunSessions. RunSessions starts one thread per
 * session, each calling RunScene, and uses two latches to hold them idle while it measures
 * processor time. FormatSessions turns those figures into text. ParseLink stands apart and reads a
 * pair of numbers from an option string.
 */
#include <vxtool/runner.h>

#include "scene_run.h"

#include <vxtool/common.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

namespace vx::tool {

double Stats::ratio() const {
  return clientBytes ? static_cast<double>(rawBytes) / static_cast<double>(clientBytes) : 0.0;
}

struct LivePlayer::Impl {
  // The run is built from the scene and options members, so both must stay declared before it. The
  // scene is held by reference and has to outlive the player.
  Impl(const Scene& s, RunOptions o, vx::replay::Replay& r)
      : scene(s), options(std::move(o)), run(scene, options, r) {}
  const Scene& scene;
  RunOptions options;
  SceneRun run;
};

LivePlayer::LivePlayer(const Scene& scene, RunOptions options, vx::replay::Replay& replay)
    : impl_(std::make_unique<Impl>(scene, std::move(options), replay)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
LivePlayer::~LivePlayer() = default;

void LivePlayer::ApplyLeadingSettings() {
  impl_->run.ApplyLeadingSettings();
  impl_->run.EndLeading();
}
bool LivePlayer::Enable(std::string* error) { return impl_->run.EnableDevice(error); }
bool LivePlayer::ready() const { return impl_->run.DeviceReady(); }
bool LivePlayer::Step(size_t i, std::string* error) {
  // An index past the last statement makes at() throw rather than return false. When the step
  // fails, the error string is read and extended with file and line, so it must not be null.
  const Statement& st = impl_->scene.statements.at(i);
  if (impl_->run.Step(st, error)) return true;
  *error = impl_->scene.file + ":" + std::to_string(st.line) + ": " + *error;
  return false;
}
Stats LivePlayer::stats() { return impl_->run.LiveStats(); }

RunResult RunScene(const Scene& scene, const RunOptions& options) {
  RunResult result = SceneRun(scene, options, false).Run();
  if (result.match || !options.locate) return result;
  // Find the first call after which a client differs: a second run that
  // drains and compares after every call (the queue then tosses less, so the
  // run's own statistics and outputs are kept from the first run).
  RunOptions quiet;
  // Only these four options carry over. The whenDone and beforeInstance hooks are left out, so the
  // second run does not call them again.
  quiet.outputDir = options.outputDir;
  quiet.noToss = options.noToss;
  quiet.settings = options.settings;
  quiet.link = options.link;
  RunResult located = SceneRun(scene, quiet, true).Run();
  // If the second run happens to match, the first run's report stays in place.
  if (!located.match) result.report = located.report;
  return result;
}

namespace {

// Sums user and system time over all threads of the process, so a difference between two calls
// includes everything that ran in between.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace

SessionsResult RunSessions(const Scene& scene, unsigned n, double idleSeconds) {
  SessionsResult out;
  out.sessions = n;
  std::vector<RunResult> results(n);
  // Every session waits, connected and idle, until the idle window has been
  // measured; the figures above it are for the whole run.
  std::latch done(n);
  // Sessions count down the first latch as they arrive; this one is opened once, by the measuring
  // thread, to let them all go on.
  std::latch release(1);
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([&scene, &results, &done, &release, i] {
        RunOptions o;
        o.locate = false;
        o.compressLevel = 0;
        o.countChangedPixels = false;
        // As a host runs its sessions: no trace is kept, so none is formatted.
        o.beforeInstance = [](vx::Platform& p) { p.EnableCapture(false); };
        // Tells whether the hook ran. A run that returns without reaching it is counted below
        // instead; otherwise done.wait() would block forever. Each session must count exactly
        // once.
        bool counted = false;
        o.whenDone = [&done, &release, &counted] {
          counted = true;
          done.count_down();
          release.wait();
        };
        // The vector already has n elements and each thread writes only its own, so no lock is
        // needed.
        results[i] = RunScene(scene, o);
        if (!counted) done.count_down();  // it ended before the check
      });
    done.wait();
    const double idleStart = CpuSeconds();
    const auto idleClock = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    out.idleCpuSeconds = CpuSeconds() - idleStart;
    out.idleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idleClock).count();
    // Must come before the joins, since the threads are still blocked in release.wait().
    release.count_down();
    for (std::thread& t : threads) t.join();
  }
  // The idle window is taken out of both totals: 12 s elapsed with 2 s idle reports 10 s.
  out.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                    out.idleSeconds;
  out.cpuSeconds = CpuSeconds() - cpuBefore - out.idleCpuSeconds;
  // With no sessions this stays true and the averages below are 0.
  out.allMatch = true;
  double heap = 0;
  for (const RunResult& r : results) {
    out.allMatch = out.allMatch && r.match;
    out.calls += r.stats.calls();
    heap += static_cast<double>(r.stats.heapPeakBytes);
  }
  out.heapPeakPerSession = n ? heap / n : 0;
  out.callsPerCpuSecond = out.cpuSeconds > 0 ? static_cast<double>(out.calls) / out.cpuSeconds : 0;
  return out;
}

std::string FormatSessions(const SessionsResult& r) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%u sessions %s: driver heap %.0f KB per session (peak), %llu drawing calls in %.2f s "
                "(%.2f s of processor time), %.0f calls per second per core\n",
                r.sessions, r.allMatch ? "matched" : "did NOT all match", r.heapPeakPerSession / 1024.0,
                static_cast<unsigned long long>(r.calls), r.wallSeconds, r.cpuSeconds, r.callsPerCpuSecond);
  std::string text = buf;
  if (r.idleSeconds > 0) {
    std::snprintf(buf, sizeof buf, "idle, all %u connected: %.1f ms of processor time in %.0f ms\n",
                  r.sessions, r.idleCpuSeconds * 1000.0, r.idleSeconds * 1000.0);
    text += buf;
  }
  return text;
}

// Reads "BITS" or "BITS,LATENCY": "5000000,40" gives {5000000, 40} and "5000000" gives a latency
// of 0, while "5000000," fails because the part after the comma is empty. The link is written only
// on success.
bool ParseLink(const std::string& text, std::pair<uint64_t, uint32_t>* link) {
  const size_t comma = text.find(',');
  const std::string bits = text.substr(0, comma);
  const std::string latency = comma == std::string::npos ? "0" : text.substr(comma + 1);
  auto number = [](const std::string& t, uint64_t max, uint64_t* v) {
    // Nineteen digits always fit in 64 bits, so stoull cannot throw here. The digit test also
    // refuses signs and spaces.
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoull(t);
    return *v <= max;
  };
  uint64_t b = 0, l = 0;
  // The latency limit fits in 32 bits, so the cast below loses nothing.
  if (!number(bits, UINT64_C(1000000000000), &b) || b == 0 || !number(latency, 3600000, &l)) return false;
  *link = {b, static_cast<uint32_t>(l)};
  return true;
}

}  // namespace vx::tool
