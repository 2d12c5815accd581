// The device layer with a fake driver: enable and disable sequences, dispatch
// to hooked entry points, brush realization on first use.
#include <engine/engine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

using namespace vx::eng;

namespace {

// The fake driver's state; reached through hDriver, which it returns as dhpdev.
struct Fake {
  // Each entry point appends its name before it does anything else, so a test can compare the
  // exact order of driver calls and clear the log between phases.
  std::vector<std::string> calls;
  std::vector<ULONG> skip;  // entry points left out of the table
  FLONG hooks = HOOK_BITBLT | HOOK_COPYBITS;
  // pdevFails and surfaceFails make the matching enable call return null before it creates
  // anything; realizeFails lets RealizeBrush allocate its memory first and only then return FALSE.
  bool pdevFails = false, surfaceFails = false, realizeFails = false;
  HDEV hdev = nullptr;
  ULONG cPat = 0, cjCaps = 0, cjDevInfo = 0;
  HSURF hsurf = nullptr;
  std::array<HSURF, HS_DDI_MAX> hatch{};
  // Backing bits for the hatch surfaces: 8 rows of 4 bytes each, 32 bytes per hatch. They sit in
  // the Fake beside the handles because EnablePDEV hands their address to EngCreateBitmap.
  std::array<std::array<BYTE, 32>, HS_DDI_MAX> hatchBits{};
  // The last DrvRealizeBrush call.
  SURFOBJ* rbTarget = nullptr;
  // Kept as passed, without a copy; the tests look through rbPattern and rbXlate after the
  // realization has returned.
  SURFOBJ* rbPattern = nullptr;
  XLATEOBJ* rbXlate = nullptr;
  ULONG rbHatch = 0;
  std::vector<ULONG> palette;
  // Loader points pdrvfn at this vector's data, so the table has to be a member and not a local
  // that is gone when the loader returns.
  std::vector<DRVFN> table;
};

// The cast is valid only because EnablePDEV returns the Fake itself as the device handle, which
// the engine then hands to the other entry points and stores in the device surface.
Fake* Of(DHPDEV d) { return static_cast<Fake*>(d); }

// Records the sizes and the HDEV it was offered, builds the hatch surfaces and reports a 640 x
// 480, 8 bpp palette device. EnableSurface later needs the HDEV saved here to associate its
// surface.
DHPDEV EnablePDEV(DEVMODEW*, LPWSTR, ULONG cPat, HSURF* phsurf, ULONG cjCaps, ULONG* pdevcaps,
                  ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR, HANDLE hDriver) {
  Fake* f = static_cast<Fake*>(hDriver);
  f->calls.push_back("EnablePDEV");
  // Leaving before the hatch loop means a failed call owns no surfaces, which matters because the
  // failure test expects no DisablePDEV after it.
  if (f->pdevFails) return nullptr;
  f->cPat = cPat;
  f->cjCaps = cjCaps;
  f->cjDevInfo = cjDevInfo;
  f->hdev = hdev;
  for (ULONG i = 0; i < HS_DDI_MAX; ++i) {
    // Scan lines are 4 bytes apart while the pattern is 8 pixels wide, so row y goes to byte 4 * y
    // (row 3 to byte 12) and the other three bytes of the row stay zero.
    for (int y = 0; y < 8; ++y) f->hatchBits[i][static_cast<size_t>(4 * y)] = kHatchRows[i][static_cast<size_t>(y)];
    f->hatch[i] = reinterpret_cast<HSURF>(
        EngCreateBitmap(SIZEL{8, 8}, 4, BMF_1BPP, BMF_TOPDOWN, f->hatchBits[i].data()));
  }
  // phsurf has room for cPat handles, so the smaller of the two counts bounds the loop.
  for (ULONG i = 0; i < std::min<ULONG>(cPat, HS_DDI_MAX); ++i) phsurf[i] = f->hatch[i];
  GDIINFO gdi{};
  gdi.ulHorzRes = 640;
  gdi.ulVertRes = 480;
  gdi.cBitsPixel = 8;
  // Bounded by the caller's buffer size as well as by the structure's own.
  std::memcpy(pdevcaps, &gdi, std::min<size_t>(cjCaps, sizeof(gdi)));
  pdi->flGraphicsCaps = GCAPS_PALMANAGED;
  pdi->iDitherFormat = BMF_8BPP;
  return f;
}

// The HDEV given here has to be the one EnablePDEV was offered.
void CompletePDEV(DHPDEV d, HDEV hdev) {
  Of(d)->calls.push_back("CompletePDEV");
  EXPECT_EQ(hdev, Of(d)->hdev);
}

void DisablePDEV(DHPDEV d) {
  Of(d)->calls.push_back("DisablePDEV");
  // Exchanging each handle for null while deleting it leaves no stale handle behind, so the same
  // Fake can be enabled a second time.
  for (HSURF& h : Of(d)->hatch) EngDeleteSurface(std::exchange(h, nullptr));
}

// The surface carries the Fake as its dhpdev, which is how the drawing functions below find their
// state from a SURFOBJ alone. The association passes f->hooks, and those flags decide which
// drawing calls reach the driver.
HSURF EnableSurface(DHPDEV d) {
  Fake* f = Of(d);
  f->calls.push_back("EnableSurface");
  if (f->surfaceFails) return nullptr;
  f->hsurf = EngCreateDeviceSurface(f, SIZEL{640, 480}, BMF_8BPP);
  EXPECT_TRUE(EngAssociateSurface(f->hsurf, f->hdev, f->hooks));
  return f->hsurf;
}

void DisableSurface(DHPDEV d) {
  Of(d)->calls.push_back("DisableSurface");
  EngDeleteSurface(std::exchange(Of(d)->hsurf, nullptr));
}

// Saves its arguments for the tests, then allocates the realization through the engine and marks
// it with a value the test reads back from pvRbrush.
BOOL RealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ*, XLATEOBJ* pxlo, ULONG iHatch) {
  Fake* f = Of(psoTarget->dhpdev);
  f->calls.push_back("RealizeBrush");
  f->rbTarget = psoTarget;
  f->rbPattern = psoPattern;
  f->rbXlate = pxlo;
  f->rbHatch = iHatch;
  auto* p = static_cast<ULONG*>(BRUSHOBJ_pvAllocRbrush(pbo, 124));
  if (!p) return FALSE;
  *p = 0x52425255;
  // A refusal comes after the allocation on purpose of the test: pvRbrush must still end up null
  // although memory had been obtained for it.
  return !f->realizeFails;
}

