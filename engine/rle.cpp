// Decoding of run-length coded bitmaps (the DIB RLE4 and RLE8 encodings).
//
// The stream is a sequence of byte pairs. (n > 0, v): a run of n pixels of v
// (RLE4: the two nibbles of v alternate, high first). (0, 0): end of line;
// (0, 1): end of bitmap; (0, 2, dx, dy): move right dx and down dy, the pixels
// passed over are left undefined; (0, n >= 3): n literal pixels follow (RLE4:
// two per byte, high nibble first), padded to a 16-bit boundary. Lines run
// from the bottom row up unless the surface is BMF_TOPDOWN.
#include <algorithm>
#include <new>

#include "internal.h"

namespace vx::eng::detail {

bool DecodeRle(const SURFOBJ* pso, std::vector<ULONG>& pixels, std::vector<uint8_t>& defined) {
  pixels.clear();
  defined.clear();
  if (!IsRle(pso) || !pso->pvBits || pso->sizlBitmap.cx <= 0 || pso->sizlBitmap.cy <= 0) return false;
  const bool four = pso->iBitmapFormat == BMF_4RLE;
  const size_t cx = static_cast<size_t>(pso->sizlBitmap.cx);
  const size_t cy = static_cast<size_t>(pso->sizlBitmap.cy);
  const BYTE* p = static_cast<const BYTE*>(pso->pvBits);
  const size_t n = pso->cjBits;
  const bool topDown = (pso->fjBitmap & BMF_TOPDOWN) != 0;

  try {
    pixels.assign(cx * cy, 0);
    defined.assign(cx * cy, 0);
  } catch (const std::bad_alloc&) {
    pixels.clear();
    defined.clear();
    return false;
  }
  size_t x = 0, line = 0;  // line 0 is the first line of the stream
  auto put = [&](ULONG v) {
    const size_t row = topDown ? line : cy - 1 - line;
    pixels[row * cx + x] = v;
    defined[row * cx + x] = 1;
    ++x;
  };
  auto fail = [&]() {
    pixels.clear();
    defined.clear();
    return false;
  };

  size_t i = 0;
  while (true) {
    if (i + 2 > n) return fail();  // no end-of-bitmap code
    const BYTE a = p[i], b = p[i + 1];
    i += 2;
    if (a > 0) {  // a run
      if (line >= cy || a > cx - x) return fail();
      for (ULONG k = 0; k < a; ++k) put(four ? ((k & 1) ? (b & 0x0F) : (b >> 4)) : b);
      continue;
    }
    switch (b) {
      case 0:  // end of line
        x = 0;
        ++line;
        break;
      case 1:  // end of bitmap
        return true;
      case 2: {  // delta
        if (i + 2 > n) return fail();
        const size_t dx = p[i], dy = p[i + 1];
        i += 2;
        if (dx > cx - x) return fail();
        x += dx;
        line += dy;
        if (line > cy) return fail();
        break;
      }
      default: {  // absolute run of b pixels
        const size_t bytes = four ? (b + 1u) / 2u : b;
        const size_t padded = (bytes + 1u) & ~size_t{1};
        if (i + bytes > n || line >= cy || b > cx - x) return fail();
        for (ULONG k = 0; k < b; ++k) {
          const BYTE v = p[i + (four ? k / 2 : k)];
          put(four ? ((k & 1) ? (v & 0x0F) : (v >> 4)) : v);
        }
        i += std::min(padded, n - i);
        break;
      }
    }
  }
}

}  // namespace vx::eng::detail
