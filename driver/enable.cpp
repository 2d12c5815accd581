// Driver entry, the device and its surfaces, the per-connection buffers.
#include "entries.h"
#include "frame.h"

#include <vxblit/savescreen.h>
#include <vxcache/cache.h>
#include <vxcolour/palette.h>
#include <vxinst/gate.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>
#include <vxpointer/pointer.h>
#include <vxtx/transmit.h>

#include <algorithm>
#include <cstring>

namespace {

// The table holds functions of many signatures behind one pointer type; the engine casts each back
// according to its index.
template <typename F>
PFN Fn(F f) {
  return reinterpret_cast<PFN>(f);
}

// The function table, in the order the engine receives it.
const DRVFN kDrvFn[VX_DRVFN_COUNT] = {
    {INDEX_DrvEnablePDEV, Fn(DrvEnablePDEV)},
    {INDEX_DrvCompletePDEV, Fn(DrvCompletePDEV)},
    {INDEX_DrvDisablePDEV, Fn(DrvDisablePDEV)},
    {INDEX_DrvEnableSurface, Fn(DrvEnableSurface)},
    {INDEX_DrvDisableSurface, Fn(DrvDisableSurface)},
    {INDEX_DrvRealizeBrush, Fn(DrvRealizeBrush)},
    {INDEX_DrvBitBlt, Fn(DrvBitBlt)},
    {INDEX_DrvTextOut, Fn(DrvTextOut)},
    {INDEX_DrvSetPointerShape, Fn(DrvSetPointerShape)},
    {INDEX_DrvMovePointer, Fn(DrvMovePointer)},
    {INDEX_DrvStrokePath, Fn(DrvStrokePath)},
    {INDEX_DrvCopyBits, Fn(DrvCopyBits)},
    {INDEX_DrvDitherColor, Fn(DrvDitherColor)},
    {INDEX_DrvAssertMode, Fn(DrvAssertMode)},
    {INDEX_DrvSetPalette, Fn(DrvSetPalette)},
    {INDEX_DrvSaveScreenBits, Fn(DrvSaveScreenBits)},
    {INDEX_DrvGetModes, Fn(DrvGetModes)},
    {INDEX_DrvPaint, Fn(DrvPaint)},
};

// Indexed by whether the mode has 256 colours: entry 0 is the 16-colour format, entry 1 the
// 256-colour one.
constexpr ULONG kPvbFormat[2] = {BMF_4BPP, BMF_8BPP};

LOGFONTW Font(const char16_t* face, LONG height, LONG width, LONG weight, BYTE clip, BYTE quality,
              BYTE pitch) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfWeight = weight;
  lf.lfClipPrecision = clip;
  lf.lfQuality = quality;
  lf.lfPitchAndFamily = pitch;
  // Stops one short of LF_FACESIZE. The structure starts zeroed, so the name is always terminated,
  // even when it is cut.
  for (ULONG i = 0; face[i] && i + 1 < LF_FACESIZE; ++i) lf.lfFaceName[i] = face[i];
  return lf;
}