// Fills an 8 x 8 cell of one byte per pixel: even columns get 7, odd columns the low byte of the
// colour. Rgb(9, 0, 0) therefore gives 7, 9, 7, 9 and so on, which the brush pixel test looks for.
ULONG DitherColor(DHPDEV d, ULONG, ULONG rgb, ULONG* pul) {
  Of(d)->calls.push_back("DitherColor");
  auto* px = reinterpret_cast<BYTE*>(pul);
  for (int i = 0; i < 64; ++i) px[i] = static_cast<BYTE>((i & 1) ? (rgb & 0xFF) : 7);  // 8 bpp rows
  return DCR_DRIVER;
}

BOOL BitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*, POINTL*,
            BRUSHOBJ* pbo, POINTL*, ROP4) {
  // Either operand may be the device surface, and only that one has the Fake in dhpdev; with a
  // bitmap as target the state comes from the source.
  Fake* f = Of(psoTrg->iType == STYPE_DEVICE ? psoTrg->dhpdev : psoSrc->dhpdev);
  f->calls.push_back("BitBlt");
  // Asks for the realization only for a non-solid brush that has none yet. This request leads back
  // into RealizeBrush above, so the log shows BitBlt before RealizeBrush.
  if (pbo && pbo->iSolidColor == 0xFFFFFFFF && !pbo->pvRbrush) BRUSHOBJ_pvGetRbrush(pbo);
  return TRUE;
}

BOOL CopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*) {
  Of(psoDest->iType == STYPE_DEVICE ? psoDest->dhpdev : psoSrc->dhpdev)->calls.push_back("CopyBits");
  return TRUE;
}

BOOL Paint(SURFOBJ* pso, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX) {
  Of(pso->dhpdev)->calls.push_back("Paint");
  return TRUE;
}

// The result is TRUE only if the engine delivered as many colours as were asked for, so a short
// answer shows up as a failed SetPalette.
BOOL SetPalette(DHPDEV d, PALOBJ* ppalo, FLONG, ULONG iStart, ULONG cColors) {
  Fake* f = Of(d);
  f->calls.push_back("SetPalette");
  f->palette.assign(cColors, 0);
  return PALOBJ_cGetColors(ppalo, iStart, cColors, f->palette.data()) == cColors;
}

