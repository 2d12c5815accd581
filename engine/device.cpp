// The device layer: a display driver loaded through its DrvEnableDriver, the
// enable and disable sequences, and drawing calls sent to the hooked entry points.
#include <algorithm>
#include <new>

#include "objects.h"
#include <engine/path.h>

namespace vx::eng::detail {

void DeviceDeleter::operator()(DeviceRecord* r) const {
  if (r) r->magic = kDeadMagic;
  delete r;
}

}  // namespace vx::eng::detail

namespace vx::eng {

using namespace detail;

namespace {

// The most entries a driver's table may list (any beyond are ignored).
constexpr ULONG kMaxTableEntries = 4 * (INDEX_LAST + 1);

// The handle is the record's address. A surface belongs to this device when its hdev equals that
// value, and moving a Device keeps the record in place, so the handle stays valid.
HDEV Handle(DeviceRecord* r) { return reinterpret_cast<HDEV>(r); }

// Returns null for a missing record or an empty slot. i must not exceed INDEX_LAST, and F must be
// the entry's real signature, since the cast cannot check it.
template <typename F>
F Fn(const DeviceRecord* r, ULONG i) {
  return r ? reinterpret_cast<F>(r->fn[i]) : nullptr;
}

enum class Route { Engine, Driver, Fail };

// Where an operation on the surface goes: the driver when the surface belongs
// to this device and is hooked for it, the engine for an engine bitmap, nowhere
// for a device surface that is not hooked.
Route RouteFor(const DeviceRecord* dev, const SURFOBJ* pso, FLONG hook) {
  // Lets an operation without a source pass: a null surface neither refuses the call nor sends it
  // to the driver.
  if (!pso) return Route::Engine;
  const SurfaceRecord* rec = SurfaceFromObj(pso);
  if (rec && rec->so.hdev == Handle(const_cast<DeviceRecord*>(dev)) && (rec->flHooks & hook))
    return Route::Driver;
  // A bitmap surface can still be drawn by the engine when this operation is not hooked; any other
  // surface type has no pixels the engine could reach.
  return pso->iType == STYPE_BITMAP ? Route::Engine : Route::Fail;
}

// Gives a brush what it needs to realize itself if the driver asks for that during the call that
// follows. A null brush is left alone.
void Bind(const DeviceRecord* dev, BRUSHOBJ* pbo) {
  if (!pbo || !dev) return;
  BrushBinding b;
  b.pfnRealize = Fn<PFN_DrvRealizeBrush>(dev, INDEX_DrvRealizeBrush);
  b.pfnDither = Fn<PFN_DrvDitherColor>(dev, INDEX_DrvDitherColor);
  b.dhpdev = dev->dhpdev;
  // The target is the device's own surface, whichever surface is drawn on. The binding is thus the
  // same from call to call, and BindBrush keeps the realization.
  b.psoTarget = dev->pso;
  b.ahsurfPat = dev->ahsurfPat;
  BindBrush(pbo, b);
}

}  // namespace

Device::Device(DriverEnableFn enable, HANDLE hDriver) : r_(new (std::nothrow) DeviceRecord) {
  if (r_) {
    r_->enable = std::move(enable);
    r_->hDriver = hDriver;
  }
}

// A Device that was moved from has no record and nothing to shut down.
Device::~Device() {
  if (r_) Disable();
}

Device& Device::operator=(Device&& o) noexcept {
  if (this != &o) {
    // The driver must be shut down while the old record still exists; the move below destroys that
    // record.
    if (r_) Disable();
    r_ = std::move(o.r_);
  }
  return *this;
}

// Fills the function table from the driver's list. Entries with an unknown index are skipped, and
// the last entry wins when an index appears twice. Once it has succeeded, later calls do nothing.
bool Device::Load() {
  if (!r_) return false;
  if (r_->loaded) return true;
  if (!r_->enable) return false;
  DRVENABLEDATA ded{};
  if (!r_->enable(DDI_ENGINE_VERSION, sizeof(DRVENABLEDATA), &ded)) return false;
  if (ded.c && !ded.pdrvfn) return false;
  r_->fn.fill(nullptr);
  const ULONG c = ded.c < kMaxTableEntries ? ded.c : kMaxTableEntries;
  for (ULONG i = 0; i < c; ++i)
    if (ded.pdrvfn[i].iFunc <= INDEX_LAST) r_->fn[ded.pdrvfn[i].iFunc] = ded.pdrvfn[i].pfn;
  // Enable and Disable call these five without testing for null, so a driver that lacks one is
  // refused here.
  for (ULONG need : {INDEX_DrvEnablePDEV, INDEX_DrvCompletePDEV, INDEX_DrvDisablePDEV,
                     INDEX_DrvEnableSurface, INDEX_DrvDisableSurface}) {
    if (!r_->fn[need]) {
      // Leaves no entry behind from the refused driver. loaded is still false, so a later call
      // tries again.
      r_->fn.fill(nullptr);
      return false;
    }
  }
  r_->loaded = true;
  return true;
}

// Brings the driver up in a fixed order: create the PDEV, complete it, enable the surface, lock
// it. A locked surface is what counts as enabled, so a second call returns at once.
bool Device::Enable() {
  if (!r_) return false;
  if (r_->pso) return true;
  if (!Load()) return false;
  DeviceRecord& d = *r_;
  d.gdi = GDIINFO{};
  d.devinfo = DEVINFO{};
  // The driver fills these handles in; clearing them first keeps values from an earlier enable
  // out.
  d.ahsurfPat.fill(nullptr);
  d.dhpdev = Fn<PFN_DrvEnablePDEV>(&d, INDEX_DrvEnablePDEV)(
      nullptr, nullptr, HS_DDI_MAX, d.ahsurfPat.data(), sizeof(GDIINFO), reinterpret_cast<ULONG*>(&d.gdi),
      sizeof(DEVINFO), &d.devinfo, Handle(&d), nullptr, d.hDriver);
  if (!d.dhpdev) return false;
  // Set as soon as the PDEV exists, so that Disable releases it if a later step fails.
  d.pdevEnabled = true;
  Fn<PFN_DrvCompletePDEV>(&d, INDEX_DrvCompletePDEV)(d.dhpdev, Handle(&d));
  d.hsurf = Fn<PFN_DrvEnableSurface>(&d, INDEX_DrvEnableSurface)(d.dhpdev);
  if (d.hsurf) d.pso = EngLockSurface(d.hsurf);
  if (!d.pso) {
    // Undoes just the steps that were done: if the surface was made but not locked, it is disabled
    // and then the PDEV.
    Disable();
    return false;
  }
  if (d.pso->hdev == Handle(&d)) d.pso->dhpdev = d.dhpdev;  // associated with this device
  return true;
}

// Takes down in the reverse order of Enable. Each step tests its own state, so this also works
// after a partial enable or when called twice. The function table stays loaded for the next
// Enable.
void Device::Disable() {
  if (!r_) return;
  DeviceRecord& d = *r_;
  if (d.pso) {
    EngUnlockSurface(d.pso);  // before the driver deletes the surface
    d.pso = nullptr;
  }
  if (d.hsurf) {
    Fn<PFN_DrvDisableSurface>(&d, INDEX_DrvDisableSurface)(d.dhpdev);
    d.hsurf = nullptr;
  }
  if (d.pdevEnabled) {
    Fn<PFN_DrvDisablePDEV>(&d, INDEX_DrvDisablePDEV)(d.dhpdev);
    d.pdevEnabled = false;
  }
  d.dhpdev = nullptr;
  d.ahsurfPat.fill(nullptr);
  // A low end above the high end means that no entries are recorded.
  d.paletteLo = 256;  // the next enable starts from the default palette
  d.paletteHi = 0;
}

bool Device::enabled() const { return r_ && r_->pso; }

PFN Device::function(ULONG iFunc) const {
  // Unlike Fn, this checks the index, because it comes from the caller.
  return r_ && r_->loaded && iFunc <= INDEX_LAST ? r_->fn[iFunc] : nullptr;
}

HDEV Device::hdev() const { return Handle(r_.get()); }
DHPDEV Device::dhpdev() const { return r_ ? r_->dhpdev : nullptr; }
HSURF Device::hsurf() const { return r_ ? r_->hsurf : nullptr; }
SURFOBJ* Device::Surface() const { return r_ ? r_->pso : nullptr; }

// Gives 0 unless the locked surface is associated with this device, the same condition RouteFor
// uses before it trusts the hook flags.
FLONG Device::hooks() const {
  const SurfaceRecord* rec = r_ ? SurfaceFromObj(r_->pso) : nullptr;
  return rec && rec->so.hdev == hdev() ? rec->flHooks : 0;
}

// The record must exist here. The reference leads into it, and the next Enable overwrites the
// contents.
const GDIINFO& Device::gdiInfo() const { return r_->gdi; }
const DEVINFO& Device::devInfo() const { return r_->devinfo; }
const std::array<HSURF, HS_DDI_MAX>& Device::hatchSurfaces() const { return r_->ahsurfPat; }

// The target and the source are routed separately, and the driver gets the call if either needs
// it. A copy from the screen to a bitmap therefore reaches the driver just as one to the screen
// does.
BOOL Device::BitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                    RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
                    POINTL* pptlBrush, ROP4 rop4) {
  if (!r_ || !psoTrg) return FALSE;
  const Route rt = RouteFor(r_.get(), psoTrg, HOOK_BITBLT);
  const Route rs = RouteFor(r_.get(), psoSrc, HOOK_BITBLT);
  // One surface that neither side can handle refuses the whole call, even if the other could be
  // drawn.
  if (rt == Route::Fail || rs == Route::Fail) return FALSE;
  if (rt == Route::Driver || rs == Route::Driver) {
    auto pfn = Fn<PFN_DrvBitBlt>(r_.get(), INDEX_DrvBitBlt);
    if (!pfn) return FALSE;
    // Must come before the driver call, inside which the driver may ask for the realized brush.
    Bind(r_.get(), pbo);
    return pfn(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  }
  return EngBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}

BOOL Device::CopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                      POINTL* pptlSrc) {
  if (!r_ || !psoDest || !psoSrc) return FALSE;
  const Route rt = RouteFor(r_.get(), psoDest, HOOK_COPYBITS);
  const Route rs = RouteFor(r_.get(), psoSrc, HOOK_COPYBITS);
  if (rt == Route::Fail || rs == Route::Fail) return FALSE;
  if (rt == Route::Driver || rs == Route::Driver) {
    auto pfn = Fn<PFN_DrvCopyBits>(r_.get(), INDEX_DrvCopyBits);
    // A surface hooked for an entry point that the driver did not list makes the call fail; it
    // does not fall back to the engine.
    return pfn ? pfn(psoDest, psoSrc, pco, pxlo, prclDest, pptlSrc) : FALSE;
  }
  return EngCopyBits(psoDest, psoSrc, pco, pxlo, prclDest, pptlSrc);
}