// Builds the starting table for one colour depth. The 640x480 size is a placeholder that
// negotiation overwrites, and the 96 dots per inch stay unless the registry supplies a value.
GDIINFO Caps(bool is256) {
  GDIINFO g{};
  g.ulVersion = 0x1000;
  g.ulTechnology = 1;
  g.ulHorzSize = is256 ? 320 : 240;
  g.ulVertSize = is256 ? 240 : 180;
  g.ulHorzRes = 640;
  g.ulVertRes = 480;
  g.cBitsPixel = is256 ? 8 : 4;
  g.cPlanes = 1;
  g.ulNumColors = is256 ? 20 : 16;
  g.flRaster = 0;
  g.ulLogPixelsX = g.ulLogPixelsY = 96;
  g.flTextCaps = 0x2000;
  g.ulDACRed = g.ulDACGreen = g.ulDACBlue = 6;
  g.ulAspectX = 36;
  g.ulAspectY = 36;
  g.ulAspectXY = 51;
  g.xStyleStep = 1;
  g.yStyleStep = 1;
  g.denStyleStep = 3;
  g.ulNumPalReg = is256 ? 256 : 0;
  g.ciDevice.Red = {6700, 3300, 0};
  g.ciDevice.Green = {2100, 7100, 0};
  g.ciDevice.Blue = {1400, 800, 0};
  if (!is256) {
    g.ciDevice.Cyan = {1750, 3950, 0};
    g.ciDevice.Magenta = {4050, 2050, 0};
    g.ciDevice.Yellow = {4400, 5200, 0};
  }
  g.ciDevice.AlignmentWhite = {3127, 3290, 0};
  g.ciDevice.RedGamma = g.ciDevice.GreenGamma = g.ciDevice.BlueGamma = 20000;
  g.ulDevicePelsDPI = is256 ? 0 : 68;
  g.ulPrimaryOrder = 4;
  g.ulHTPatternSize = 3;
  g.ulHTOutputFormat = is256 ? 4 : 3;
  g.flHTFlags = 4;
  g.ulVRefresh = 0;
  g.ulDesktopHorzRes = 640;
  g.ulDesktopVertRes = 480;
  g.ulBltAlignment = 8;
  return g;
}

DEVINFO DevInfo(bool is256) {
  DEVINFO d{};
  d.flGraphicsCaps = is256 ? 0x281D61 : 0x201D61;
  d.lfDefaultFont = Font(u"System", 16, 7, 700, 0, 0, 2);
  d.lfAnsiVarFont = Font(u"MS Sans Serif", 12, 9, 400, 2, 2, 2);
  d.lfAnsiFixFont = Font(u"Courier", 12, 9, 400, 2, 2, 1);
  d.cFonts = 0;
  d.iDitherFormat = is256 ? BMF_8BPP : BMF_4BPP;
  d.cxDither = 8;
  d.cyDither = 8;
  // No palette exists yet; DrvEnablePDEV supplies the handle and ReleasePaletteState clears it
  // again.
  d.hpalDefault = nullptr;
  return d;
}

PDEV* Pdev(DHPDEV dhpdev) { return static_cast<PDEV*>(dhpdev); }

// Also works on a partly filled array: the PDEV is allocated zeroed, so patterns not yet created
// are null and skipped.
void DeleteHatches(PDEV* ppdev) {
  for (HSURF& h : ppdev->ahsurfPat) {
    if (h) EngDeleteSurface(h);
    h = nullptr;
  }
}

// The colour depth must still be the one the device was enabled with, because it decides how the
// palette is released. That holds since only a first connection, made while no device exists,
// selects a depth.
void ReleasePaletteState(VXINSTANCE* pvx, PDEV* ppdev) {
  if (pvx->vColorCaps == Color_Cap_256) {
    bDisablePalette(pvx, ppdev);
  } else {
    if (ppdev->hpalDefault) EngDeletePalette(ppdev->hpalDefault);
    ppdev->hpalDefault = nullptr;
  }
  // The table belongs to the FRAMESTATE and outlives the device, so it must not keep a handle to a
  // deleted palette.
  if (pvx->pdevinfo) pvx->pdevinfo->hpalDefault = nullptr;
}

// Takes the pointer by reference and clears it, so calling it twice for the same field is
// harmless.
void FreeBuffer(VXINSTANCE* pvx, PBYTE& p) {
  if (p) VXFreeMem(pvx, p);
  p = nullptr;
}

}  // namespace

const ULONG kDefaultPalette16[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080,
    0xC0C0C0, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};

