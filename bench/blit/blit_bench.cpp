// Screen-to-screen scrolls from DrvCopyBits to the bytes on the transport
// (the generator thread included), and the scroll compare of a wide strip.
#include "../session.h"

#include <benchmark/benchmark.h>
#include <vxblit/copybits.h>
#include <vxcache/cache.h>
#include <vxclient/c2h.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>

#include <engine/engine.h>
#include <platform/platform.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using Session = vx::bench::Session;

// A whole 800 x 600 text area scrolled up by 16 lines, each call waiting
// until its command is on the transport.
void BM_Scroll_800x600_By16(benchmark::State& state) {
  Session s(800, 600);
  if (!vx::bench::Started(s, state)) return;
  SURFOBJ* pso = s.device->Surface();
  RECTL dst{0, 0, 800, 584};
  POINTL src{0, 16};
  s.device->CopyBits(pso, pso, nullptr, nullptr, &dst, &src);
  s.Drain();
  const uint64_t before = s.written;
  for (auto _ : state) {
    s.device->CopyBits(pso, pso, nullptr, nullptr, &dst, &src);
    s.Drain();
  }
  state.counters["wire_bytes_per_call"] = benchmark::Counter(
      static_cast<double>(s.written - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Scroll_800x600_By16)->Unit(benchmark::kMicrosecond);

// Its twin with the engine alone: the same scroll on a plain bitmap.
void BM_EngCopyBits_Scroll_800x600_By16(benchmark::State& state) {
  vx::eng::Bitmap screen = vx::eng::Bitmap::Create(800, 600, BMF_8BPP);
  SURFOBJ* pso = screen.so();
  RECTL dst{0, 0, 800, 584};
  POINTL src{0, 16};
  for (auto _ : state) {
    EngCopyBits(pso, pso, nullptr, nullptr, &dst, &src);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EngCopyBits_Scroll_800x600_By16)->Unit(benchmark::kMicrosecond);

// A picture blitted from a memory bitmap to the screen (bitmap cached on the
// client after the first call) through the driver, and its engine twin.
vx::eng::Bitmap Picture() {
  vx::eng::Bitmap pic = vx::eng::Bitmap::Create(160, 96, BMF_8BPP);
  for (LONG y = 0; y < 96; ++y)
    for (LONG x = 0; x < 160; ++x) pic.set(x, y, static_cast<ULONG>((x / 3 + y * 7) & 0xFF));
  return pic;
}

void BM_DrvBitBlt_Picture_160x96(benchmark::State& state) {
  Session s(1024, 768);
  if (!vx::bench::Started(s, state)) return;
  vx::eng::Bitmap pic = Picture();
  POINTL at{0, 0};
  RECTL dst[2] = {{100, 100, 260, 196}, {400, 300, 560, 396}};
  s.device->BitBlt(s.device->Surface(), pic.so(), nullptr, nullptr, nullptr, &dst[0], &at, nullptr,
                   nullptr, nullptr, 0xCCCC);
  s.Drain();
  const uint64_t before = s.written;
  size_t i = 1;
  for (auto _ : state) {
    s.device->BitBlt(s.device->Surface(), pic.so(), nullptr, nullptr, nullptr, &dst[i++ % 2], &at,
                     nullptr, nullptr, nullptr, 0xCCCC);
    s.Drain();
  }
  state.counters["wire_bytes_per_call"] = benchmark::Counter(
      static_cast<double>(s.written - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DrvBitBlt_Picture_160x96)->Unit(benchmark::kMicrosecond);

void BM_EngBitBlt_Picture_160x96(benchmark::State& state) {
  vx::eng::Bitmap screen = vx::eng::Bitmap::Create(1024, 768, BMF_8BPP);
  vx::eng::Bitmap pic = Picture();
  POINTL at{0, 0};
  RECTL dst[2] = {{100, 100, 260, 196}, {400, 300, 560, 396}};
  size_t i = 1;
  for (auto _ : state) {
    EngBitBlt(screen.so(), pic.so(), nullptr, nullptr, nullptr, &dst[i++ % 2], &at, nullptr, nullptr,
              nullptr, 0xCCCC);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EngBitBlt_Picture_160x96)->Unit(benchmark::kMicrosecond);

// A 1000 x 20 8-bpp strip against an identical shadow row band, but for one
// 4-pixel word in its middle row.
void BM_ScrollCompare256_Strip(benchmark::State& state) {
  vx::Platform platform;
  platform.TraceToNothing();
  VXINSTANCE vx{};
  vx.pPlatform = &platform;
  vx::eng::Bitmap src = vx::eng::Bitmap::Create(1000, 20, BMF_8BPP);
  vx::eng::Bitmap pvb = vx::eng::Bitmap::Create(1280, 64, BMF_8BPP);
  for (LONG y = 0; y < 20; y++) {
    for (LONG x = 0; x < 1000; x++) {
      const ULONG v = (x / 6 + y * 5) & 0xFF;
      src.set(x, y, v);
      pvb.set(x + 100, y + 10, v);
    }
  }
  for (LONG x = 500; x < 504; x++) src.set(x, 10, src.get(x, 10) ^ 0x55);
  const RECTL S{0, 0, 1000, 20};
  const RECTL D{100, 10, 1100, 30};
  RECTL N{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ScrollCompare256(&vx, pvb.so(), src.so(), &S, &D, &N));
    benchmark::DoNotOptimize(N);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 20 * 2);
}
BENCHMARK(BM_ScrollCompare256_Strip);

}  // namespace

BENCHMARK_MAIN();