BOOL Device::Paint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  if (!r_ || !pso) return FALSE;
  const Route rt = RouteFor(r_.get(), pso, HOOK_PAINT);
  if (rt == Route::Fail) return FALSE;
  if (rt == Route::Driver) {
    auto pfn = Fn<PFN_DrvPaint>(r_.get(), INDEX_DrvPaint);
    if (!pfn) return FALSE;
    Bind(r_.get(), pbo);
    return pfn(pso, pco, pbo, pptlBrushOrg, mix);
  }
  return EngPaint(pso, pco, pbo, pptlBrushOrg, mix);
}

BOOL Device::StrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo,
                        POINTL* pptlBrushOrg, LINEATTRS* pla, MIX mix) {
  if (!r_ || !pso) return FALSE;
  const Route rt = RouteFor(r_.get(), pso, HOOK_STROKEPATH);
  if (rt == Route::Fail) return FALSE;
  if (rt == Route::Driver) {
    using PFN_DrvStrokePath = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, void*, BRUSHOBJ*, POINTL*,
                                       LINEATTRS*, MIX);
    auto pfn = Fn<PFN_DrvStrokePath>(r_.get(), INDEX_DrvStrokePath);
    return pfn ? pfn(pso, ppo, pco, nullptr, pbo, pptlBrushOrg, pla, mix) : FALSE;
  }
  return EngStrokePath(pso, ppo, pco, nullptr, pbo, pptlBrushOrg, pla, mix);
}

