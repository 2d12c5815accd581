/*
 * Owns the bitmap the client draws into and reads single pixels back as palette indices, for the
 * two formats Create can choose.
 */
#include <vxclient/screen.h>

#include <cstring>

namespace vx::client {

bool Screen::Create(LONG width, LONG height, bool is256) {
  Reset();
  bitmap_ = eng::Bitmap::Create(width, height, is256 ? BMF_8BPP : BMF_4BPP, true);
  return static_cast<bool>(bitmap_);
}

void Screen::Clear() {
  if (bitmap_) bitmap_.fill(0);
}

void Screen::Reset() { bitmap_ = eng::Bitmap(); }

ULONG SurfaceBpp(const SURFOBJ* pso) {
  if (pso == nullptr) return 0;
  if (pso->iBitmapFormat == BMF_4BPP) return 4;
  if (pso->iBitmapFormat == BMF_8BPP) return 8;
  return 0;
}

ULONG PixelIndex(const SURFOBJ* pso, LONG x, LONG y) {
  // The stride is applied as a signed offset from the first scan line.
  const BYTE* row =
      static_cast<const BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
  if (pso->iBitmapFormat == BMF_8BPP) return row[x];
  const BYTE b = row[x / 2];
  // The even pixel is the high nibble: x = 5 reads the low nibble of byte 2.
  return (x & 1) ? (b & 0x0F) : (b >> 4);
}

}  // namespace vx::client
