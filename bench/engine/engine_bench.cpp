// Raster throughput on a 1024 x 768 screen, next to memcpy / memset of the same bytes.
#include <benchmark/benchmark.h>
#include <engine/engine.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

using vx::eng::Bitmap;
using vx::eng::Brush;
using vx::eng::Xlate;

constexpr LONG kW = 1024, kH = 768;

Bitmap Screen(ULONG fmt, ULONG seed) {
  Bitmap b = Bitmap::Create(kW, kH, fmt);
  BYTE* bits = static_cast<BYTE*>(b.so()->pvScan0);
  for (LONG y = 0; y < kH; ++y) {
    BYTE* row = bits + y * b.so()->lDelta;
    for (LONG x = 0; x < b.so()->lDelta; ++x) row[x] = static_cast<BYTE>((x * 7 + y * 13 + seed) & 0xFF);
  }
  return b;
}

void SetBytes(benchmark::State& state, const Bitmap& b) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b.so()->lDelta * kH);
}

void BM_Memcpy_Screen(benchmark::State& state) {
  Bitmap src = Screen(BMF_8BPP, 1), dst = Screen(BMF_8BPP, 2);
  const size_t n = static_cast<size_t>(src.so()->lDelta) * kH;
  for (auto _ : state) {
    std::memcpy(dst.so()->pvScan0, src.so()->pvScan0, n);
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst);
}
BENCHMARK(BM_Memcpy_Screen);

void BM_SrcCopy8_Screen(benchmark::State& state) {
  Bitmap src = Screen(BMF_8BPP, 1), dst = Screen(BMF_8BPP, 2);
  RECTL rc{0, 0, kW, kH};
  POINTL pt{0, 0};
  for (auto _ : state) {
    EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, &rc, &pt, nullptr, nullptr, nullptr, 0xCCCC);
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst);
}
BENCHMARK(BM_SrcCopy8_Screen);

void BM_Memset_Screen(benchmark::State& state) {
  Bitmap dst = Screen(BMF_8BPP, 2);
  const size_t n = static_cast<size_t>(dst.so()->lDelta) * kH;
  for (auto _ : state) {
    std::memset(dst.so()->pvScan0, 0x2A, n);
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst);
}
BENCHMARK(BM_Memset_Screen);

void BM_SolidFill8_Screen(benchmark::State& state) {
  Bitmap dst = Screen(BMF_8BPP, 2);
  Brush brush = Brush::Solid(0x2A);
  RECTL rc{0, 0, kW, kH};
  for (auto _ : state) {
    EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, brush.get(), nullptr, 0xF0F0);
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst);
}
BENCHMARK(BM_SolidFill8_Screen);

void BM_PatInvert8_Screen(benchmark::State& state) {
  Bitmap dst = Screen(BMF_8BPP, 2);
  Bitmap pat = Bitmap::Create(8, 8, BMF_8BPP);
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) pat.set(x, y, static_cast<ULONG>(x * 31 + y * 17) & 0xFF);
  Brush brush = Brush::Pattern(pat, Xlate::Identity());
  RECTL rc{0, 0, kW, kH};
  POINTL org{3, 5};
  for (auto _ : state) {
    EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, brush.get(), &org, 0x5A5A);
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst);
}
BENCHMARK(BM_PatInvert8_Screen);

void BM_SrcInvert8_Screen(benchmark::State& state) {
  Bitmap src = Screen(BMF_8BPP, 1), dst = Screen(BMF_8BPP, 2);
  RECTL rc{0, 0, kW, kH};
  POINTL pt{0, 0};
  for (auto _ : state) {
    EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, &rc, &pt, nullptr, nullptr, nullptr, 0x6666);
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst);
}
BENCHMARK(BM_SrcInvert8_Screen);

