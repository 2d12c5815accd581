// The persistent store's saving: the demo scene's wire bytes in a second
// session whose client kept its store, against the first session that
// filled it. Both sessions run in each iteration; the counters give the
// bytes of each and their ratio (goal: at most 0.3), and the ratio of the
// source blit packets alone. The palette (SETPALETTE), the fills and the
// shadow-buffer fallback (the icons drawn through their masks) cost the same
// in both sessions.
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <vxclient/dimstore.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The demo with its client asking for a persistent cache of 4 MB.
bool LoadDemo(vx::tool::Scene* scene, std::string* error) {
  const fs::path path = fs::path(VX_SOURCE_DIR) / "scenes" / "demo.scene";
  vx::tool::SceneError e;
  if (!vx::tool::LoadSceneFile(path.string(), scene, &e)) {
    *error = e.message();
    return false;
  }
  for (auto& st : scene->statements) {
    if (auto* c = std::get_if<vx::tool::ConnectStmt>(&st.op)) {
      c->prefs.versionHigh = 3;
      c->prefs.preference.graphicsCaps |= vx::client::caps::kDimCache;
      c->prefs.dimCacheSize = 4u << 20;
      c->prefs.dimMinBitmapSize = 2048;
      c->prefs.dimFsOverhead = vx::client::DimStore::kFileOverhead;
    }
  }
  return true;
}

void BM_DemoSecondSessionWithStoreKept(benchmark::State& state) {
  vx::tool::Scene scene;
  std::string error;
  if (!LoadDemo(&scene, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const fs::path dir = fs::temp_directory_path() /
                       ("vexlane-dim-bench-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint64_t first = 0, second = 0, firstBlits = 0, secondBlits = 0;
  auto blits = [](const vx::tool::Stats& st) {
    return st.commandBytes[0x02] + st.commandBytes[0x09] + st.commandBytes[0x0A];
  };
  for (auto _ : state) {
    fs::remove_all(dir);
    vx::tool::RunOptions o;
    o.storeDir = dir.string();
    o.locate = false;
    const vx::tool::RunResult a = vx::tool::RunScene(scene, o);
    const vx::tool::RunResult b = vx::tool::RunScene(scene, o);
    if (!a.match || !b.match) {
      state.SkipWithError((a.match ? b.report : a.report).c_str());
      break;
    }
    first = a.stats.clientBytes;
    second = b.stats.clientBytes;
    firstBlits = blits(a.stats);
    secondBlits = blits(b.stats);
  }
  fs::remove_all(dir);
  state.counters["first_session_bytes"] = static_cast<double>(first);
  state.counters["second_session_bytes"] = static_cast<double>(second);
  state.counters["ratio"] = first ? static_cast<double>(second) / static_cast<double>(first) : 0.0;
  // The source blit packets alone (0x02, 0x09, 0x0A), which carry the bitmaps.
  state.counters["blit_ratio"] =
      firstBlits ? static_cast<double>(secondBlits) / static_cast<double>(firstBlits) : 0.0;
}
BENCHMARK(BM_DemoSecondSessionWithStoreKept)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
