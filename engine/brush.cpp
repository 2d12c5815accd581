// Brush objects: solid, pattern, hatch and dither brushes, their realization by
// the driver on first use, and their pixels for the engine's own rendering.
#include <platform/platform.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "objects.h"

namespace vx::eng {

// Indexed by hatch style, then by row. Brush::Hatch copies one byte into each row of an 8 x 8
// monochrome bitmap, whose set bits take the foreground colour.
const std::array<std::array<BYTE, 8>, HS_DDI_MAX> kHatchRows = {{
    {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00},  // HS_HORIZONTAL
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // HS_VERTICAL
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // HS_FDIAGONAL
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // HS_BDIAGONAL
    {0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08, 0x08},  // HS_CROSS
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // HS_DIAGCROSS
}};

}  // namespace vx::eng

namespace vx::eng::detail {

namespace {

// The largest realization in bytes that a driver may ask for; a larger request gets null from
// BRUSHOBJ_pvAllocRbrush.
constexpr ULONG kMaxRbrush = 0x100000;

// Finds the record through pvEngine and accepts it only with the brush magic. It does not require
// pbo to be the record's own object, so a copied BRUSHOBJ leads to the same record.
BrushRecord* BrushFromObj(BRUSHOBJ* pbo) {
  if (!pbo) return nullptr;
  auto* rec = static_cast<BrushRecord*>(pbo->pvEngine);
  return rec && rec->magic == kBrushMagic ? rec : nullptr;
}

// The surface whose pixels a pattern or hatch brush uses: for a hatch the
// device's own hatch surface when it has one, else the standard pattern.
const SURFOBJ* PatternSurface(const BrushRecord& rec) {
  // The device's hatch handles arrive with the binding, so an unbound brush uses the standard
  // pattern. So does a handle that finds no surface or one with an unknown format.
  if (rec.kind == BrushKind::Hatch && rec.bound && rec.iHatch < HS_DDI_MAX) {
    if (SurfaceRecord* s = SurfaceFromHandle(rec.bind.ahsurfPat[rec.iHatch]))
      if (IsValidFormat(s->so.iBitmapFormat)) return &s->so;
  }
  return rec.pattern.so();
}

}  // namespace

// Tells the brush which device it is about to be used on. Binding again to the same target,
// realize function and device keeps the realization, so repeated drawing does not call the driver
// each time.
void BindBrush(BRUSHOBJ* pbo, const BrushBinding& b) {
  BrushRecord* rec = BrushFromObj(pbo);
  if (!rec) return;
  if (rec->bound && rec->bind.psoTarget == b.psoTarget && rec->bind.pfnRealize == b.pfnRealize &&
      rec->bind.dhpdev == b.dhpdev) {
    // Still copied, because the fields that were not compared, such as the dither function and the
    // hatch surfaces, may differ.
    rec->bind = b;
    return;
  }
  // A new target: the realization for the old one does not apply.
  rec->bind = b;
  rec->bound = true;
  // Lets BRUSHOBJ_pvGetRbrush ask the driver again, even if the attempt for the old target failed.
  rec->tried = false;
  // This pointer leads into rbrush, so the two are always cleared together.
  rec->bo.pvRbrush = nullptr;
  rec->rbrush.clear();
}

// Gives the engine's own rendering either one colour or a block of cx by cy pixel values. It
// returns false when the brush has no record, has no usable pattern, or is a dither the driver did
// not supply.
bool BrushForTarget(BRUSHOBJ* pbo, const SURFOBJ* psoTarget, BrushPixels* out) {
  if (!pbo || !out) return false;
  *out = BrushPixels{};
  // 0xFFFFFFFF marks a brush that is not solid. Any other value is the colour itself, and then no
  // record is needed.
  if (pbo->iSolidColor != 0xFFFFFFFF) {
    out->solid = true;
    out->color = pbo->iSolidColor;
    return true;
  }
  BrushRecord* rec = BrushFromObj(pbo);
  if (!rec) return false;
  out->solid = false;
  if (rec->kind == BrushKind::Dither) {
    // The device's dither of the colour, as 8 x 8 pixels in the target's format.
    if (!rec->bound || !rec->bind.pfnDither || !psoTarget) return false;
    const ULONG bpp = BitsPerPixel(psoTarget->iBitmapFormat);
    if (!bpp) return false;
    ULONG buf[64 * 4] = {};  // room for 8 rows of 8 pixels up to 32 bpp
    // 8 pixels of bpp bits take bpp bytes; a monochrome dither has 32-bit rows.
    const ULONG iMode = bpp == 1 ? DM_MONOCHROME : DM_DEFAULT;
    // At 16 bpp a row of 8 pixels takes 16 bytes, so the dither fills 128 bytes of buf. At 1 bpp
    // the pixels need one byte, but the rows are 4 bytes apart.
    const LONG stride = bpp == 1 ? 4 : static_cast<LONG>(bpp);
    // Any other answer means the driver left no usable pixels in buf.
    if (rec->bind.pfnDither(rec->bind.dhpdev, iMode, rec->rgb, buf) != DCR_DRIVER) return false;
    // A temporary surface around buf lets ReadRow unpack the dither like any bitmap. The values
    // are copied into out->px, so nothing points to buf after the return.
    SURFOBJ view{};
    view.sizlBitmap = SIZEL{8, 8};
    view.pvBits = view.pvScan0 = buf;
    view.lDelta = stride;
    view.iBitmapFormat = psoTarget->iBitmapFormat;
    out->cx = out->cy = 8;
    out->px.resize(64);
    for (LONG y = 0; y < 8; ++y) ReadRow(&view, 0, y, 8, out->px.data() + y * 8);
    return true;
  }
  const SURFOBJ* pat = PatternSurface(*rec);
  if (!pat || !IsValidFormat(pat->iBitmapFormat)) return false;
  XLATEOBJ* pxlo = rec->xlate.get();
  out->cx = static_cast<ULONG>(pat->sizlBitmap.cx);
  out->cy = static_cast<ULONG>(pat->sizlBitmap.cy);
  out->px.resize(static_cast<size_t>(out->cx) * out->cy);
  for (ULONG y = 0; y < out->cy; ++y) {
    ULONG* row = out->px.data() + static_cast<size_t>(y) * out->cx;
    ReadRow(pat, 0, static_cast<LONG>(y), out->cx, row);
    // Pattern pixels are in the pattern's own format. For a standard hatch, value 0 becomes the
    // background and 1 the foreground.
    for (ULONG x = 0; x < out->cx; ++x) row[x] = XLATEOBJ_iXlate(pxlo, row[x]);
  }
  return true;
}

}  // namespace vx::eng::detail

