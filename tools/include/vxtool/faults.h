// Allocation failures across whole sessions: a scene run again and again
// with the n-th heap request of its driver instance failing (or every k-th
// one), and then the same with operator new in the driver's calls (the
// program must link tools/failing_new.cpp), each run in a child process of
// its own so that a crash or a hang is a finding, not the end of the search.
//
// A run passes when it ends without a crash, a hang, a failed assertion
// other than the allocator's own report of the failure, or anything left
// behind (heap blocks, handles, critical sections, registry keys); and, where
// the session survived (its clients connected and the device enabled), when
// every client matches the shadow screen.
#pragma once

#include <vxtool/scene.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vx::tool {

struct FaultOptions {
  // Runs with the n-th request failing for n = 1..total, or this many runs
  // spread evenly over them (0: every n).
  unsigned maxRuns = 0;
  unsigned maxNewRuns = 0;  // the same for operator new
  // Only the run with this request failing, in this process (to follow a
  // finding in a debugger); 0: the runs above.
  unsigned only = 0;
  bool onlyNew = false;  // that run fails the N-th operator new instead
  // Runs with every k-th request failing, for each k listed, counting from
  // the start: these mostly end at the connection, which makes a few dozen
  // requests in a row.
  std::vector<unsigned> every = {2, 3, 7};
  // Runs with every k-th request failing from the first accepted connection
  // on, so that the failures fall on the drawing and on one another's
  // fallbacks.
  std::vector<unsigned> everyConnected = {2, 3, 7};
  bool noToss = false;
  unsigned timeoutSeconds = 120;  // per run; a run that takes longer hangs
  std::function<void(size_t done, size_t total)> progress;
};

struct FaultFinding {
  std::string run;   // "n=17" or "every 3"
  std::string what;  // what went wrong
};

struct FaultReport {
  std::string scene;
  unsigned heapRequests = 0;  // in the run without failures
  unsigned newRequests = 0;   // operator new requests in the driver's calls, in that run
  size_t runs = 0;
  size_t survived = 0;   // runs whose session survived and matched
  size_t declined = 0;   // runs whose session did not survive (a refused client, no device)
  std::set<std::string> sitesReached;  // "file:line" of every request made to fail
  std::vector<FaultFinding> findings;
  std::string baselineError;  // the run without failures did not pass
  bool ok() const { return findings.empty() && baselineError.empty(); }
};

FaultReport RunFaults(const Scene& scene, const FaultOptions& options);
std::string FormatFaultReport(const FaultReport& r);
// One line for a whole pass over several scenes: runs, how they ended,
// findings, and the scenes whose run without failures did not pass.
std::string FormatFaultSummary(const std::vector<FaultReport>& reports, const std::string& pass,
                               double seconds);

}  // namespace vx::tool