BOOL Device::TextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                     RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                     MIX mix) {
  if (!r_ || !pso) return FALSE;
  const Route rt = RouteFor(r_.get(), pso, HOOK_TEXTOUT);
  if (rt == Route::Fail) return FALSE;
  if (rt == Route::Driver) {
    auto pfn = Fn<PFN_DrvTextOut>(r_.get(), INDEX_DrvTextOut);
    if (!pfn) return FALSE;
    // Both brushes are bound, since the driver may realize either one while drawing the text.
    Bind(r_.get(), pboFore);
    Bind(r_.get(), pboOpaque);
    return pfn(pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
  }
  return EngTextOut(pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
}

BOOL Device::SetPalette(const Palette& pal, FLONG fl, ULONG iStart, ULONG cColors) {
  return SetPalette(pal.palobj(), fl, iStart, cColors);
}

// Sends the colours to the driver and, if it accepts them, keeps a copy for RealizePalette and
// PaletteEntry.
BOOL Device::SetPalette(PALOBJ* ppalo, FLONG fl, ULONG iStart, ULONG cColors) {
  // Looked up before the enabled test, which works because Fn accepts a null record.
  auto pfn = Fn<PFN_DrvSetPalette>(r_.get(), INDEX_DrvSetPalette);
  if (!enabled() || !pfn || !ppalo) return FALSE;
  const BOOL ok = pfn(r_->dhpdev, ppalo, fl, iStart, cColors);
  DeviceRecord& d = *r_;
  // Compares with the room left instead of adding, so a huge count cannot wrap. With 256 entries,
  // iStart 250 and 10 colours exceed the 6 left: the driver has had the call, but nothing is
  // recorded.
  if (ok && cColors != 0 && iStart < d.palette.size() && cColors <= d.palette.size() - iStart) {
    const ULONG got = PALOBJ_cGetColors(ppalo, iStart, cColors, &d.palette[iStart]);
    if (got != 0) {
      // The record is one range that only grows: setting entries 0 to 9 and then 20 to 29 makes it
      // 0 up to 30, with those between included.
      d.paletteLo = std::min(d.paletteLo, iStart);
      d.paletteHi = std::max(d.paletteHi, iStart + got);
    }
  }
  return ok;
}

// Sends the recorded entries to the driver again. It calls the driver directly, so the recorded
// range does not change.
BOOL Device::RealizePalette() {
  auto pfn = Fn<PFN_DrvSetPalette>(r_.get(), INDEX_DrvSetPalette);
  if (!enabled() || !pfn) return FALSE;
  const DeviceRecord& d = *r_;
  // Nothing has been set since the enable, so there is nothing to send, and that counts as
  // success.
  if (d.paletteLo >= d.paletteHi) return TRUE;
  // Built from the whole stored palette, so the recorded range can be passed on as indexes without
  // shifting.
  Palette pal = Palette::Indexed(d.palette);
  if (!pal) return FALSE;
  return pfn(d.dhpdev, pal.palobj(), 0, d.paletteLo, d.paletteHi - d.paletteLo);
}

bool Device::PaletteEntry(ULONG i, ULONG* color) const {
  // Entries outside the recorded range give false and leave *color untouched.
  if (!r_ || i < r_->paletteLo || i >= r_->paletteHi) return false;
  *color = r_->palette[i];
  return true;
}

// Realizes a brush without drawing, through the same binding the drawing calls use, so a later
// draw on this device finds the realization in place. A solid brush has none and normally gives
// null.
PVOID Device::RealizeBrush(BRUSHOBJ* pbo) {
  if (!enabled() || !pbo) return nullptr;
  Bind(r_.get(), pbo);
  return BRUSHOBJ_pvGetRbrush(pbo);
}

ULONG Device::DitherColor(ULONG iMode, ULONG rgb, ULONG* pul) {
  auto pfn = Fn<PFN_DrvDitherColor>(r_.get(), INDEX_DrvDitherColor);
  if (!enabled() || !pfn || !pul) return 0;
  return pfn(r_->dhpdev, iMode, rgb, pul);
}

ULONG_PTR Device::SaveScreenBits(ULONG iMode, ULONG_PTR ident, RECTL* prcl) {
  auto pfn = Fn<PFN_DrvSaveScreenBits>(r_.get(), INDEX_DrvSaveScreenBits);
  // 0 also stands for a device that is not enabled or a driver without this entry, so the caller
  // cannot tell these from a 0 returned by the driver.
  if (!enabled() || !pfn) return 0;
  return pfn(r_->pso, iMode, ident, prcl);
}

ULONG Device::SetPointerShape(SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                              LONG x, LONG y, RECTL* prcl, FLONG fl) {
  auto pfn = Fn<PFN_DrvSetPointerShape>(r_.get(), INDEX_DrvSetPointerShape);
  if (!enabled() || !pfn) return 0;
  return pfn(r_->pso, psoMask, psoColor, pxlo, xHot, yHot, x, y, prcl, fl);
}

void Device::MovePointer(LONG x, LONG y, RECTL* prcl) {
  auto pfn = Fn<PFN_DrvMovePointer>(r_.get(), INDEX_DrvMovePointer);
  // The driver gets the locked device surface, so the call is dropped while the device is not
  // enabled.
  if (enabled() && pfn) pfn(r_->pso, x, y, prcl);
}

void Device::AssertMode(BOOL bEnable) {
  auto pfn = Fn<PFN_DrvAssertMode>(r_.get(), INDEX_DrvAssertMode);
  if (enabled() && pfn) pfn(r_->dhpdev, bEnable);
}

}  // namespace vx::eng