// Each pattern takes 32 bytes: eight rows at the 4-byte stride DrvEnablePDEV passes to
// EngCreateBitmap. Only the first byte of a row carries its eight pixels; the other three are
// padding.
const BYTE kHatchTable[VX_HATCH_COUNT][32] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0, 0,
     0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0, 0},
    {0x80, 0, 0, 0, 0x40, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0, 0,
     0x08, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0},
    {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x04, 0, 0, 0, 0x08, 0, 0, 0,
     0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x40, 0, 0, 0, 0x80, 0, 0, 0},
    {0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0, 0, 0xFF, 0, 0, 0,
     0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0, 0},
    {0x81, 0, 0, 0, 0x42, 0, 0, 0, 0x24, 0, 0, 0, 0x18, 0, 0, 0,
     0x18, 0, 0, 0, 0x24, 0, 0, 0, 0x42, 0, 0, 0, 0x81, 0, 0, 0},
};

// Must run before the first connection and the device: SelectColour hands out pointers into these
// tables, and the hatch bitmaps are made from abHatch.
void FrameInitTables(FRAMESTATE* pf) {
  pf->gdiinfo16 = Caps(false);
  pf->gdiinfo256 = Caps(true);
  pf->devinfo16 = DevInfo(false);
  pf->devinfo256 = DevInfo(true);
  memcpy(pf->abHatch, kHatchTable, sizeof kHatchTable);
}

// Rows are padded to four bytes. For a width of 801, 256 colours give 804 bytes; with 16 colours
// the width is rounded up to 808 pixels, two to a byte, which gives 404.
LONG PvbScanLength(ULONG vColorCaps, ULONG cx) {
  if (vColorCaps == Color_Cap_256) return static_cast<LONG>((cx + 3) & ~3u);
  return static_cast<LONG>(((cx + 7) & ~7u) / 2);
}

// ---------------------------------------------------------------------------
// DrvEnableDriver / DrvDisableDriver

BOOL DrvEnableDriver(VXINSTANCE* pvx, ULONG /*iEngineVersion*/, ULONG cj, DRVENABLEDATA* pded) {
  VXTrace(pvx, TT_API, "DrvEnableDriver");
  if (pded != nullptr) {
    // cj tells how much of the structure the caller has. The cases fall through from the last
    // field to the first, so a size of 8 fills in the count and the version but not the table
    // pointer, and any larger size than three fields fills all of them.
    switch (cj / 4) {
      default:
      case 3:
        pded->pdrvfn = const_cast<DRVFN*>(kDrvFn);
        [[fallthrough]];
      case 2:
        pded->c = VX_DRVFN_COUNT;
        [[fallthrough]];
      case 1:
        pded->iDriverVersion = VX_DRIVER_VERSION;
        [[fallthrough]];
      case 0:
        break;
    }
  }
  pvx->vfDynamicAlloc = FALSE;
  pvx->vpdsurf = nullptr;
  pvx->ppdev = nullptr;
  return TRUE;
}

void DrvDisableDriver(VXINSTANCE* pvx) { VXTrace(pvx, TT_API, "DrvDisableDriver"); }

// ---------------------------------------------------------------------------
// The device

