// A viewer of the demo that leaves and comes back, as a network host's
// viewers do: the stream bytes of its first visit (the whole demo), of its
// first return (the screen it left, repainted as tiles, while its persistent
// store holds only what the demo stored) and of a later return (its store
// now holds the tiles as well). Goals: the first return costs no more than
// the first visit, a later one at most 0.2 of it.
#include <vxclient/c2h.h>
#include <vxclient/dimstore.h>
#include <vxreplay/replay.h>
#include <vxtool/runner.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

struct Visits {
  uint64_t first = 0, firstReturn = 0, laterReturn = 0;
  bool match = false;
  std::string error;
};

uint64_t StreamBytes(const vx::replay::Replay& replay, int client) {
  return client < 0 ? 0 : replay.Stream(client).size();
}

Visits RunVisits(const vx::tool::Scene& scene, const std::filesystem::path& storeDir) {
  Visits v;
  vx::replay::ReplayOptions ro;
  ro.name = "reconnect";
  ro.recordStreams = true;
  vx::replay::Replay replay(ro);
  vx::tool::RunOptions options;
  options.locate = false;
  options.compressLevel = 0;
  vx::tool::LivePlayer player(scene, options, replay);
  player.ApplyLeadingSettings();
  // The demo's viewer: 256 colours at 800 x 600, with a store as `vexlane view --store` keeps.
  vx::client::ClientPrefs prefs = vx::client::PrefsFor(true, {800, 600});
  constexpr ULONG kStoreBytes = 4 * 1024 * 1024;
  vx::client::AskForPersistentCache(&prefs, kStoreBytes, 2048);
  auto store = std::make_shared<vx::client::DimStore>(storeDir.string(), kStoreBytes);
  if (!store->Open()) {
    v.error = "the store could not be opened";
    return v;
  }
  int client = replay.Connect(prefs, store);
  if (client < 0 || !player.Enable(&v.error)) {
    if (v.error.empty()) v.error = "the driver refused the viewer";
    return v;
  }
  for (size_t i = 0; i < scene.statements.size(); ++i)
    if (!player.Step(i, &v.error)) return v;
  v.match = replay.Compare(&v.error);
  v.first = StreamBytes(replay, client);
  client = replay.Return(client, prefs, store);
  v.match = v.match && replay.Compare(&v.error);
  v.firstReturn = StreamBytes(replay, client);
  client = replay.Return(client, prefs, store);
  v.match = v.match && replay.Compare(&v.error);
  v.laterReturn = StreamBytes(replay, client);
  return v;
}

void BM_DemoReturns(benchmark::State& state) {
  vx::tool::Scene scene;
  vx::tool::SceneError error;
  if (!vx::tool::LoadSceneFile(std::string(VX_SOURCE_DIR) + "/scenes/demo.scene", &scene, &error)) {
    state.SkipWithError(error.message().c_str());
    return;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vx-reconnect-bench-" + std::to_string(getpid()));
  Visits v;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    v = RunVisits(scene, dir);
  }
  std::filesystem::remove_all(dir);
  if (!v.match) return state.SkipWithError(("the viewer did not match: " + v.error).c_str());
  const double first = static_cast<double>(v.first);
  state.counters["first_visit_bytes"] = first;
  state.counters["first_return_bytes"] = static_cast<double>(v.firstReturn);
  state.counters["later_return_bytes"] = static_cast<double>(v.laterReturn);
  state.counters["first_return_ratio"] = first > 0 ? static_cast<double>(v.firstReturn) / first : 0;
  state.counters["later_return_ratio"] = first > 0 ? static_cast<double>(v.laterReturn) / first : 0;
  state.counters["goal_first_return_ratio"] = 1.0;
  state.counters["goal_later_return_ratio"] = 0.2;
}
BENCHMARK(BM_DemoReturns)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
