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

// False, with the benchmark skipped, when the session did not start.
inline bool Started(const Session& s, benchmark::State& state) {
  if (!s.ok) state.SkipWithError("the session did not start");
  return s.ok;
}

}  // namespace vx::bench
