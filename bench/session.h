// A benchmark's session: one driver instance with one connected 256-colour
// client and the engine's device enabled; the transport only counts bytes.
#pragma once

#include <vxcache/cache.h>
#include <vxclient/c2h.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>

#include <engine/engine.h>
#include <platform/platform.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace vx::bench {

struct Session {
  Session(USHORT cx, USHORT cy, bool is256 = true) {
    platform.TraceToNothing();
    platform.SetWindowsWrite([this](const BYTE*, ULONG cb, BOOLEAN) { written += cb; });
    session = std::make_unique<vx::Session>(platform);
    block = vx::client::BuildClientBlock(vx::client::PrefsFor(is256, {cx, cy}));
    ok = *session && session->Connect(block.data(), static_cast<ULONG>(block.size()), &stats);
    if (!ok) return;
    device = std::make_unique<vx::eng::Device>(session->enableDriver(), session->driverHandle());
    ok = device->Enable();
  }
  ~Session() {
    if (device) device->Disable();
    if (ok) session->Disconnect(block.data());
  }

  // Waits until the generator has written every queued command.
  void Drain() { WaitForNoOutstandingCommands(session->instance()); }

  vx::Platform platform;
  std::unique_ptr<vx::Session> session;
  std::vector<BYTE> block;
  VEXLANECACHESTATS stats{};  // the host's statistics block
  std::unique_ptr<vx::eng::Device> device;
  std::atomic<uint64_t> written{0};
  bool ok = false;
};

// Nanoseconds from t0 to now.
inline double NsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of the calling thread, in nanoseconds.
inline double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The driver against the engine alone on the same calls, timed in one
// benchmark: each iteration runs a batch through the driver (and waits for
// the generator to write it) and the same batch through the engine. The
// wall ratio includes the wait for the generator thread, the processor ratio
// counts the calling thread alone, and the process ratio every thread of
// the process (the generator's work included) over the engine's.
class VersusEngine {
 public:
  template <class Driver, class Engine>
  void Iteration(Driver&& driver, Engine&& engine) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCpuNs(), p0 = ProcessCpuNs();
    driver();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = ThreadCpuNs(), p1 = ProcessCpuNs();
    engine();
    drvWall_ += std::chrono::duration<double, std::nano>(t1 - t0).count();
    engWall_ += NsSince(t1);
    drvCpu_ += c1 - c0;
    drvProcess_ += p1 - p0;
    engCpu_ += ThreadCpuNs() - c1;
  }
  void Report(benchmark::State& state, double callsPerIteration) const {
    const double calls = static_cast<double>(state.iterations()) * callsPerIteration;
    state.counters["drv_ns_per_call"] = drvWall_ / calls;
    state.counters["eng_ns_per_call"] = engWall_ / calls;
    state.counters["ratio"] = engWall_ > 0 ? drvWall_ / engWall_ : 0;
    state.counters["cpu_ratio"] = engCpu_ > 0 ? drvCpu_ / engCpu_ : 0;
    state.counters["process_cpu_ratio"] = engCpu_ > 0 ? drvProcess_ / engCpu_ : 0;
  }

 private:
  static double ProcessCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  }
  double drvWall_ = 0, engWall_ = 0, drvCpu_ = 0, drvProcess_ = 0, engCpu_ = 0;
};

// False, with the benchmark skipped, when the session did not start.
inline bool Started(const Session& s, benchmark::State& state) {
  if (!s.ok) state.SkipWithError("the session did not start");
  return s.ok;
}

}  // namespace vx::bench
