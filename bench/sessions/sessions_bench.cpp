// Memory of a session by colour mode, and many demo sessions in one process
// at once: the driver's heap per session and drawing calls per second of
// processor time.
#include "../session.h"

#include <vxtool/runner.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The driver's heap of a connected 1024 x 768 session with its device
// enabled, in all and above its shadow screen.
void BM_SessionMemory_1024x768(benchmark::State& state) {
  const bool is256 = state.range(0) == 256;
  size_t bytes = 0;
  for (auto _ : state) {
    vx::bench::Session s(1024, 768, is256);
    if (!vx::bench::Started(s, state)) return;
    bytes = s.platform.HeapBytes();
  }
  const double shadow = 1024.0 * 768.0 * (is256 ? 1.0 : 0.5);
  state.counters["heap_kb"] = static_cast<double>(bytes) / 1024.0;
  state.counters["above_shadow_kb"] = (static_cast<double>(bytes) - shadow) / 1024.0;
}
BENCHMARK(BM_SessionMemory_1024x768)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_DemoSessions(benchmark::State& state) {
  vx::tool::Scene scene;
  vx::tool::SceneError error;
  if (!vx::tool::LoadSceneFile(std::string(VX_SOURCE_DIR) + "/scenes/demo.scene", &scene, &error)) {
    state.SkipWithError(error.message().c_str());
    return;
  }
  vx::tool::SessionsResult r;
  for (auto _ : state) r = vx::tool::RunSessions(scene, static_cast<unsigned>(state.range(0)));
  if (!r.allMatch) state.SkipWithError("a session did not match");
  state.counters["heap_peak_kb_per_session"] = r.heapPeakPerSession / 1024.0;
  state.counters["calls_per_cpu_second"] = r.callsPerCpuSecond;
  state.counters["goal_calls_per_cpu_second"] = 50000;
  // Every session connected and idle: processor time per second of wall time.
  state.counters["idle_cpu_ms_per_second"] =
      r.idleSeconds > 0 ? r.idleCpuSeconds * 1000.0 / r.idleSeconds : 0;
}
BENCHMARK(BM_DemoSessions)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