using namespace vx::eng::detail;

PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  BrushRecord* rec = BrushFromObj(pbo);
  if (!rec || cj == 0 || cj > kMaxRbrush) return nullptr;
  const size_t n = (cj + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  try {
    rec->rbrush.assign(n, std::max_align_t{});
  } catch (const std::bad_alloc&) {
    rec->rbrush.clear();
    pbo->pvRbrush = nullptr;
    return nullptr;
  }
  std::memset(rec->rbrush.data(), 0, n * sizeof(std::max_align_t));
  pbo->pvRbrush = rec->rbrush.data();
  return pbo->pvRbrush;
}

PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (!pbo) return nullptr;
  if (pbo->pvRbrush) return pbo->pvRbrush;
  BrushRecord* rec = BrushFromObj(pbo);
  if (!rec || rec->kind == BrushKind::Solid || !rec->bound || !rec->bind.pfnRealize || rec->tried)
    return nullptr;
  // Realize on the record's own object: pbo may be a copy the driver keeps.
  BRUSHOBJ* bo = &rec->bo;
  if (bo->pvRbrush) {
    pbo->pvRbrush = bo->pvRbrush;
    return pbo->pvRbrush;
  }
  rec->tried = true;
  ++rec->cRealize;
  SURFOBJ* psoPattern = nullptr;
  ULONG iHatch = HS_DDI_MAX;
  switch (rec->kind) {
    case BrushKind::Pattern: psoPattern = rec->pattern.so(); break;
    case BrushKind::Hatch:
      psoPattern = const_cast<SURFOBJ*>(PatternSurface(*rec));
      iHatch = rec->iHatch;
      break;
    case BrushKind::Dither: iHatch = RB_DITHERCOLOR | (rec->rgb & 0x00FFFFFF); break;
    case BrushKind::Solid: break;
  }
  BOOL ok = rec->bind.pfnRealize(bo, rec->bind.psoTarget, psoPattern, nullptr, rec->xlate.get(), iHatch);
  if (!ok || !bo->pvRbrush) {
    bo->pvRbrush = nullptr;
    rec->rbrush.clear();
    return nullptr;
  }
  pbo->pvRbrush = bo->pvRbrush;
  return pbo->pvRbrush;
}