DHPDEV DrvEnablePDEV(DEVMODEW* /*pdm*/, LPWSTR /*pwszLogAddress*/, ULONG cPat,
                     HSURF* phsurfPatterns, ULONG cjCaps, ULONG* pdevcaps, ULONG /*cjDevInfo*/,
                     DEVINFO* pdi, HDEV /*hdev*/, LPWSTR /*pwszDeviceName*/, HANDLE hDriver) {
  auto* pvx = static_cast<VXINSTANCE*>(hDriver);
  if (pvx == nullptr) return nullptr;
  VXTrace(pvx, TT_API, "DrvEnablePDEV");
  FRAMESTATE* pf = pvx->pFrame;
  // One device per instance: a second call is refused until DrvDisablePDEV has run.
  if (pf->fDeviceExists) return nullptr;

  auto* ppdev = static_cast<PDEV*>(LocalAlloc(pvx->pPlatform, LPTR, sizeof(PDEV)));
  if (ppdev == nullptr) {
    VXTrace(pvx, TT_ERROR, "DrvEnablePDEV failed PDEV allocation");
    return nullptr;
  }
  memcpy(ppdev->ident, "VPDV", 4);
  SYSTEM_INFO si{};
  GetSystemInfo(pvx->pPlatform, &si);
  ppdev->fIs386 = si.dwProcessorType == PROCESSOR_INTEL_386;
  ppdev->hDriver = hDriver;
  ppdev->pvx = pvx;
  // The size comes from the negotiated mode, so a client must have connected first; pgdiinfo is
  // set by SelectColour during that negotiation.
  ppdev->cxScreen = pvx->pgdiinfo->ulHorzRes;
  ppdev->cyScreen = pvx->pgdiinfo->ulVertRes;
  // The pointer starts in the middle of the screen, at 512, 384 for 1024x768, and hidden.
  ppdev->xPointer = static_cast<SHORT>((ppdev->cxScreen & 0xFFFF) / 2);
  ppdev->yPointer = static_cast<SHORT>((ppdev->cyScreen & 0xFFFF) / 2);
  ppdev->flPointer = POINTER_HIDDEN;

  for (ULONG i = 0; i < VX_HATCH_COUNT; ++i) {
    // The engine works on the given bits in place rather than on a copy, so abHatch has to stay
    // put for as long as these bitmaps exist.
    HBITMAP h = EngCreateBitmap(SIZEL{8, 8}, 4, BMF_1BPP, BMF_TOPDOWN, pf->abHatch[i]);
    if (h == nullptr) {
      VXTrace(pvx, TT_ERROR, "DrvEnablePDEV failed hatch surface creation");
      DeleteHatches(ppdev);
      LocalFree(pvx->pPlatform, ppdev);
      return nullptr;
    }
    ppdev->ahsurfPat[i] = reinterpret_cast<HSURF>(h);
  }

  if (pvx->vColorCaps == Color_Cap_256) {
    if (!bInitPaletteInfo(pvx, ppdev, pvx->pdevinfo)) {
      VXTrace(pvx, TT_ERROR, "DrvEnablePDEV failed bInitPaletteInfo");
      DeleteHatches(ppdev);
      LocalFree(pvx->pPlatform, ppdev);
      return nullptr;
    }
  } else {
    ULONG colours[16];
    // EngCreatePalette takes a pointer to writable colours, so the constant table is copied first.
    memcpy(colours, kDefaultPalette16, sizeof colours);
    HPALETTE hpal = EngCreatePalette(PAL_INDEXED, 16, colours, 0, 0, 0);
    if (hpal == nullptr) {
      VXTrace(pvx, TT_ERROR, "DrvEnablePDEV failed EngCreatePalette");
      DeleteHatches(ppdev);
      LocalFree(pvx->pPlatform, ppdev);
      return nullptr;
    }
    ppdev->hpalDefault = hpal;
    pvx->pdevinfo->hpalDefault = hpal;
  }

  // Set after the last step that can fail, so a failed call leaves the instance ready for another
  // try. From here on, new connections have to fit the existing mode.
  pf->fDeviceExists = TRUE;
  if (phsurfPatterns) {
    // Limited to the smaller of what the caller has room for and what exists.
    std::copy_n(ppdev->ahsurfPat, std::min<ULONG>(cPat, VX_HATCH_COUNT), phsurfPatterns);
  }
  if (pdevcaps) memcpy(pdevcaps, pvx->pgdiinfo, std::min<ULONG>(cjCaps, sizeof(GDIINFO)));
  if (pdi) memcpy(pdi, pvx->pdevinfo, sizeof(DEVINFO));

  // Running out of memory here doesn't fail the device. The save area is marked busy instead, and
  // there is no block behind it.
  ppdev->pSaveScreenBlock =
      static_cast<SAVEDBITS*>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, sizeof(SAVEDBITS), VX_TAG));
  if (ppdev->pSaveScreenBlock) {
    ppdev->fSaveScreenBusy = 0;
    ppdev->ulSaveScreenCounter = 0x10000;
  } else {
    ppdev->fSaveScreenBusy = 1;
  }
  pvx->ppdev = ppdev;
  return ppdev;
}

