// Lines on the wire and in time: the bytes per segment of a 100-point
// polyline (whole-pixel and fractional points) and per rubber-band frame,
// and the time of a DrvStrokePath call beside EngStrokePath alone on a
// bitmap of the shadow screen's format.
#include "../session.h"

#include <benchmark/benchmark.h>
#include <engine/engine.h>
#include <engine/path.h>

#include <chrono>
#include <vector>

namespace {

using Session = vx::bench::Session;
using vx::eng::Path;

std::vector<POINTFIX> Polyline(bool fractional, LONG shift) {
  std::vector<POINTFIX> pts;
  for (LONG i = 0; i < 100; ++i) {
    const LONG x = 50 + i * 9 + shift, y = 200 + (i * 37) % 150;
    pts.push_back(fractional ? POINTFIX{x * 16 + 5, y * 16 + 11} : POINTFIX{x * 16, y * 16});
  }
  return pts;
}

// Strokes the two paths by turns; the time is the entry point's alone, the
// generator's writing is waited for outside it.
// Returns the wire bytes per call.
double RunDriver(benchmark::State& state, Session& s, Path* paths, size_t cPaths, LINEATTRS la,
                 MIX mix, double segmentsPerCall) {
  const vx::eng::Brush brush = vx::eng::Brush::Solid(100);
  const vx::eng::Clip clip = vx::eng::Clip::Trivial({0, 0, 1024, 768});
  POINTL org{0, 0};
  s.device->StrokePath(s.device->Surface(), paths[0].get(), clip.get(), brush.get(), &org, &la, mix);
  s.Drain();
  const uint64_t before = s.written;
  double ns = 0;
  size_t i = 1;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.device->StrokePath(s.device->Surface(), paths[i % cPaths].get(), clip.get(), brush.get(),
                         &org, &la, mix);
    ns += vx::bench::NsSince(t0);
    state.PauseTiming();
    s.Drain();
    state.ResumeTiming();
    ++i;
  }
  const double bytes = static_cast<double>(s.written - before);
  state.counters["ns_per_call"] = benchmark::Counter(ns, benchmark::Counter::kAvgIterations);
  state.counters["wire_bytes_per_call"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  state.counters["wire_bytes_per_segment"] = benchmark::Counter(
      bytes / segmentsPerCall, benchmark::Counter::kAvgIterations);
  return state.iterations() > 0 ? bytes / static_cast<double>(state.iterations()) : 0;
}

void Polyline100(benchmark::State& state, bool fractional) {
  Session s(1024, 768);
  if (!vx::bench::Started(s, state)) return;
  Path paths[] = {Path::Polyline(Polyline(fractional, 0)), Path::Polyline(Polyline(fractional, 3))};
  RunDriver(state, s, paths, 2, LINEATTRS{}, R2_COPYPEN, 99);
}
void BM_DrvStrokePath_Polyline100_Integer(benchmark::State& state) { Polyline100(state, false); }
void BM_DrvStrokePath_Polyline100_Fractional(benchmark::State& state) { Polyline100(state, true); }
BENCHMARK(BM_DrvStrokePath_Polyline100_Integer);
BENCHMARK(BM_DrvStrokePath_Polyline100_Fractional);

// One frame of a dragged rubber band: the last rectangle erased, the next drawn.
void BM_DrvStrokePath_RubberBandFrame(benchmark::State& state) {
  Session s(1024, 768);
  if (!vx::bench::Started(s, state)) return;
  // Draw k, erase k, draw k+1, ...: two strokes a frame.
  std::vector<Path> seq;
  for (LONG k = 0; k < 8; ++k) {
    const POINTFIX pts[] = {vx::eng::Fix(100, 100), vx::eng::Fix(300 + k * 40, 100),
                            vx::eng::Fix(300 + k * 40, 250 + k * 30), vx::eng::Fix(100, 250 + k * 30)};
    seq.push_back(Path::Polyline(pts, true));
    seq.push_back(Path::Polyline(pts, true));
  }
  LINEATTRS la{};
  la.fl = LA_ALTERNATE;
  const double perCall = RunDriver(state, s, seq.data(), seq.size(), la, R2_NOT, 4);
  state.counters["wire_bytes_per_frame"] = perCall * 2;
}
BENCHMARK(BM_DrvStrokePath_RubberBandFrame);

// The engine alone, on an 8-bpp bitmap of the session's size.
void BM_EngStrokePath_Polyline100(benchmark::State& state) {
  vx::eng::Bitmap b = vx::eng::Bitmap::Create(1024, 768, BMF_8BPP);
  const vx::eng::Brush brush = vx::eng::Brush::Solid(100);
  const vx::eng::Clip clip = vx::eng::Clip::Trivial({0, 0, 1024, 768});
  Path paths[] = {Path::Polyline(Polyline(state.range(0) != 0, 0)),
                  Path::Polyline(Polyline(state.range(0) != 0, 3))};
  LINEATTRS la{};
  POINTL org{0, 0};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EngStrokePath(b.so(), paths[i++ % 2].get(), clip.get(), nullptr,
                                           brush.get(), &org, &la, R2_COPYPEN));
  }
}
BENCHMARK(BM_EngStrokePath_Polyline100)->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
