// The state of one platform instance, shared by the service files.
#pragma once
#include <thread>
#include <algorithm>

#include <platform/platform.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vx {

// The part of an instance that its kernel objects share: live object counts
// and the failure injection. Objects keep it alive, so that closing a handle
// after its platform is gone stays safe.
class SimCore;

struct SharedState {
  std::atomic<long> handles{0};
  // The virtual-time scheduler, set once before any thread of the instance
  // runs in it (Platform::StartSimulation).
  std::shared_ptr<SimCore> sim;
  // The scheduler when the calling thread takes part in it, else nullptr.
  SimCore* SimForCaller() const;
  std::atomic<long> criticalSections{0};

  struct FaultState {
    unsigned calls = 0;
    unsigned target = 0;  // call number that fails, 0 none
    unsigned every = 0;   // every call whose number is a multiple fails, 0 none
    unsigned base = 0;    // calls when `every` was armed
    bool always = false;
  };
  // Where injected heap failures happened ("file:line"), in order.
  std::vector<std::string> heapFailureSites;
  mutable std::mutex faultMutex;
  std::array<FaultState, static_cast<size_t>(Fault::Count)> faults{};
  // Counts one call of a fallible service; true if this call must fail.
  bool ShouldFail(Fault kind);
};

// The platform's own memory (and the host's, behind its callbacks): operator
// new never fails here on purpose.
struct PlatformOwn : NewFaultScope {
  PlatformOwn() : NewFaultScope(nullptr) {}
};

// One opened registry key: its normalised path, root included.
struct RegKey {
  std::string path;  // "hklm\\system\\..." (lower case, no outer backslashes)
};

struct Platform::Impl {
  Impl();
  ~Impl();

  bool ShouldFail(Fault kind) { return counts->ShouldFail(kind); }
  void RecordHeapFailure(const char* file, int line) {
    std::string_view path = file ? file : "?";
    // Paths relative to the source tree read better in reports.
    for (std::string_view top : {"/platform/", "/engine/", "/driver/", "/transmit/", "/generator/",
                                 "/cache/", "/colour/", "/bitmap/", "/blit/", "/text/", "/lines/",
                                 "/pointer/"}) {
      const size_t at = path.rfind(top);
      if (at != std::string_view::npos) {
        path.remove_prefix(at + 1);
        break;
      }
    }
    std::string site(path);
    site += ':';
    site += std::to_string(line);
    std::lock_guard lock(counts->faultMutex);
    counts->heapFailureSites.push_back(std::move(site));
  }

  // Dispatches one trace line (sink by filter, capture always). Writing to
  // the sink allocates nothing; a line the capture cannot keep for want of
  // memory is lost from the capture alone.
  void Trace(ULONG cls, ULONG level, std::string_view text);
  // Dispatches one piece of debug output, the same way.
  void Debug(std::string_view text);
  bool TraceWanted(ULONG cls, ULONG level) const;

  // ---- callbacks ----
  mutable std::mutex cbMutex;
  std::shared_ptr<const WriteFn> write;
  std::shared_ptr<const MouseFn> mouse;

  // ---- registry ----
  mutable std::mutex regMutex;
  // normalised key path -> (lower-case value name -> value)
  std::map<std::string, std::map<std::string, DWORD>> keys;
  std::unordered_set<RegKey*> openKeys;

  // ---- clock ----
  mutable std::mutex clockMutex;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Clock> CurrentClock() const;

  // ---- heap ----
  mutable std::mutex heapMutex;
  std::unordered_map<void*, size_t> blocks;  // block -> its size
  size_t heapBytes = 0, heapPeak = 0;

  // ---- kernel objects ----
  std::shared_ptr<SharedState> counts = std::make_shared<SharedState>();
  std::atomic<DWORD> nextThreadId{0x100};

  std::atomic<DWORD> processorType{PROCESSOR_INTEL_PENTIUM};
  // The machine's processors, read once (at least 1).
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());

  // ---- trace, debug output, assertions ----
  enum class Sink { Stderr, File, Nothing };
  std::atomic<ULONG> classMask{0xFFFFFFFFu};
  std::atomic<ULONG> levelMask{0x1u};
  std::atomic<bool> captureOn{false};
  std::atomic<bool> debugToSink{true};
  std::atomic<bool> abortOnAssert{false};
  std::atomic<unsigned> debugBreaks{0};
  mutable std::mutex traceMutex;  // sink, name, captured lines, assertions
  Sink sink = Sink::Stderr;
  std::FILE* file = nullptr;
  std::string traceName;
  std::vector<TraceLine> traces;
  std::vector<std::string> debugLines;
  std::vector<AssertRecord> asserts;

  void WriteSinkLocked(std::string_view text);
};

// Lower-cases and normalises a key path: optional root name (HKEY_LOCAL_MACHINE,
// HKLM, HKEY_CURRENT_USER, HKCU; none means HKEY_LOCAL_MACHINE), outer
// backslashes dropped. Returns false for an unknown root written as one
// ("HKEY_..."), which the settings file reports.
bool NormaliseKeyPath(std::string_view path, std::string* out);
std::string LowerCase(std::string_view s);

}  // namespace vx