void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  PDEV* ppdev = Pdev(dhpdev);
  VXTrace(ppdev->pvx, TT_API, "DrvCompletePDEV");
  // The handle is needed later, when DrvEnableSurface associates the surface and when
  // Allocate_VX_Dynamic stamps the pixel buffer.
  ppdev->hdevEng = hdev;
}

void DrvDisablePDEV(DHPDEV dhpdev) {
  PDEV* ppdev = Pdev(dhpdev);
  VXINSTANCE* pvx = ppdev->pvx;
  VXTrace(pvx, TT_API, "DrvDisablePDEV");
  // A surface still enabled goes first, because taking it down uses the PDEV and its pointer
  // state.
  if (ppdev->hsurfEng) DrvDisableSurface(dhpdev);
  ReleasePaletteState(pvx, ppdev);
  DeleteHatches(ppdev);
  if (ppdev->pSaveScreenBlock) VXFreeMem(pvx, ppdev->pSaveScreenBlock);
  ppdev->pSaveScreenBlock = nullptr;
  if (pvx->ppdev == ppdev) pvx->ppdev = nullptr;
  LocalFree(pvx->pPlatform, ppdev);
  // The next connection that brings a statistics block may choose a new mode again, provided it is
  // the only one.
  pvx->pFrame->fDeviceExists = FALSE;
}

// ---------------------------------------------------------------------------
// The device surface

namespace {

// Releases what DrvEnableSurface built once the cache model exists. The
// buffers and the generator go first: both use the model.
void UndoSurface(VXINSTANCE* pvx, DEVSURF* pdsurf, BOOL fModel) {
  // Empties the queue and waits before anything is freed, as running commands still use the
  // buffers.
  DiscardQueuedCommands(pvx);
  WaitForNoOutstandingCommands(pvx);
  Free_VX_Dynamic(pvx, pdsurf);
  RetireVXGen(pvx);
  // fModel is FALSE only when InitOnce itself failed and left no model to destroy.
  if (fModel) DestroyOnce(pvx);
}

}  // namespace