// 4 bpp copy of almost the whole screen with the source at pixel x = 1 and the target at
// x = state.range(0): 3 keeps the nibble phase (edge merges only), 2 shifts every byte.
void BM_SrcCopy4_Unaligned(benchmark::State& state) {
  Bitmap src = Screen(BMF_4BPP, 1), dst = Screen(BMF_4BPP, 2);
  const LONG dx = static_cast<LONG>(state.range(0));
  RECTL rc{dx, 0, kW - 4 + dx, kH};
  POINTL pt{1, 0};
  for (auto _ : state) {
    EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, &rc, &pt, nullptr, nullptr, nullptr, 0xCCCC);
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst);
}
BENCHMARK(BM_SrcCopy4_Unaligned)->Arg(3)->Arg(2);

}  // namespace

// Source conversion: the converter table and the inverse colour map against
// the generic path (read, translate by a palette search, pack), in one
// binary. Arg 0: the table (what ships), 1: the generic path. A 160 x 96
// picture, as a photo in a session, to a palette of random colours or to the
// default 3-3-2 colour cube; the translation is made once and kept,
// as an engine keeps it, so its inverse map is built on the first round.
void Convert(benchmark::State& state, ULONG srcFormat, ULONG dstFormat, bool ownPalette) {
  const LONG cx = 160, cy = 96;
  Bitmap src = Bitmap::Create(cx, cy, srcFormat);
  const ULONG mask = srcFormat == BMF_1BPP ? 1 : srcFormat == BMF_4BPP ? 15 : srcFormat == BMF_8BPP ? 255 : 0xFFFFFF;
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x) src.set(x, y, static_cast<ULONG>(x * 2654435761u + y * 40503u) & mask);
  Bitmap dst = Bitmap::Create(cx, cy, dstFormat);
  std::vector<ULONG> colors(dstFormat == BMF_4BPP ? 16 : 256);
  for (size_t i = 0; i < colors.size(); ++i) colors[i] = static_cast<ULONG>(i * 0x9E3779B1u) & 0xFFFFFF;
  vx::eng::Palette pal = vx::eng::Palette::Indexed(colors);
  Xlate x = Xlate::Between(srcFormat, nullptr, dstFormat, ownPalette ? pal.handle() : nullptr);
  RECTL rc{0, 0, cx, cy};
  POINTL pt{0, 0};
  std::optional<vx::eng::GenericConversion> generic;
  if (state.range(0) == 1) generic.emplace();
  for (auto _ : state) {
    EngCopyBits(dst.so(), src.so(), nullptr, x.get(), &rc, &pt);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cx * cy);
  state.SetLabel(state.range(0) == 1 ? "generic" : "table");
}
void BM_Convert24To8(benchmark::State& state) { Convert(state, BMF_24BPP, BMF_8BPP, true); }
void BM_Convert24To8Cube(benchmark::State& state) { Convert(state, BMF_24BPP, BMF_8BPP, false); }
void BM_Convert32To4(benchmark::State& state) { Convert(state, BMF_32BPP, BMF_4BPP, true); }
void BM_Convert4To8(benchmark::State& state) { Convert(state, BMF_4BPP, BMF_8BPP, true); }
void BM_Convert1To8(benchmark::State& state) { Convert(state, BMF_1BPP, BMF_8BPP, true); }
void BM_Convert8To4(benchmark::State& state) { Convert(state, BMF_8BPP, BMF_4BPP, true); }
BENCHMARK(BM_Convert24To8)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert24To8Cube)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert32To4)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert4To8)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert1To8)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert8To4)->Arg(0)->Arg(1);

// Building a translation's inverse colour map: its one-off cost.
void BM_InverseMapBuild(benchmark::State& state) {
  std::vector<ULONG> colors(256);
  for (size_t i = 0; i < colors.size(); ++i) colors[i] = static_cast<ULONG>(i * 0x9E3779B1u) & 0xFFFFFF;
  vx::eng::Palette pal = vx::eng::Palette::Indexed(colors);
  for (auto _ : state) {
    Xlate x = Xlate::Between(BMF_24BPP, nullptr, BMF_8BPP, pal.handle());
    benchmark::DoNotOptimize(XLATEOBJ_iXlate(x.get(), 0x123456));
  }
}
BENCHMARK(BM_InverseMapBuild);

BENCHMARK_MAIN();