// Erases the signature of an entry point so that functions of different types fit one table; the
// index is then the sole record of which signature to call it with.
template <typename F>
DRVFN Entry(ULONG i, F f) {
  return DRVFN{i, reinterpret_cast<PFN>(f)};
}

// The returned function captures the Fake by reference, so the Fake must outlive the Device that
// holds it. The tests declare the Fake first, which makes it the last to be destroyed.
DriverEnableFn Loader(Fake& f) {
  return [&f](ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) -> BOOL {
    f.calls.push_back("EnableDriver");
    EXPECT_EQ(iEngineVersion, DDI_ENGINE_VERSION);
    EXPECT_EQ(cj, sizeof(DRVENABLEDATA));
    // The loader can run more than once for one Fake, and without clearing it first the table
    // would gather duplicate entries.
    f.table.clear();
    const DRVFN all[] = {
        Entry(INDEX_DrvEnablePDEV, &EnablePDEV),     Entry(INDEX_DrvCompletePDEV, &CompletePDEV),
        Entry(INDEX_DrvDisablePDEV, &DisablePDEV),   Entry(INDEX_DrvEnableSurface, &EnableSurface),
        Entry(INDEX_DrvDisableSurface, &DisableSurface), Entry(INDEX_DrvRealizeBrush, &RealizeBrush),
        Entry(INDEX_DrvDitherColor, &DitherColor),   Entry(INDEX_DrvBitBlt, &BitBlt),
        Entry(INDEX_DrvCopyBits, &CopyBits),         Entry(INDEX_DrvPaint, &Paint),
        Entry(INDEX_DrvSetPalette, &SetPalette),     Entry(999, &Paint),  // unknown index: ignored
    };
    // Leaving out the skipped indices gives a driver that lacks an entry point, without a second
    // table.
    for (const DRVFN& e : all)
      if (std::find(f.skip.begin(), f.skip.end(), e.iFunc) == f.skip.end()) f.table.push_back(e);
    pded->iDriverVersion = DDI_DRIVER_VERSION;
    pded->c = static_cast<ULONG>(f.table.size());
    pded->pdrvfn = f.table.data();
    return TRUE;
  };
}

using Calls = std::vector<std::string>;

TEST(Device, EnableAndDisableSequence) {
  Fake f;
  {
    // The inner scope ends the Device's life before the last check, so that the destructor's calls
    // are in the log by then.
    Device dev(Loader(f), &f);
    ASSERT_TRUE(dev.Enable());
    EXPECT_EQ(f.calls, (Calls{"EnableDriver", "EnablePDEV", "CompletePDEV", "EnableSurface"}));
    EXPECT_EQ(f.cPat, 6u);
    EXPECT_EQ(f.cjCaps, sizeof(GDIINFO));
    EXPECT_EQ(f.cjDevInfo, sizeof(DEVINFO));
    EXPECT_EQ(f.hdev, dev.hdev());
    EXPECT_EQ(dev.dhpdev(), &f);
    EXPECT_EQ(dev.gdiInfo().ulHorzRes, 640u);
    EXPECT_EQ(dev.devInfo().iDitherFormat, BMF_8BPP);
    EXPECT_EQ(dev.hatchSurfaces(), f.hatch);
    ASSERT_NE(dev.Surface(), nullptr);
    EXPECT_EQ(dev.Surface()->iType, STYPE_DEVICE);
    EXPECT_EQ(dev.Surface()->dhpdev, &f);
    EXPECT_EQ(dev.Surface()->hdev, dev.hdev());
    EXPECT_EQ(dev.hooks(), f.hooks);
    // The fake table has no entry for this index, so the lookup yields null.
    EXPECT_EQ(dev.function(INDEX_DrvSaveScreenBits), nullptr);
    f.calls.clear();
    dev.Disable();
    // The surface goes before the PDEV, the reverse of the order in which they were enabled.
    EXPECT_EQ(f.calls, (Calls{"DisableSurface", "DisablePDEV"}));
    EXPECT_FALSE(dev.enabled());
    // Enabled again, then left to the destructor.
    ASSERT_TRUE(dev.Enable());
    f.calls.clear();
  }
  EXPECT_EQ(f.calls, (Calls{"DisableSurface", "DisablePDEV"}));
}

