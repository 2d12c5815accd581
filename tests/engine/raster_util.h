// Helpers of the raster tests: pixel sizes and random bitmaps.
#pragma once

#include <engine/engine.h>

#include <cstdint>

namespace vx::eng::test {

inline ULONG Bpp(ULONG f) {
  static constexpr ULONG kBpp[] = {0, 1, 4, 8, 16, 24, 32};
  return kBpp[f];
}

inline ULONG Mask(ULONG bpp) { return bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }

// A small deterministic generator, so every run draws the same bitmaps.
struct Lcg {
  uint32_t s;
  ULONG next() {
    s = s * 1664525u + 1013904223u;
    return s ^ (s >> 15);
  }
};

inline Bitmap Random(LONG cx, LONG cy, ULONG fmt, uint32_t seed, bool topDown = true) {
  Bitmap b = Bitmap::Create(cx, cy, fmt, topDown);
  Lcg r{seed};
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x) b.set(x, y, r.next() & Mask(Bpp(fmt)));
  return b;
}

}  // namespace vx::eng::test
