// The bitmap section coders over 2048-byte sections of 8-bpp pixels
// (text-like, icon-like, photo-like), each next to zlib at level 1 over the
// same bytes, and the cache-key CRC. Every benchmark reports its throughput
// and "ratio", the coded size as a fraction of the input.
#include "../../tests/bitmap/bitmap_fixture.h"

#include <benchmark/benchmark.h>
#include <vxcache/crc32.h>
#include <vxbmp/pixpack.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
constexpr size_t kSection = 2048;
constexpr int kWidth = 64;  // 64 x 32 pixels

// A small deterministic generator (no library distribution, so the bytes
// are the same everywhere).
struct Lcg {
  uint32_t s;
  uint32_t Next() { return s = s * 1664525u + 1013904223u; }
  uint32_t Below(uint32_t n) { return (Next() >> 8) % n; }
};

// Black glyph strokes on white, in two lines of text.
Bytes TextLike() {
  Bytes b(kSection, 0xFF);
  Lcg r{1};
  for (int line = 0; line < 2; ++line) {
    const int top = 3 + line * 16;
    for (int cell = 0; cell * 6 < kWidth; ++cell) {
      const int x0 = cell * 6;
      const uint32_t shape = r.Next();
      for (int y = 0; y < 11; ++y)
        for (int dx = 0; dx < 5; ++dx) {
          const bool stem = (dx == 0 && (shape & 1)) || (dx == 4 && (shape & 2));
          const bool bar =
              (y == 0 && (shape & 4)) || (y == 5 && (shape & 8)) || (y == 10 && (shape & 16));
          if ((stem || bar) && x0 + dx < kWidth) b[(top + y) * kWidth + x0 + dx] = 0x00;
        }
    }
  }
  return b;
}

// Two 32 x 32 icons: a grey background, a shaded disc with an outline and
// a highlight, in about ten of the standard colours.
Bytes IconLike() {
  Bytes b(kSection, 248);
  for (int icon = 0; icon < 2; ++icon)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const int dx = x - 15 - icon, dy = y - 16;
        const int d2 = dx * dx + dy * dy;
        BYTE v = 248;
        if (d2 < 13 * 13) v = d2 < 6 * 6 ? 250 : d2 < 9 * 9 ? 2 : d2 < 11 * 11 ? 4 : 6;
        if (d2 >= 12 * 12 && d2 < 13 * 13) v = 0;
        if ((dx + 4) * (dx + 4) + (dy + 4) * (dy + 4) < 6) v = 255;
        if (y == 30 && x > 4 && x < 28) v = 7;
        b[(icon * 32 + y) * 32 + x] = v;
      }
  return b;
}

// A smooth gradient with noise across most of the palette.
Bytes PhotoLike() {
  Bytes b(kSection);
  Lcg r{7};
  for (size_t i = 0; i < kSection; ++i) {
    const int x = static_cast<int>(i % kWidth), y = static_cast<int>(i / kWidth);
    const double base = 96 + 60 * std::sin(x * 0.11) * std::cos(y * 0.17) + x + y;
    b[i] = static_cast<BYTE>(static_cast<int>(base) + static_cast<int>(r.Below(9)) - 4);
  }
  return b;
}

Bytes Kind(int64_t k) { return k == 0 ? TextLike() : k == 1 ? IconLike() : PhotoLike(); }
const char* KindName(int64_t k) { return k == 0 ? "text" : k == 1 ? "icon" : "photo"; }

// The bitmap coders' test rig, a 256-colour session.
using Instance = bmptest::BitmapInstance;

void Report(benchmark::State& state, size_t coded) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSection);
  state.counters["ratio"] = static_cast<double>(coded) / kSection;
  state.SetLabel(KindName(state.range(0)));
}

void BM_RleBitmap(benchmark::State& state) {
  Instance in;
  const Bytes src = Kind(state.range(0));
  Bytes rle(RLE_BUFFER_SIZE);
  ULONG cb = 0;
  for (auto _ : state) {
    cb = RleBitmap(in.vx(), src.data(), kSection, rle.data());
    benchmark::DoNotOptimize(cb);
    benchmark::ClobberMemory();
  }
  Report(state, cb == RLE_NOT_CODED ? kSection : cb);
}
BENCHMARK(BM_RleBitmap)->DenseRange(0, 2);

// Packing rewrites the section in place, so each pass starts from a fresh
// copy (the copy is part of the measured time).
void BM_PackPixels(benchmark::State& state) {
  Instance in;
  const Bytes src = Kind(state.range(0));
  Bytes work(kSection), pack(PIXELPACK_BUFFER_SIZE), rle(RLE_BUFFER_SIZE);
  USHORT r = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), src.data(), kSection);
    r = PackPixels(in.vx(), work.data(), kSection, 2, pack.data(), rle.data());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  Report(state, (r & PACKED_PIXEL_COUNT_MASK) ? (r & PACKED_PIXEL_COUNT_MASK) : kSection);
}
BENCHMARK(BM_PackPixels)->DenseRange(0, 2);

// The whole section path: packing, then run-length coding of the result;
// the smaller form is what travels.
void BM_PackThenRle(benchmark::State& state) {
  Instance in;
  const Bytes src = Kind(state.range(0));
  Bytes work(kSection), pack(PIXELPACK_BUFFER_SIZE), rle(RLE_BUFFER_SIZE);
  size_t sent = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), src.data(), kSection);
    const USHORT r = PackPixels(in.vx(), work.data(), kSection, 2, pack.data(), rle.data());
    ULONG count = r & PACKED_PIXEL_COUNT_MASK;
    if (count == 0) count = kSection;
    ULONG cbRle = count;
    if (!(r & PACKED_PIXEL_RLE)) cbRle = RleBitmap(in.vx(), work.data(), count, rle.data());
    sent = (r & PACKED_PIXEL_RLE) || cbRle + 5 < count ? cbRle : count;
    benchmark::DoNotOptimize(sent);
    benchmark::ClobberMemory();
  }
  Report(state, sent);
}
BENCHMARK(BM_PackThenRle)->DenseRange(0, 2);

void BM_Zlib1(benchmark::State& state) {
  const Bytes src = Kind(state.range(0));
  z_stream z{};
  deflateInit(&z, 1);
  Bytes out(compressBound(kSection));
  size_t cb = 0;
  for (auto _ : state) {
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(src.data());
    z.avail_in = kSection;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    cb = out.size() - z.avail_out;
    benchmark::DoNotOptimize(cb);
    benchmark::ClobberMemory();
  }
  deflateEnd(&z);
  Report(state, cb);
}
BENCHMARK(BM_Zlib1)->DenseRange(0, 2);

void BM_Crc_2048(benchmark::State& state) {
  const Bytes src = PhotoLike();
  ULONG crc = 0;
  for (auto _ : state) {
    crc = VXCrc32(VX_CRC_PRESET, src.data(), kSection);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSection);
}
BENCHMARK(BM_Crc_2048);

}  // namespace

BENCHMARK_MAIN();
