// The client's screen: an engine bitmap of the negotiated resolution in the
// session's format (4 bits per pixel for 16 colours, 8 for 256), top-down,
// so that the engine draws into it exactly as into the shadow screen.
#pragma once

#include <engine/ddi.h>
#include <engine/engine.h>

namespace vx::client {

class Screen {
 public:
  Screen() = default;

  // (Re)creates the surface, all pixels 0. False when the engine cannot
  // create it; the screen is then empty.
  bool Create(LONG width, LONG height, bool is256);
  void Clear();  // every pixel 0
  void Reset();  // no surface

  bool empty() const { return !bitmap_; }
  LONG width() const { return bitmap_.width(); }
  LONG height() const { return bitmap_.height(); }
  SURFOBJ* surface() { return bitmap_.so(); }
  const SURFOBJ* surface() const { return bitmap_.so(); }
  eng::Bitmap& bitmap() { return bitmap_; }

 private:
  eng::Bitmap bitmap_;
};

// The palette index of pixel (x, y) of a 4- or 8-bpp surface; the caller
// keeps (x, y) inside it.
ULONG PixelIndex(const SURFOBJ* pso, LONG x, LONG y);
// The bits per pixel of a 4- or 8-bpp surface, 0 for any other format.
ULONG SurfaceBpp(const SURFOBJ* pso);

}  // namespace vx::client