namespace vx::eng {

namespace {
constexpr uint64_t kMaxPattern = 0x100000;  // pixels of a pattern brush
}  // namespace

void detail::BrushDeleter::operator()(BrushRecord* r) const {
  if (r) r->magic = kDeadMagic;
  delete r;
}

Brush::~Brush() = default;

namespace {
// Links the record's BRUSHOBJ back to the record, which is how BrushFromObj finds it. The colour
// starts as the mark for not solid; Brush::Solid overwrites it. Null when memory runs out.
std::unique_ptr<BrushRecord, BrushDeleter> NewBrush(BrushKind kind) {
  std::unique_ptr<BrushRecord, BrushDeleter> r(new (std::nothrow) BrushRecord);
  if (r) {
    r->bo.pvEngine = r.get();
    r->bo.iSolidColor = 0xFFFFFFFF;
    r->kind = kind;
  }
  return r;
}
}  // namespace

Brush Brush::Solid(ULONG iSolidColor) {
  Brush b;
  b.r_ = NewBrush(BrushKind::Solid);
  if (b.r_) b.r_->bo.iSolidColor = iSolidColor;
  return b;
}

// Copies the pixels, so the caller's surface may change or go away afterwards. Bad input or a
// failed allocation of the record or bitmap returns an empty Brush, whose get() is null.
Brush Brush::Pattern(const SURFOBJ* pattern, Xlate xlate) {
  Brush b;
  if (!pattern || !IsValidFormat(pattern->iBitmapFormat) || !pattern->pvScan0 ||
      static_cast<uint64_t>(pattern->sizlBitmap.cx) * static_cast<uint64_t>(pattern->sizlBitmap.cy) > kMaxPattern)
    return b;
  auto r = NewBrush(BrushKind::Pattern);
  if (!r) return b;
  const LONG cx = pattern->sizlBitmap.cx, cy = pattern->sizlBitmap.cy;
  // The copy keeps the pattern's format; translation to the target's colours waits until the brush
  // is used.
  r->pattern = Bitmap::Create(cx, cy, pattern->iBitmapFormat, true);
  if (!r->pattern) return b;
  std::vector<ULONG> row(static_cast<size_t>(cx));
  for (LONG y = 0; y < cy; ++y) {
    ReadRow(pattern, 0, y, static_cast<ULONG>(cx), row.data());
    WriteRow(r->pattern.so(), 0, y, static_cast<ULONG>(cx), row.data());
  }
  r->xlate = std::move(xlate);
  b.r_ = std::move(r);
  return b;
}

Brush Brush::Hatch(ULONG iHatch, ULONG foreground, ULONG background) {
  Brush b;
  if (iHatch >= HS_DDI_MAX) return b;
  auto r = NewBrush(BrushKind::Hatch);
  if (!r) return b;
  r->iHatch = iHatch;
  r->pattern = Bitmap::Create(8, 8, BMF_1BPP, true);
  if (!r->pattern) return b;
  for (LONG y = 0; y < 8; ++y)
    static_cast<BYTE*>(r->pattern.so()->pvScan0)[y * r->pattern.so()->lDelta] = kHatchRows[iHatch][static_cast<size_t>(y)];
  // Indexed by the pixel value of the monochrome pattern: 0 gives the background, 1 the
  // foreground.
  const ULONG t[2] = {background, foreground};
  r->xlate = Xlate::Table(t);
  if (!r->xlate) return b;
  // The record is handed over only when it is complete, so a failure above leaves b empty.
  b.r_ = std::move(r);
  return b;
}

Brush Brush::Dither(ULONG rgb) {
  Brush b;
  b.r_ = NewBrush(BrushKind::Dither);
  // The top byte is cleared because the realize call puts its dither flag there.
  if (b.r_) b.r_->rgb = rgb & 0x00FFFFFF;
  return b;
}

// The pointer leads into the record and is good only while this Brush owns it.
BRUSHOBJ* Brush::get() const { return r_ ? &r_->bo : nullptr; }

ULONG Brush::realizeCalls() const { return r_ ? r_->cRealize : 0; }

}  // namespace vx::eng