// Holds the connection lock from here to each exit, so no client can come or go while the surface
// is half built. The model comes first, then generator and buffers, the pointer, and last the
// engine's surface.
HSURF DrvEnableSurface(DHPDEV dhpdev) {
  PDEV* ppdev = Pdev(dhpdev);
  VXINSTANCE* pvx = ppdev->pvx;
  VXTrace(pvx, TT_API, "DrvEnableSurface");
  VXLockConnections(pvx);

  auto* pdsurf = static_cast<DEVSURF*>(LocalAlloc(pvx->pPlatform, LPTR, sizeof(DEVSURF)));
  if (pdsurf == nullptr) {
    VXTrace(pvx, TT_ERROR, "DrvEnableSurface failed DEVSURF allocation");
    VXUnlockConnections(pvx);
    return nullptr;
  }
  if (pvx->vColorCaps == Color_Cap_256) vInitShadowPalette(pvx, ppdev);
  // Set before InitializeDynamic, which passes pvx->vpdsurf to Allocate_VX_Dynamic to receive the
  // pixel buffer.
  pvx->vpdsurf = pdsurf;
  pvx->ppdev = ppdev;

  // One way out for each later failure. It clears vpdsurf before freeing the record, so no
  // connection call finds a dangling pointer. It also disables the pointer when bInitPointer
  // hasn't run yet, so vDisablePointer has to cope with that.
  auto fail = [&](BOOL fModel) -> HSURF {
    UndoSurface(pvx, pdsurf, fModel);
    vDisablePointer(pvx, ppdev);
    pvx->vpdsurf = nullptr;
    LocalFree(pvx->pPlatform, pdsurf);
    VXUnlockConnections(pvx);
    return nullptr;
  };

  if (!InitOnce(pvx)) {
    VXTrace(pvx, TT_ERROR, "DrvEnableSurface failed InitOnce");
    return fail(FALSE);
  }
  if (!InitializeDynamic(pvx)) return fail(TRUE);

  memcpy(pdsurf->ident, "VSRF", 4);
  pdsurf->flSurf = 0;
  pdsurf->iColor = 0;
  pdsurf->iFormat = 0xFF;
  pdsurf->ppdev = ppdev;
  pdsurf->sizlSurf = SIZEL{static_cast<LONG>(ppdev->cxScreen), static_cast<LONG>(ppdev->cyScreen)};
  pdsurf->lNextScan = PvbScanLength(pvx->vColorCaps, ppdev->cxScreen);
  pdsurf->lNextPlane = 0;
  // pvPVB was filled in by Allocate_VX_Dynamic a moment ago, which is why these copies come after
  // InitializeDynamic.
  pdsurf->pvScan0 = ppdev->pvPVB;
  pdsurf->pvStart = ppdev->pvPVB;
  pdsurf->pvConv = nullptr;
  pdsurf->pvPVB = ppdev->pvPVB;
  pdsurf->pssbHead = nullptr;

  if (!bInitPointer(pvx, ppdev)) {
    VXTrace(pvx, TT_ERROR, "DrvEnableSurface failed bInitPointer");
    return fail(TRUE);
  }
  HSURF hsurf = EngCreateDeviceSurface(static_cast<DHSURF>(pdsurf), pdsurf->sizlSurf,
                                       kPvbFormat[pvx->vColorCaps == Color_Cap_256]);
  if (hsurf == nullptr) {
    VXTrace(pvx, TT_ERROR, "DrvEnableSurface failed EngCreateDeviceSurface");
    return fail(TRUE);
  }
  if (!EngAssociateSurface(hsurf, ppdev->hdevEng, VX_SURFACE_HOOKS)) {
    VXTrace(pvx, TT_ERROR, "DrvEnableSurface failed EngAssiciateSurface");
    // The handle isn't in the PDEV yet, so the common cleanup wouldn't delete it.
    EngDeleteSurface(hsurf);
    return fail(TRUE);
  }
  // Recorded only once everything has succeeded; DrvDisablePDEV uses hsurfEng to tell whether a
  // surface is left to take down.
  ppdev->hsurfEng = hsurf;
  ppdev->pdsurf = pdsurf;
  // Clients that stayed while the surface was away still hold the memories
  // and cache contents of the old stream; the state was just reset, so they
  // start over with INIT.
  if (pvx->pFrame->fInitOwed && NumConnections(pvx) > 0) SendInit(pvx);
  VXUnlockConnections(pvx);
  return hsurf;
}

void DrvDisableSurface(DHPDEV dhpdev) {
  PDEV* ppdev = Pdev(dhpdev);
  VXINSTANCE* pvx = ppdev->pvx;
  VXTrace(pvx, TT_API, "DrvDisableSurface");
  VXLockConnections(pvx);
  // The PDEV's pointer is the normal source; the instance's copy covers the case where the PDEV
  // has none.
  DEVSURF* pdsurf = ppdev->pdsurf ? ppdev->pdsurf : pvx->vpdsurf;
  vDisablePointer(pvx, ppdev);
  if (ppdev->hsurfEng) EngDeleteSurface(ppdev->hsurfEng);
  ppdev->hsurfEng = nullptr;
  // The generator and the per-connection buffers use the cache model: they
  // go before it, even while clients are still connected (a reconnection or
  // the next surface enable rebuilds them).
  UndoSurface(pvx, pdsurf, TRUE);
  SaveScreenFreeList(pvx, pdsurf);  // queued restores and frees are gone with the queue
  // These clients will need a new INIT, because the next surface enable resets the protocol state.
  // It is sent there by SendInit, or earlier by a reconnection.
  if (NumConnections(pvx) > 0) pvx->pFrame->fInitOwed = TRUE;
  if (pdsurf) LocalFree(pvx->pPlatform, pdsurf);
  ppdev->pdsurf = nullptr;
  // With vpdsurf null, a client that connects now gets its mode and INIT but no buffers until the
  // surface returns.
  pvx->vpdsurf = nullptr;
  VXUnlockConnections(pvx);
}

