// The repaint after a connection change: the shadow screen goes to the
// clients as the window system would redraw it, through the drawing entry
// points. The screen is cut into a fixed grid of tiles; a tile of one colour
// is a fill (a run of such tiles in a row one fill), any other tile a source
// blit of its own bitmap, so that the bitmap caches and a returning client's
// persistent store name the tiles they hold instead of sending them again.
#include "entries.h"
#include "repaint.h"

#include <vxinst/device.h>

#include <engine/engine.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

namespace eng = vx::eng;

// A tile is at least 64 x 64 pixels, 4096 bytes at 8 bpp and 2048 at 4
// bpp: every tile is worth a place in a persistent store, whose smallest
// bitmap is at least 2048 bytes. Larger tiles need fewer references when a
// client returns; tiles that divide the screen need no overlap.
constexpr LONG kTileMin = 64;
constexpr LONG kTileMaxWidth = 160;
constexpr LONG kTileMaxHeight = 128;

// The tile size along an axis of `extent` pixels: the largest that divides
// it between the bounds, else the upper bound (the last tile overlaps).
LONG TileSize(LONG extent, LONG largest) {
  if (extent <= kTileMin) return extent;
  for (LONG t = std::min(largest, extent); t >= kTileMin; --t)
    if (extent % t == 0) return t;
  return std::min(largest, extent);
}

// The tiles' origins along an axis: every `size` pixels, the last one moved
// back to end at the edge, so that every tile is whole and the same screen
// always cuts into the same tiles.
std::vector<LONG> TileOrigins(LONG extent, LONG size) {
  std::vector<LONG> origins;
  for (LONG p = 0; p + size <= extent; p += size) origins.push_back(p);
  if (origins.back() + size < extent) origins.push_back(extent - size);
  return origins;
}

ULONG Pixel(const SURFOBJ* pso, LONG x, LONG y) {
  const BYTE* row = static_cast<const BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
  if (pso->iBitmapFormat == BMF_8BPP) return row[x];
  return (x & 1) ? (row[x / 2] & 0x0F) : (row[x / 2] >> 4);
}

// TRUE with *pColour when every pixel of the tile has that one colour.
BOOL OneColour(const SURFOBJ* pso, ULONG* pColour) {
  const ULONG first = Pixel(pso, 0, 0);
  for (LONG y = 0; y < pso->sizlBitmap.cy; ++y)
    for (LONG x = 0; x < pso->sizlBitmap.cx; ++x)
      if (Pixel(pso, x, y) != first) return FALSE;
  *pColour = first;
  return TRUE;
}

// The device surface as the engine hands it to the entry points.
SURFOBJ DeviceSurface(VXINSTANCE* pvx, const SURFOBJ* pvb) {
  SURFOBJ so{};
  so.dhsurf = reinterpret_cast<DHSURF>(pvx->vpdsurf);
  so.dhpdev = reinterpret_cast<DHPDEV>(pvx->ppdev);
  so.hsurf = pvx->ppdev->hsurfEng;
  so.sizlBitmap = pvb->sizlBitmap;
  so.iBitmapFormat = pvb->iBitmapFormat;
  so.iType = STYPE_DEVICE;
  return so;
}

BOOL Fill(SURFOBJ* pdev, const RECTL& rcl, ULONG colour) {
  eng::Clip clip = eng::Clip::Rect(rcl);
  eng::Brush brush = eng::Brush::Solid(colour);
  POINTL org{0, 0};
  return DrvPaint(pdev, clip.get(), brush.get(), &org, R2_COPYPEN | (R2_COPYPEN << 8));
}

BOOL Blit(SURFOBJ* pdev, SURFOBJ* psoTile, const RECTL& rcl) {
  RECTL trg = rcl;
  POINTL src{0, 0};
  return DrvBitBlt(pdev, psoTile, nullptr, nullptr, nullptr, &trg, &src, nullptr, nullptr, nullptr,
                   0xCCCC);
}

}  // namespace

BOOL RepaintScreen(VXINSTANCE* pvx) try {
  SURFOBJ* pvb = pvx->vpdsurf != nullptr ? pvx->vpdsurf->psoPVB : nullptr;
  if (pvb == nullptr || pvx->ppdev == nullptr) return FALSE;
  SURFOBJ dev = DeviceSurface(pvx, pvb);
  const LONG cx = TileSize(pvb->sizlBitmap.cx, kTileMaxWidth);
  const LONG cy = TileSize(pvb->sizlBitmap.cy, kTileMaxHeight);
  BOOL ok = TRUE;
  for (LONG y : TileOrigins(pvb->sizlBitmap.cy, cy)) {
    // A run of one-colour tiles of the same colour, not yet sent.
    BOOL fRun = FALSE;
    ULONG runColour = 0;
    RECTL run{};
    auto endRun = [&] {
      if (fRun) ok = Fill(&dev, run, runColour) && ok;
      fRun = FALSE;
    };
    for (LONG x : TileOrigins(pvb->sizlBitmap.cx, cx)) {
      const RECTL rcl{x, y, x + cx, y + cy};
      eng::Bitmap tile = eng::Bitmap::Create(cx, cy, pvb->iBitmapFormat);
      RECTL whole{0, 0, cx, cy};
      POINTL at{x, y};
      if (!tile || !EngCopyBits(tile.so(), pvb, nullptr, nullptr, &whole, &at)) return FALSE;
      ULONG colour = 0;
      const BOOL fOne = OneColour(tile.so(), &colour);
      if (fOne && fRun && colour == runColour) {
        run.right = rcl.right;
        continue;
      }
      endRun();
      if (fOne) {
        fRun = TRUE;
        runColour = colour;
        run = rcl;
      } else {
        ok = Blit(&dev, tile.so(), rcl) && ok;
      }
    }
    endRun();
  }
  return ok;
} catch (const std::bad_alloc&) {
  return FALSE;  // the caller sends what is left from the shadow screen
}