// Each row names the step that fails and the full call log expected. Only steps that succeeded are
// undone: when the surface fails, DisablePDEV follows but DisableSurface does not.
TEST(Device, EnableFailuresLeaveNothingEnabled) {
  struct Case {
    const char* what;
    void (*setup)(Fake&);
    Calls calls;
  };
  const Case cases[] = {
      {"no DrvEnablePDEV in the table", [](Fake& f) { f.skip = {INDEX_DrvEnablePDEV}; }, {"EnableDriver"}},
      {"DrvEnablePDEV fails", [](Fake& f) { f.pdevFails = true; }, {"EnableDriver", "EnablePDEV"}},
      {"DrvEnableSurface fails", [](Fake& f) { f.surfaceFails = true; },
       {"EnableDriver", "EnablePDEV", "CompletePDEV", "EnableSurface", "DisablePDEV"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake f;
    c.setup(f);
    Device dev(Loader(f), &f);
    EXPECT_FALSE(dev.Enable());
    EXPECT_FALSE(dev.enabled());
    EXPECT_EQ(dev.Surface(), nullptr);
    EXPECT_EQ(f.calls, c.calls);
  }
  // Three loaders that never yield a usable table: one refuses, one claims 3 entries behind a null
  // pointer, and one is an empty function object.
  Device refused([](ULONG, ULONG, DRVENABLEDATA*) -> BOOL { return FALSE; }, nullptr);
  EXPECT_FALSE(refused.Enable());
  Device noTable([](ULONG, ULONG, DRVENABLEDATA* p) -> BOOL { p->c = 3; p->pdrvfn = nullptr; return TRUE; }, nullptr);
  EXPECT_FALSE(noTable.Enable());
  Device empty(nullptr, nullptr);
  EXPECT_FALSE(empty.Enable());
}

TEST(Device, DrawingCallsGoToHookedEntryPoints) {
  Fake f;  // hooks BitBlt and CopyBits, not Paint
  Device dev(Loader(f), &f);
  ASSERT_TRUE(dev.Enable());
  f.calls.clear();
  SURFOBJ* screen = dev.Surface();
  Bitmap bmp = Bitmap::Create(8, 8, BMF_8BPP);
  RECTL r{0, 0, 4, 4};
  POINTL p{0, 0};
  Brush solid = Brush::Solid(3);

  EXPECT_TRUE(dev.BitBlt(screen, bmp.so(), nullptr, nullptr, nullptr, &r, &p, nullptr, nullptr, nullptr, 0xCCCC));
  // The target is a plain bitmap here; the device surface as source is enough to send the call to
  // the driver.
  EXPECT_TRUE(dev.CopyBits(bmp.so(), screen, nullptr, nullptr, &r, &p));  // device source
  EXPECT_FALSE(dev.Paint(screen, nullptr, solid.get(), nullptr, R2_COPYPEN));  // not hooked
  EXPECT_EQ(f.calls, (Calls{"BitBlt", "CopyBits"}));

  // Between engine bitmaps the engine renders itself.
  f.calls.clear();
  Bitmap src = Bitmap::Create(8, 8, BMF_8BPP);
  src.set(1, 1, 0x42);
  EXPECT_TRUE(dev.CopyBits(bmp.so(), src.so(), nullptr, nullptr, &r, &p));
  EXPECT_EQ(bmp.get(1, 1), 0x42u);
  Clip all = Clip::Trivial();
  // The mix holds one operation in each of its two low bytes, foreground and background, and both
  // are set to the same copy of the pen.
  EXPECT_TRUE(dev.Paint(bmp.so(), all.get(), solid.get(), nullptr, R2_COPYPEN | (R2_COPYPEN << 8)));
  EXPECT_EQ(bmp.get(3, 3), 3u);
  EXPECT_TRUE(f.calls.empty());

  // Entry points the driver does not export fail.
  EXPECT_EQ(dev.SaveScreenBits(SS_SAVE, 0, &r), 0u);
  EXPECT_EQ(dev.SetPointerShape(nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, SPS_CHANGE), 0u);
  dev.MovePointer(1, 1, nullptr);
  EXPECT_TRUE(f.calls.empty());

  const ULONG colors[] = {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9)};
  Palette pal = Palette::Indexed(colors);
  // Start 1 and count 2 skip the first entry, so the driver sees the second and third colours
  // only.
  EXPECT_TRUE(dev.SetPalette(pal, 0, 1, 2));
  EXPECT_EQ(f.palette, (std::vector<ULONG>{Rgb(4, 5, 6), Rgb(7, 8, 9)}));
}

// With no hook flags the entry points are still exported, yet neither a device target nor a device
// source gets through to them, and the engine does not draw in their place.
TEST(Device, UnhookedDeviceSurfaceFailsEveryDrawingCall) {
  Fake f;
  f.hooks = 0;
  Device dev(Loader(f), &f);
  ASSERT_TRUE(dev.Enable());
  f.calls.clear();
  Bitmap bmp = Bitmap::Create(8, 8, BMF_8BPP);
  RECTL r{0, 0, 4, 4};
  POINTL p{0, 0};
  EXPECT_FALSE(dev.BitBlt(dev.Surface(), bmp.so(), nullptr, nullptr, nullptr, &r, &p, nullptr, nullptr, nullptr, 0xCCCC));
  EXPECT_FALSE(dev.CopyBits(bmp.so(), dev.Surface(), nullptr, nullptr, &r, &p));
  EXPECT_TRUE(f.calls.empty());
}

TEST(Device, BrushesAreRealizedOnFirstUseOnly) {
  Fake f;
  f.hooks = HOOK_BITBLT | HOOK_PAINT;
  Device dev(Loader(f), &f);
  ASSERT_TRUE(dev.Enable());
  RECTL r{0, 0, 4, 4};

  Bitmap pat = Bitmap::Create(8, 8, BMF_4BPP);
  pat.set(2, 0, 5);
  Brush pattern = Brush::Pattern(pat, Xlate::Between(BMF_4BPP, nullptr, BMF_8BPP, nullptr));
  // Three blits with one brush: the first makes the fake ask for a realization, and the other two
  // find pvRbrush already set.
  for (int i = 0; i < 3; ++i)
    dev.BitBlt(dev.Surface(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, pattern.get(), nullptr, 0xF0F0);
  EXPECT_EQ(pattern.realizeCalls(), 1u);
  ASSERT_NE(pattern.get()->pvRbrush, nullptr);
  EXPECT_EQ(*static_cast<ULONG*>(pattern.get()->pvRbrush), 0x52425255u);
  // Asking the device directly returns the stored pointer and leaves the count at 1.
  EXPECT_EQ(dev.RealizeBrush(pattern.get()), pattern.get()->pvRbrush);
  EXPECT_EQ(pattern.realizeCalls(), 1u);
  EXPECT_EQ(f.rbTarget, dev.Surface());
  ASSERT_NE(f.rbPattern, nullptr);
  EXPECT_EQ(f.rbPattern->iBitmapFormat, BMF_4BPP);
  EXPECT_EQ(vx::eng::detail::GetPixel(f.rbPattern, 2, 0), 5u);  // a copy of the pattern
  EXPECT_EQ(f.rbHatch, HS_DDI_MAX);
  ASSERT_NE(f.rbXlate, nullptr);  // the brush's own translation
  // A 4 bpp source has 16 possible values, hence 16 entries.
  EXPECT_EQ(f.rbXlate->cEntries, 16u);

  // A hatch: the device's own hatch surface and { background, foreground }.
  Brush hatch = Brush::Hatch(HS_FDIAGONAL, 9, 4);
  ASSERT_NE(dev.RealizeBrush(hatch.get()), nullptr);
  EXPECT_EQ(f.rbHatch, HS_FDIAGONAL);
  EXPECT_EQ(f.rbPattern->hsurf, f.hatch[HS_FDIAGONAL]);
  ASSERT_NE(f.rbXlate, nullptr);
  ASSERT_EQ(f.rbXlate->cEntries, 2u);
  // Entry 0 is for 0 bits and holds the background 4; entry 1 is for the lines and holds the
  // foreground 9.
  EXPECT_EQ(f.rbXlate->pulXlate[0], 4u);
  EXPECT_EQ(f.rbXlate->pulXlate[1], 9u);

  // A dither: the RGB value in iHatch, no pattern.
  Brush dither = Brush::Dither(Rgb(10, 20, 30));
  ASSERT_NE(dev.RealizeBrush(dither.get()), nullptr);
  EXPECT_EQ(f.rbHatch, RB_DITHERCOLOR | Rgb(10, 20, 30));
  EXPECT_EQ(f.rbPattern, nullptr);

  // A refused realization gives NULL and is not asked again; solid brushes are not realized.
  f.realizeFails = true;
  Brush refused = Brush::Hatch(HS_CROSS, 1, 2);
  EXPECT_EQ(dev.RealizeBrush(refused.get()), nullptr);
  EXPECT_EQ(refused.get()->pvRbrush, nullptr);
  // The second request must be answered from the remembered refusal, which the count of 1
  // confirms.
  EXPECT_EQ(dev.RealizeBrush(refused.get()), nullptr);
  EXPECT_EQ(refused.realizeCalls(), 1u);
  Brush solid = Brush::Solid(7);
  EXPECT_EQ(dev.RealizeBrush(solid.get()), nullptr);
  EXPECT_EQ(solid.realizeCalls(), 0u);

  // Outside a device the engine neither realizes nor allocates.
  Brush loose = Brush::Hatch(HS_CROSS, 1, 2);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(loose.get()), nullptr);
  BRUSHOBJ raw{0xFFFFFFFF, nullptr, 0};
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(&raw), nullptr);
  EXPECT_EQ(BRUSHOBJ_pvAllocRbrush(&raw, 16), nullptr);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(nullptr), nullptr);
}