void DrvAssertMode(DHPDEV dhpdev, BOOL /*bEnable*/) {
  VXINSTANCE* pvx = Pdev(dhpdev)->pvx;
  VXTrace(pvx, TT_API, "FUNCTION IGNORED DrvAssertMode");
  // The connection lock keeps a departure from retiring the generator
  // while this waits on it.
  VXLockConnections(pvx);
  WaitForNoOutstandingCommands(pvx);
  VXUnlockConnections(pvx);
}

ULONG DrvGetModes(HANDLE hDriver, ULONG /*cjSize*/, DEVMODEW* /*pdm*/) {
  VXTrace(static_cast<VXINSTANCE*>(hDriver), TT_API, "DrvGetModes");
  return 0;
}

// ---------------------------------------------------------------------------
// Per-connection buffers

BOOL Allocate_VX_Dynamic(VXINSTANCE* pvx, PDEV* ppdev, DEVSURF* pdsurf) {
  // Builds all the buffers or none. On success the pixel buffer is recorded in both the PDEV and
  // the surface record; on failure what was allocated here is released and vfDynamicAlloc stays
  // FALSE.
  VXASSERT(pvx, ppdev != nullptr && pdsurf != nullptr);
  if (ppdev == nullptr || pdsurf == nullptr) return FALSE;
  // Buffers that already exist are kept as they are, so another client joining doesn't blank the
  // pixel buffer.
  if (pvx->vfDynamicAlloc) return TRUE;
  if (!AllocateDynamic(pvx)) return FALSE;

  const bool is256 = pvx->vColorCaps == Color_Cap_256;
  const ULONG cx = pvx->pgdiinfo->ulHorzRes;
  const ULONG cy = pvx->pgdiinfo->ulVertRes;
  const LONG lScan = PvbScanLength(pvx->vColorCaps, cx);
  // At 1024x768 this gives 786432 bytes with 256 colours and half of that, 393216, with 16.
  const SIZE_T cbPvb = static_cast<SIZE_T>(lScan) * cy;
  PBYTE pvBits = nullptr;
  HBITMAP hbm = nullptr;
  SURFOBJ* pso = nullptr;

  // Undoes the steps in an order that respects their dependence: unlock the surface, delete the
  // bitmap, then free the bits under it. The rle buffer isn't listed, because it is the last
  // allocation and nothing can fail after it.
  auto fail = [&](PCSTR message) {
    VXTrace(pvx, TT_ERROR, "%s", message);
    FreeBuffer(pvx, pvx->pMouseBuffer);
    if (pso) EngUnlockSurface(pso);
    if (hbm) EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
    FreeBuffer(pvx, pvBits);
    FreeBuffer(pvx, pvx->pPixelPackBuffer);
    FreeBuffer(pvx, pvx->p256to16Buffer);
    pvx->cb256to16Buffer = 0;
    pvx->cb256to16Max = 0;
    DeallocateDynamic(pvx);
    return FALSE;
  };

  if (is256) {
    // The 16-colour conversion buffer comes when a bitmap first needs it,
    // as large as that bitmap: most sessions never convert a screen's worth.
    pvx->p256to16Buffer = nullptr;
    pvx->cb256to16Buffer = 0;
    // A whole screen at two pixels a byte takes half of the 256-colour buffer, which is the limit
    // for the later conversion buffer.
    pvx->cb256to16Max = static_cast<ULONG>(cbPvb / 2);
    pvx->pPixelPackBuffer = static_cast<PBYTE>(VXAllocMem(pvx, 0, 2048, VX_TAG));
    if (pvx->pPixelPackBuffer == nullptr)
      return fail("DrvEnableSurface failed pixel packing Buffer allocation");
  }
  pvBits = static_cast<PBYTE>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, cbPvb, VX_TAG));
  if (pvBits == nullptr) return fail("DrvEnableSurface failed Pseuso Video Buffer allocation");
  // The bits are supplied by the driver, so deleting the bitmap doesn't free them; pvPVBBits keeps
  // their address for Free_VX_Dynamic.
  hbm = EngCreateBitmap(SIZEL{static_cast<LONG>(cx), static_cast<LONG>(cy)}, lScan,
                        is256 ? BMF_8BPP : BMF_4BPP, 0, pvBits);
  if (hbm) pso = EngLockSurface(reinterpret_cast<HSURF>(hbm));
  if (pso == nullptr) return fail("DrvEnableSurface failed Pseudo Video Buffer creation");
  pso->hdev = ppdev->hdevEng;

  pvx->pMouseBuffer = static_cast<PBYTE>(VXAllocMem(pvx, 0, 2047, VX_TAG));
  if (pvx->pMouseBuffer == nullptr) return fail("DrvEnableSurface failed mouse buffer creation");
  // TransmitOpen made this buffer when the first client connected. Without a client there is none,
  // and the surface can't be enabled.
  if (pvx->pTransmit == nullptr || pvx->pTransmit->ptransmit_buffer == nullptr)
    return fail("DrvEnableSurface failed transmit buffer creation");
  // The transmit buffer belongs to the connection calls: a failure here
  // leaves it alone.
  pvx->pRleBuffer = static_cast<PBYTE>(VXAllocMem(pvx, 0, 4098, VX_TAG));
  if (pvx->pRleBuffer == nullptr) return fail("DrvEnableSurface failed rle buffer creation");

  ppdev->pvPVB = pso->pvBits;
  pdsurf->hsurfPVB = reinterpret_cast<HSURF>(hbm);
  pdsurf->pvPVBBits = pvBits;
  pdsurf->psoPVB = pso;
  // The surface record's copies follow the new buffer.
  pdsurf->pvScan0 = pdsurf->pvStart = pdsurf->pvPVB = ppdev->pvPVB;
  // Set last, because DrvInvalidateRect and Free_VX_Dynamic take it to mean that the buffers are
  // complete.
  pvx->vfDynamicAlloc = TRUE;
  return TRUE;
}

