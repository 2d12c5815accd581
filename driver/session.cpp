// The session object: one driver instance with every subsystem's state.
#include "frame.h"

#include <vxblit/bbtrick.h>
#include <vxblit/blit.h>
#include <vxblit/clip.h>
#include <vxblit/copybits.h>
#include <vxblit/paint.h>
#include <vxblit/savescreen.h>
#include <vxbmp/bmp.h>
#include <vxcache/cache.h>
#include <vxcache/identity.h>
#include <vxcache/dims.h>
#include <vxcolour/palette.h>
#include <vxinst/gate.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>
#include <vxlines/stroke.h>
#include <vxpointer/pointer.h>
#include <vxtext/text.h>
#include <vxtx/transmit.h>

#include <iterator>
#include <new>

namespace {

// Owns the instance record and every state record it points to.
struct SESSIONOBJECT {
  // Callers hold a pointer to this member, and its pSession field leads back to the whole object.
  // The state records sit beside it by value, so the pointers wired in VXCreateInstance stay good
  // until the object is deleted.
  VXINSTANCE vx{};
  TRANSMITSTATE transmit{};
  VXGENSTATE gen{};
  CACHESTATE cache{};
  COLOURSTATE colour{};
  BLITSTATE blit{};
  BITMAPSTATE bitmap{};
  BMPSTREAMSTATE bmpstream{};
  SURFIDSTATE surfid{};
  LINESTATE lines{};
  POINTERSTATE pointer{};
  TEXTSTATE text{};
  FRAMESTATE frame{};
};

// Every command kind, each described by the subsystem that builds it.
const VXCOMMANDKIND* const kCommandKinds[] = {
    &TextOutCommandKind,    &BitBltCommandKind,         &PatBltCommandKind,
    &BitBltTrickCommandKind, &ScrToScrCommandKind,      &SaveScreenBitsCommandKind,
    &SetPaletteCommandKind, &StrokePathCommandKind,
};
static_assert(std::size(kCommandKinds) == VXCOMMAND_MAXCOMMAND - VXCOMMAND_MINCOMMAND + 1,
              "one descriptor per command kind");

BOOL RegisterCommandKinds(VXINSTANCE* pvx) {
  for (const VXCOMMANDKIND* pKind : kCommandKinds)
    if (!VXGenRegisterKind(pvx, pKind)) return FALSE;
  return TRUE;
}

// The BITBLT generator's brush sub-stream.
BOOL BitBltBrushDataStream(VXINSTANCE* pvx, BLTBRUSHOBJ* pbo, POINTL* pptlBrushOrg, PBYTE* ppbuf,
                           ULONG* pcount) {
  // Carries over the solid colour and the realized brush pointer, the two fields used here. The
  // temporary lives on this stack frame, so it is gone once BrushDataStream returns.
  CMDBRUSHOBJ b{pbo->iSolidColor, pbo->pvRbrush};
  return BrushDataStream(pvx, &b, pptlBrushOrg, ppbuf, pcount);
}

}  // namespace

VXINSTANCE* VXCreateInstance(PLATFORM* pPlatform) {
  if (pPlatform == nullptr) return nullptr;
  auto* s = new (std::nothrow) SESSIONOBJECT{};
  if (s == nullptr) return nullptr;
  VXINSTANCE* pvx = &s->vx;
  if (!VXInitInstance(pvx, pPlatform)) {
    delete s;
    return nullptr;
  }
  pvx->pSession = s;
  pvx->pTransmit = &s->transmit;
  pvx->pGen = &s->gen;
  pvx->pCache = &s->cache;
  pvx->pColour = &s->colour;
  pvx->pBlit = &s->blit;
  pvx->pBitmap = &s->bitmap;
  pvx->pBmpStream = &s->bmpstream;
  pvx->pSurfId = &s->surfid;
  pvx->pLines = &s->lines;
  pvx->pPointer = &s->pointer;
  pvx->pText = &s->text;
  pvx->pFrame = &s->frame;

  FrameInitTables(&s->frame);
  pvx->vColorCaps = Color_Cap_16;
  pvx->pgdiinfo = &s->frame.gdiinfo16;
  pvx->pdevinfo = &s->frame.devinfo16;
  s->pointer.ulHostPointerPos = 0xFFFFFFFFu;
  // No client yet: every feature bit, as after the last client left.
  pvx->VexlaneCaps.flGraphicsCaps = 0xFFFFFFFFu;

  pvx->pfnIsQueueEmpty = IsQueueEmpty;
  s->gen.pfnIntersectClipping = IntersectClipping;
  s->gen.pfnInitBitmapIdentity = SurfHist_Init;
  s->gen.pfnRetireBitmapIdentity = SurfHist_Free;
  s->bmpstream.pfnCmplxClipDataStream = CmplxClipDataStream;
  s->bmpstream.pfnBrushDataStream = BitBltBrushDataStream;

  // The subsystems' own state first, then the command kinds, then what
  // wraps their generators.
  if (!VXRegisterCmdHook(pvx, &TransmitCmdHook) || !CacheAttach(pvx) || !ClipAttach(pvx) ||
      !CopyBitsAttach(pvx) || !SurfIdAttach(pvx) || !BitmapAttach(pvx) || !BmpStreamAttach(pvx) ||
      !LinesAttach(pvx) || !ColourAttach(pvx) || !RegisterCommandKinds(pvx) ||
      !ClipSplitAttach(pvx) || !VXRegisterReset(pvx, vResetPointerPos)) {
    VXTermInstance(pvx);
    delete s;
    return nullptr;
  }
  return pvx;
}

// Takes the session down from the outside in: the device, then the connections, then the
// subsystems, then the instance. The connection loop takes the list head each time and ends only
// because DrvDisconnect unlinks it. NULL is accepted, which Session relies on after a failed
// creation.
void VXDestroyInstance(VXINSTANCE* pvx) {
  if (pvx == nullptr) return;
  auto* s = static_cast<SESSIONOBJECT*>(pvx->pSession);
  // A host destroys the engine's device first; whatever is left is released here.
  if (pvx->ppdev) DrvDisablePDEV(pvx->ppdev);
  while (s->frame.pConnections) DrvDisconnect(pvx, s->frame.pConnections->pVXc2h);
  RetireVXGen(pvx);
  TransmitStopStaging(pvx);
  TransmitClose(pvx);
  DestroyOnce(pvx);
  DestroyDimOnce(pvx);
  VXTermInstance(pvx);
  // Must come last: pvx and all the state records used above are parts of s.
  delete s;
}

namespace vx {

// A failed creation leaves pvx_ null and throws nothing, so test the Session with operator bool
// before connecting.
Session::Session(PLATFORM& platform) : pvx_(VXCreateInstance(&platform)) {}

Session::~Session() { VXDestroyInstance(pvx_); }

eng::DriverEnableFn Session::enableDriver() const {
  VXINSTANCE* pvx = pvx_;
  // Captures the instance pointer and not the Session, so the returned function must not be called
  // after the Session is destroyed.
  return [pvx](ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) {
    return DrvEnableDriver(pvx, iEngineVersion, cj, pded);
  };
}

BOOL Session::Connect(const void* pVXc2h, ULONG cb, VEXLANECACHESTATS* pCache,
                      const void* pHostPrefs) {
  // DrvConnect takes the host preferences before the cache, the reverse of this method's
  // parameters.
  return DrvConnect(pvx_, pVXc2h, cb, pHostPrefs, pCache);
}

BOOL Session::Disconnect(const void* pVXc2h) { return DrvDisconnect(pvx_, pVXc2h); }

}  // namespace vx
