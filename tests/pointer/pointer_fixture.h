// Pointer shapes for the replay tests: masks and colour images drawn from a
// seed, top-down or bottom-up.
#pragma once

#include <engine/engine.h>

#include <cstdint>

namespace vx::test {

inline ULONG Mix(ULONG seed, ULONG i) {
  ULONG h = seed * 2654435761u ^ (i + 0x9E3779B9u) * 40503u;
  h ^= h >> 13;
  return h * 0x5bd1e995u;
}

// A 32 x 64 monochrome mask (AND rows, then XOR rows).
inline eng::Bitmap Mask(ULONG seed, bool topDown = true, LONG cx = 32, LONG cy = 64) {
  eng::Bitmap m = eng::Bitmap::Create(cx, cy, BMF_1BPP, topDown);
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x) m.set(x, y, (Mix(seed, static_cast<ULONG>(y * cx + x)) >> 7) & 1);
  return m;
}

// A 32 x 32 colour image whose pixels take values from `values`.
inline eng::Bitmap Image(ULONG seed, ULONG format, const ULONG* values, ULONG count,
                         bool topDown = true) {
  eng::Bitmap m = eng::Bitmap::Create(32, 32, format, topDown);
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x)
      m.set(x, y, values[Mix(seed, static_cast<ULONG>(y * 32 + x)) % count]);
  return m;
}

inline constexpr ULONG kSixteen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline constexpr ULONG kSystem16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 248, 249, 250, 251, 252, 253, 254, 255};
inline constexpr ULONG kWide[6] = {0, 17, 40, 99, 200, 255};

}  // namespace vx::test