TEST(Device, BrushPixelsForTheEngine) {
  using vx::eng::detail::BrushForTarget;
  using vx::eng::detail::BrushPixels;
  Bitmap target = Bitmap::Create(8, 8, BMF_8BPP);
  BrushPixels bp;

  BRUSHOBJ raw{12, nullptr, 0};
  ASSERT_TRUE(BrushForTarget(&raw, target.so(), &bp));
  EXPECT_TRUE(bp.solid);
  EXPECT_EQ(bp.color, 12u);
  // This value marks a brush as not solid, and a bare BRUSHOBJ has no pattern, hatch or dither
  // behind it to supply pixels.
  raw.iSolidColor = 0xFFFFFFFF;
  EXPECT_FALSE(BrushForTarget(&raw, target.so(), &bp));

  // Hatch: 1 bits (the lines) take the foreground.
  Brush hatch = Brush::Hatch(HS_HORIZONTAL, 200, 100);
  ASSERT_TRUE(BrushForTarget(hatch.get(), target.so(), &bp));
  EXPECT_FALSE(bp.solid);
  ASSERT_EQ(bp.cx * bp.cy, 64u);
  // Pixels are stored row by row, 8 to a row. Row 3 holds the horizontal line, so index 29 is
  // foreground and index 21, in row 2, is background.
  EXPECT_EQ(bp.px[3 * 8 + 5], 200u);
  EXPECT_EQ(bp.px[2 * 8 + 5], 100u);

  // Pattern: any size, translated into the target's values.
  Bitmap pat = Bitmap::Create(3, 2, BMF_1BPP);
  pat.set(1, 1, 1);
  Brush pattern = Brush::Pattern(pat, Xlate::Mono(30, 40));
  ASSERT_TRUE(BrushForTarget(pattern.get(), target.so(), &bp));
  EXPECT_EQ(bp.cx, 3u);
  EXPECT_EQ(bp.cy, 2u);
  // The one set pixel, (1, 1), lies at index 1 * 3 + 1 = 4 in a row of 3 and becomes 40; the clear
  // pixels become 30.
  EXPECT_EQ(bp.px, (std::vector<ULONG>{30, 30, 30, 30, 40, 30}));

  // Dither: the device's dither once the brush was used there, else none.
  Brush dither = Brush::Dither(Rgb(9, 0, 0));
  EXPECT_FALSE(BrushForTarget(dither.get(), target.so(), &bp));
  Fake f;
  Device dev(Loader(f), &f);
  ASSERT_TRUE(dev.Enable());
  // Once the device has realized the brush, the same call that failed above succeeds, even though
  // the target is an ordinary bitmap.
  dev.RealizeBrush(dither.get());
  ASSERT_TRUE(BrushForTarget(dither.get(), target.so(), &bp));
  EXPECT_EQ(bp.px[0], 7u);
  EXPECT_EQ(bp.px[1], 9u);
  EXPECT_FALSE(BrushForTarget(nullptr, target.so(), &bp));
}

}  // namespace