// The counterpart of Allocate_VX_Dynamic; a second call returns at once. Callers must first empty
// the queue and wait for the generator, since nothing here does. The transmit buffer isn't
// touched, as it lives with the connections.
void Free_VX_Dynamic(VXINSTANCE* pvx, DEVSURF* pdsurf) {
  if (!pvx->vfDynamicAlloc) return;
  // Without a record, the instance's current surface is used; if that is null as well, only the
  // buffers held by the instance are freed.
  if (pdsurf == nullptr) pdsurf = pvx->vpdsurf;
  pvx->vfDynamicAlloc = FALSE;
  DeallocateDynamic(pvx);
  FreeBuffer(pvx, pvx->pRleBuffer);
  FreeBuffer(pvx, pvx->p256to16Buffer);
  pvx->cb256to16Buffer = 0;
  pvx->cb256to16Max = 0;
  FreeBuffer(pvx, pvx->pPixelPackBuffer);
  FreeBuffer(pvx, pvx->pMouseBuffer);
  if (pdsurf) {
    // The lock goes before the bitmap and the bitmap before its bits, because each depends on the
    // next.
    if (pdsurf->psoPVB) EngUnlockSurface(pdsurf->psoPVB);
    if (pdsurf->hsurfPVB) EngDeleteSurface(pdsurf->hsurfPVB);
    if (pdsurf->pvPVBBits) VXFreeMem(pvx, pdsurf->pvPVBBits);
    pdsurf->psoPVB = nullptr;
    pdsurf->hsurfPVB = nullptr;
    pdsurf->pvPVBBits = nullptr;
    // The surface record may live on between two connections, so its copies of the buffer address
    // are cleared until the next allocation sets them again.
    pdsurf->pvScan0 = pdsurf->pvStart = pdsurf->pvPVB = nullptr;
  }
  // The PDEV keeps its own copy of the pixel address, which would otherwise still point to freed
  // memory.
  if (pvx->ppdev) pvx->ppdev->pvPVB = nullptr;
}
