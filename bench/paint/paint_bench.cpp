// DrvPaint from the entry point to the bytes on the transport, the generator
// thread included: each call paints the shadow screen, queues the PATBLT
// command and waits until the generator has written it. The _Stream twins
// wait only once per batch, as a session drawing a stream of paints does, and
// the EngPaint twins paint the same fills with the engine alone on a plain
// bitmap of the screen's size: the driver's own cost is the difference.
#include "../session.h"

#include <benchmark/benchmark.h>
#include <vxcache/cache.h>
#include <vxclient/c2h.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>

#include <engine/engine.h>
#include <platform/platform.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Session = vx::bench::Session;

// Paints at alternating positions, so that every call after the first
// repeats the previous fill's size and brush.
void Run(benchmark::State& state, Session& s, const vx::eng::Clip* clips, size_t cClips,
         BRUSHOBJ* pbo, ULONG maxBytes) {
  POINTL org{0, 0};
  const MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
  s.device->Paint(s.device->Surface(), clips[0].get(), pbo, &org, mix);
  s.Drain();
  const uint64_t before = s.written;
  double ns = 0;
  size_t i = 1;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.device->Paint(s.device->Surface(), clips[i % cClips].get(), pbo, &org, mix);
    s.Drain();
    ns += vx::bench::NsSince(t0);
    ++i;
  }
  const double bytes = static_cast<double>(s.written - before);
  state.counters["ns_per_call"] = benchmark::Counter(ns, benchmark::Counter::kAvgIterations);
  state.counters["wire_bytes_per_call"] =
      benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  if (maxBytes != 0 && bytes > static_cast<double>(maxBytes) * static_cast<double>(state.iterations()))
    state.SkipWithError("a repeated fill costs more than it may");
}

void BM_DrvPaint_SolidWindow(benchmark::State& state) {
  Session s(1024, 768);
  if (!vx::bench::Started(s, state)) return;
  const vx::eng::Clip clips[] = {vx::eng::Clip::Rect({100, 100, 500, 400}),
                                 vx::eng::Clip::Rect({300, 200, 700, 500})};
  const vx::eng::Brush brush = vx::eng::Brush::Solid(100);
  Run(state, s, clips, 2, brush.get(), 6);
}
BENCHMARK(BM_DrvPaint_SolidWindow);

constexpr int kBatch = 64;

// A batch of paints, then one wait for the generator.
void RunStream(benchmark::State& state, Session& s, const vx::eng::Clip* clips, size_t cClips,
               BRUSHOBJ* pbo) {
  POINTL org{0, 0};
  const MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
  s.device->Paint(s.device->Surface(), clips[0].get(), pbo, &org, mix);
  s.Drain();
  const uint64_t before = s.written;
  size_t i = 1;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k, ++i)
      s.device->Paint(s.device->Surface(), clips[i % cClips].get(), pbo, &org, mix);
    s.Drain();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.counters["wire_bytes_per_call"] = benchmark::Counter(
      static_cast<double>(s.written - before) / kBatch, benchmark::Counter::kAvgIterations);
}

void RunEngine(benchmark::State& state, const vx::eng::Clip* clips, size_t cClips, BRUSHOBJ* pbo) {
  vx::eng::Bitmap screen = vx::eng::Bitmap::Create(1024, 768, BMF_8BPP);
  POINTL org{0, 0};
  const MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
  size_t i = 1;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k, ++i) EngPaint(screen.so(), clips[i % cClips].get(), pbo, &org, mix);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

const vx::eng::Clip* SolidClips() {
  static const vx::eng::Clip clips[] = {vx::eng::Clip::Rect({100, 100, 500, 400}),
                                        vx::eng::Clip::Rect({300, 200, 700, 500})};
  return clips;
}

void BM_DrvPaint_SolidWindow_Stream(benchmark::State& state) {
  Session s(1024, 768);
  if (!vx::bench::Started(s, state)) return;
  const vx::eng::Brush brush = vx::eng::Brush::Solid(100);
  RunStream(state, s, SolidClips(), 2, brush.get());
}
BENCHMARK(BM_DrvPaint_SolidWindow_Stream);

void BM_EngPaint_SolidWindow(benchmark::State& state) {
  const vx::eng::Brush brush = vx::eng::Brush::Solid(100);
  RunEngine(state, SolidClips(), 2, brush.get());
}
BENCHMARK(BM_EngPaint_SolidWindow);

void BM_DrvPaint_Hatch_ComplexClip(benchmark::State& state) {
  Session s(1024, 768);
  if (!vx::bench::Started(s, state)) return;
  const vx::eng::Brush brush = vx::eng::Brush::Hatch(HS_DIAGCROSS, 4, 250);
  if (s.device->RealizeBrush(brush.get()) == nullptr) {
    state.SkipWithError("the driver does not realize hatch brushes");
    return;
  }
  // A window partly covered by two others and a dialog inside it.
  const std::vector<RECTL> region = {
      {100, 100, 600, 150}, {100, 150, 300, 260}, {420, 150, 600, 260}, {100, 260, 600, 300},
      {100, 300, 250, 420}, {330, 300, 600, 420}, {100, 420, 600, 480}};
  std::vector<RECTL> shifted = region;
  for (RECTL& r : shifted) {
    r.left += 200;
    r.right += 200;
    r.top += 100;
    r.bottom += 100;
  }
  const vx::eng::Clip clips[] = {vx::eng::Clip::Region(region), vx::eng::Clip::Region(shifted)};
  Run(state, s, clips, 2, brush.get(), 0);
}
BENCHMARK(BM_DrvPaint_Hatch_ComplexClip);

// The driver against the engine alone, both timed in this one benchmark on
// the same fills: "ratio" is the driver's time per paint over the engine's.
void BM_DrvPaint_SolidWindow_VsEngine(benchmark::State& state) {
  Session s(1024, 768);
  if (!vx::bench::Started(s, state)) return;
  const vx::eng::Brush brush = vx::eng::Brush::Solid(100);
  const vx::eng::Clip* clips = SolidClips();
  vx::eng::Bitmap screen = vx::eng::Bitmap::Create(1024, 768, BMF_8BPP);
  POINTL org{0, 0};
  const MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
  vx::bench::VersusEngine versus;
  size_t i = 1;
  for (auto _ : state) {
    versus.Iteration(
        [&] {
          for (int k = 0; k < kBatch; ++k)
            s.device->Paint(s.device->Surface(), clips[(i + k) % 2].get(), brush.get(), &org, mix);
          s.Drain();
        },
        [&] {
          for (int k = 0; k < kBatch; ++k)
            EngPaint(screen.so(), clips[(i + k) % 2].get(), brush.get(), &org, mix);
          benchmark::ClobberMemory();
        });
    i += kBatch;
  }
  versus.Report(state, kBatch);
}
BENCHMARK(BM_DrvPaint_SolidWindow_VsEngine);

}  // namespace

BENCHMARK_MAIN();
