// DrvBitBlt: the general block transfer onto the screen. The call is always
// rendered into the shadow screen first; then it is described as a PATBLT
// (no source), a SCRTOSCR (the screen is the source), a BITBLT (a bitmap is
// the source), or, for what the protocol cannot express, sent as pixels from
// the shadow screen. A masked transparent copy is split into two source
// blits the protocol carries.
#include <vxblit/blit.h>
#include <vxblit/clip.h>
#include <vxblit/copybits.h>
#include <vxblit/paint.h>
#include <vxbmp/bmp.h>
#include <vxinst/gate.h>

#include "copybits_int.h"

using namespace vxblit;

namespace {

constexpr ROP4 kMaskedCopy = 0xCCAA;  // source where the mask is 0, destination where it is 1
constexpr ROP4 kMaskedIcon = 0xAACC;  // source where the mask is 1, destination where it is 0
constexpr ROP4 kAndSource = 0x8888;
constexpr ROP4 kOrSource = 0xEEEE;

LONG Width(const RECTL& r) { return r.right - r.left; }
LONG Height(const RECTL& r) { return r.bottom - r.top; }

void TraceClippedOut(VXINSTANCE* pvx) {
  VXDebugPrintLevel(pvx, 1, "GDI gave us a DrvBitBlt that is completely clipped out..  DUH!\n");
}

BOOL RenderBlt(VXINSTANCE* pvx, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
               RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
               POINTL* pptlBrush, ROP4 rop4) {
  const BOOL ok = VXDrawShadow(pvx, [&] {
    return EngBitBlt(pvx->vpdsurf->psoPVB, Pvb(pvx, psoSrc), psoMask, pco, pxlo, prclTrg, pptlSrc,
                     pptlMask, pbo, pptlBrush, rop4);
  });
  if (!ok) VXTrace(pvx, TT_ERROR, "DrvBitBlt: EngBitBlt failed");
  return ok;
}

enum class MaskKind { kMixed, kAllZero, kAllOne };

// What the mask holds under a cx x cy blit from *pptlMask. A mask that does
// not reach over the whole blit is left to the engine (mixed).
MaskKind ExamineMask(const SURFOBJ* psoMask, const POINTL* pptlMask, LONG cx, LONG cy) {
  const LONG x0 = pptlMask->x;
  const LONG y0 = pptlMask->y;
  if (x0 < 0 || y0 < 0 || cx <= 0 || cy <= 0 || psoMask->pvScan0 == nullptr) {
    return MaskKind::kMixed;
  }
  if (cx > psoMask->sizlBitmap.cx - x0 || cy > psoMask->sizlBitmap.cy - y0) {
    return MaskKind::kMixed;
  }
  const LONG x1 = x0 + cx - 1;  // last column
  const LONG b0 = x0 >> 3;
  const LONG b1 = x1 >> 3;
  const BYTE firstMask = static_cast<BYTE>(0xFF >> (x0 & 7));
  const BYTE lastMask = static_cast<BYTE>(0xFF << (7 - (x1 & 7)));
  BOOL fZero = FALSE;
  BOOL fOne = FALSE;
  for (LONG y = y0; y < y0 + cy; y++) {
    const BYTE* row =
        static_cast<const BYTE*>(psoMask->pvScan0) + static_cast<ptrdiff_t>(y) * psoMask->lDelta;
    for (LONG b = b0; b <= b1; b++) {
      BYTE m = 0xFF;
      if (b == b0) m &= firstMask;
      if (b == b1) m &= lastMask;
      const BYTE v = row[b] & m;
      if (v != 0) fOne = TRUE;
      if (v != m) fZero = TRUE;
    }
    if (fZero && fOne) return MaskKind::kMixed;
  }
  return fOne ? MaskKind::kAllOne : MaskKind::kAllZero;
}

// The masked transparent copy as two source blits: the target ANDed with the
// mask translated so that it clears the target where the source goes, then
// ORed with a temporary bitmap that holds the translated source there and 0
// elsewhere. The temporary bitmap covers just what the blit reads when that
// lies inside the source, so that the same icon through the same mask gives
// the same bitmap every time and the client's cached copy is named again.
BOOL MaskedCopy(VXINSTANCE* pvx, SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco,
                XLATEOBJ* pxlo, RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, ROP4 rop4) {
  const BOOL f16 = pvx->vColorCaps == Color_Cap_16;
  // The source rectangle the blit reads, cut to the source bitmap.
  const RECTL rclWanted{pptlSrc->x, pptlSrc->y, pptlSrc->x + Width(*prclTrg),
                        pptlSrc->y + Height(*prclTrg)};
  const RECTL rclRead = vx::RectIntersect(rclWanted, RECTL{0, 0, psoSrc->sizlBitmap.cx,
                                                   psoSrc->sizlBitmap.cy});
  if (vx::RectEmpty(rclRead)) return FALSE;
  // The temporary bitmap's origin within the source.
  const BOOL fTight = vx::RectContains(rclRead, rclWanted);
  const POINTL ptlOrigin = fTight ? POINTL{rclRead.left, rclRead.top} : POINTL{0, 0};
  const SIZEL sizl = fTight ? SIZEL{Width(rclRead), Height(rclRead)} : psoSrc->sizlBitmap;
  HBITMAP hbm = EngCreateBitmap(sizl, 0, f16 ? BMF_4BPP : BMF_8BPP, 0, nullptr);
  if (hbm == nullptr) return FALSE;
  SURFOBJ* psoTmp = EngLockSurface(reinterpret_cast<HSURF>(hbm));
  if (psoTmp == nullptr) {
    EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
    return FALSE;
  }
  RECTL rcl{rclRead.left - ptlOrigin.x, rclRead.top - ptlOrigin.y, rclRead.right - ptlOrigin.x,
            rclRead.bottom - ptlOrigin.y};
  POINTL ptlRead{rclRead.left, rclRead.top};
  POINTL ptlMask{pptlMask->x + rclRead.left - pptlSrc->x, pptlMask->y + rclRead.top - pptlSrc->y};
  BOOL ok = EngBitBlt(psoTmp, psoSrc, psoMask, nullptr, pxlo, &rcl, &ptlRead, &ptlMask, nullptr,
                      nullptr, rop4);
  if (ok) {
    WaitForNoOutstandingCommands(pvx);
    COPYBITSSTATE* pState = &pvx->pBlit->CopyBits;
    XLATEOBJ* pxloMask;
    if (rop4 == kMaskedCopy) {
      pxloMask = f16 ? &pState->MaskXlate16 : &pState->MaskXlate256;
    } else {
      pxloMask = f16 ? &pState->InvMaskXlate16 : &pState->InvMaskXlate256;
    }
    PRTL_CRITICAL_SECTION pNoLock = nullptr;
    ok = BltSrcBits(pvx, psoTrg, psoMask, pco, pxloMask, prclTrg, pptlMask, nullptr, nullptr,
                    kAndSource, &pNoLock);
    if (ok) {
      pNoLock = nullptr;
      POINTL ptlTmp{pptlSrc->x - ptlOrigin.x, pptlSrc->y - ptlOrigin.y};
      ok = BltSrcBits(pvx, psoTrg, psoTmp, pco, nullptr, prclTrg, &ptlTmp, nullptr, nullptr,
                      kOrSource, &pNoLock);
    }
  }
  EngUnlockSurface(psoTmp);
  EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
  return ok;
}

// The arguments of a DrvBitBlt call, as the engine gave them.
struct BLTCALL {
  SURFOBJ* psoTrg;
  SURFOBJ* psoSrc;
  SURFOBJ* psoMask;
  CLIPOBJ* pco;
  XLATEOBJ* pxlo;
  RECTL* prclTrg;
  POINTL* pptlSrc;
  POINTL* pptlMask;
  BRUSHOBJ* pbo;
  POINTL* pptlBrush;
  ROP4 rop4;
};

const CLIPTRACES kTrickTraces{nullptr, "SetClipping() says I need to trick", FALSE};

BOOL Render(VXINSTANCE* pvx, const BLTCALL& c) {
  return RenderBlt(pvx, c.psoSrc, c.psoMask, c.pco, c.pxlo, c.prclTrg, c.pptlSrc, c.pptlMask,
                   c.pbo, c.pptlBrush, c.rop4);
}

// The screen rectangle a screen source is read from.
RECTL SourceRect(const BLTCALL& c) {
  return RECTL{c.pptlSrc->x, c.pptlSrc->y, c.pptlSrc->x + Width(*c.prclTrg),
               c.pptlSrc->y + Height(*c.prclTrg)};
}

// The masked transparent copy, with the source where the mask is 0 or where
// it is 1: a mask of one kind under the blit makes it a plain copy (c->rop4
// changes) or nothing; a mixed one is decomposed. TRUE when the call is done.
BOOL SettleMaskedCopy(VXINSTANCE* pvx, BLTCALL* c) {
  if ((c->rop4 != kMaskedCopy && c->rop4 != kMaskedIcon) || c->psoMask == nullptr ||
      c->psoSrc == nullptr || c->pptlSrc == nullptr || c->pptlMask == nullptr ||
      c->psoSrc->iType != STYPE_BITMAP || c->psoMask->iBitmapFormat != BMF_1BPP) {
    return FALSE;
  }
  MaskKind kind = ExamineMask(c->psoMask, c->pptlMask, Width(*c->prclTrg), Height(*c->prclTrg));
  // With the icon form the source goes where the mask is 1.
  if (c->rop4 == kMaskedIcon && kind != MaskKind::kMixed) {
    kind = kind == MaskKind::kAllOne ? MaskKind::kAllZero : MaskKind::kAllOne;
  }
  switch (kind) {
    case MaskKind::kAllOne:
      return TRUE;
    case MaskKind::kAllZero:
      c->rop4 = 0xCCCC;
      return FALSE;
    case MaskKind::kMixed:
      if (MaskedCopy(pvx, c->psoTrg, c->psoSrc, c->psoMask, c->pco, c->pxlo, c->prclTrg,
                     c->pptlSrc, c->pptlMask, c->rop4)) {
        return TRUE;
      }
      VXDebugPrintLevel(pvx, 1, "BitBlt() - Special SRCCOPY with mask case\n");
      VXDebugPrintLevel(pvx, 1, "Something went wrong while trying the mask trick\n");
      return FALSE;
  }
  return FALSE;
}

// What the protocol cannot carry: a true ROP4, a missing or unusable source,
// a translated screen source, a run-length coded source under another ROP
// than the plain copy.
BOOL NeedsFallback(const BLTCALL& c) {
  const ULONG rop3 = c.rop4 & 0xFF;
  if (((c.rop4 >> 8) & 0xFF) != rop3) return TRUE;
  if (!IsSourceROP(rop3)) return FALSE;
  if (c.psoSrc == nullptr || c.pptlSrc == nullptr) return TRUE;
  if (c.psoSrc->iType == STYPE_DEVICE) {
    // The packet carries no translation.
    return c.pxlo != nullptr && (c.pxlo->flXlate & XO_TRIVIAL) == 0;
  }
  if (c.psoSrc->iType != STYPE_BITMAP) return TRUE;
  return rop3 != kSrcCopy &&
         (c.psoSrc->iBitmapFormat == BMF_4RLE || c.psoSrc->iBitmapFormat == BMF_8RLE);
}

// Renders the call and sends B from the shadow screen.
BOOL RenderAndTrick(VXINSTANCE* pvx, const BLTCALL& c, const RECTL& B) {
  {
    QueueLock lock(pvx);
    lock.TakeIfTrickPending();
    if (!Render(pvx, c)) return FALSE;
  }
  TrickArea(pvx, B);
  return TRUE;
}

// Asks the queue whether a pending shadow-buffer command already sends what
// this call changes, taking the queue lock into *pLock as the test hands it
// back. A screen-to-screen copy folds into such a command only when that
// command covers both what the copy reads and what it changes.
BOOL TestPendingTrick(VXINSTANCE* pvx, const BLTCALL& c, const RECTL& B, const RECTL& rclSrc,
                      QueueLock* pLock) {
  const ULONG rop3 = c.rop4 & 0xFF;
  const BOOL fScrToScr = IsSourceROP(rop3) && c.psoSrc->iType == STYPE_DEVICE;
  RECTL rclSensitive{};
  if (fScrToScr) {
    rclSensitive = vx::RectBound(rclSrc, B);
  } else if (IsDestROP(rop3)) {
    rclSensitive = B;
  } else {
    pLock->TakeIfTrickPending();
    return FALSE;
  }
  PRTL_CRITICAL_SECTION pHeld = nullptr;
  const BOOL fCovered = CoveredByPendingTrick(pvx, &rclSensitive, &pHeld);
  pLock->Adopt(pHeld);
  return fCovered;
}

// Where a PATBLT or SCRTOSCR command keeps its ROP and brush (both kinds
// keep them in the same layout).
struct CMDROPFIELDS {
  ULONG* pROP;
  ULONG* pRequiresPattern;
  POINTL* pptlBrushOrg;
  CMDBRUSHOBJ* pBrushObj;
  RBRUSH* pRbrush;
};

template <class T>
CMDROPFIELDS RopFields(T* p) {
  return CMDROPFIELDS{&p->ROP, &p->RequiresPattern, &p->ptlBrushOrg, &p->BrushObj, &p->Rbrush};
}

// Queues the rendered call as a SCRTOSCR command (screen source) or a PATBLT
// command (no source), or sends B from the shadow screen when it cannot be.
void QueueScreenOrPattern(VXINSTANCE* pvx, const BLTCALL& c, const RECTL& B, const RECTL& rclSrc,
                          BOOL fScrToScr, QueueLock* pLock) {
  // A screen source must lie on the screen, as must its destination.
  const RECTL rclScreen = ScreenRect(pvx->vpdsurf->psoPVB);
  VXCOMMAND* pCmd = nullptr;
  if (!fScrToScr || (vx::RectContains(rclScreen, *c.prclTrg) && vx::RectContains(rclScreen, rclSrc))) {
    pCmd = AllocVXCommand(pvx);
  }
  if (pCmd == nullptr) {
    pLock->Release();
    TrickArea(pvx, B);
    return;
  }

  ULONG iDirection = CD_RIGHTDOWN;
  CMDROPFIELDS f;
  if (fScrToScr) {
    pCmd->CmdID = VXCOMMAND_SCRTOSCR;
    pCmd->AffectsRect = *c.prclTrg;
    pCmd->DependsOnRect = rclSrc;
    pCmd->Flags = VXG_DEPENDSONRECT;
    iDirection = CopyDirection(c.pptlSrc, c.prclTrg);
    f = RopFields(VXOpData<ScrToScrROP3Data>(pCmd));
  } else {
    pCmd->CmdID = VXCOMMAND_PATBLT;
    pCmd->AffectsRect = B;
    f = RopFields(VXOpData<PatBltData>(pCmd));
  }

  if (c.pco != nullptr && c.pco->iDComplexity != DC_TRIVIAL &&
      !SetCommandClip(pvx, pCmd, c.pco, iDirection, B, [&] { pLock->Release(); },
                      kTrickTraces)) {
    return;
  }

  const ULONG rop3 = c.rop4 & 0xFF;
  const BOOL fPattern = IsPatternROP(rop3);
  *f.pROP = rop3;
  if (!IsDestROP(rop3)) pCmd->Flags |= VXG_OPAQUE;
  *f.pRequiresPattern = fPattern ? 1 : 0;
  if (fPattern &&
      !StoreCommandBrush(pvx, c.pbo, c.pptlBrush, f.pptlBrushOrg, f.pBrushObj, f.pRbrush)) {
    pLock->Release();
    TrickArea(pvx, B);
    FreeVXCommand(pvx, pCmd);
    return;
  }
  SubmitVXCommand(pvx, pCmd, pLock->held());
}

}  // namespace

BOOL BltSrcBits(VXINSTANCE* pvx, SURFOBJ* psoTrg, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                RECTL* prclTrg, POINTL* pptlSrc, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4,
                PRTL_CRITICAL_SECTION* ppLock) {
  (void)psoTrg;
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  const RECTL B = vx::RectIntersect(EffectiveBounds(prclTrg, pco), ScreenRect(psoPVB));
  if (vx::RectEmpty(B)) {
    TraceClippedOut(pvx);
    return TRUE;
  }
  const ULONG iDirection = CopyDirection(pptlSrc, prclTrg);
  auto releaseLock = [&]() {
    if (*ppLock != nullptr) {
      VXLeaveQueueLock(pvx);
      *ppLock = nullptr;
    }
  };
  // Rendering takes the lock while a shadow-buffer command is pending, if
  // the caller does not hold it already.
  auto render = [&](SURFOBJ* psoFrom, XLATEOBJ* pxloFrom) {
    QueueLock lock(pvx);
    if (*ppLock == nullptr) lock.TakeIfTrickPending();
    return RenderBlt(pvx, psoFrom, nullptr, pco, pxloFrom, prclTrg, pptlSrc, nullptr, pbo, pptlBrush,
                     rop4);
  };

  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd != nullptr) {
    pCmd->CmdID = VXCOMMAND_BITBLT;
    if (!StoreBitmapInfo(pvx, psoSrc, pxlo, prclTrg, pptlSrc, pco, pCmd, *ppLock != nullptr)) {
      FreeVXCommand(pvx, pCmd);
      pCmd = nullptr;
    }
  }
  if (pCmd == nullptr) {
    if (!render(psoSrc, pxlo)) return FALSE;
    releaseLock();
    TrickArea(pvx, B);
    return TRUE;
  }
  // A capture already converted to the screen's format is rendered as it
  // is: the source is translated once.
  SURFOBJ* psoConverted = VXOpData<BitBltData>(pCmd)->psoConverted;
  if (!(psoConverted != nullptr ? render(psoConverted, nullptr) : render(psoSrc, pxlo))) {
    FreeVXCommand(pvx, pCmd);
    return FALSE;
  }

  pCmd->AffectsRect = B;
  if (pco != nullptr && pco->iDComplexity != DC_TRIVIAL &&
      !SetCommandClip(pvx, pCmd, pco, iDirection, B, releaseLock, kTrickTraces)) {
    return TRUE;
  }

  const ULONG rop3 = rop4 & 0xFF;
  BitBltData* pData = VXOpData<BitBltData>(pCmd);
  if (IsPatternROP(rop3)) {
    CMDBRUSHOBJ bo{};
    if (!StoreCommandBrush(pvx, pbo, pptlBrush, &pData->ptlBrushOrg, &bo, &pData->Rbrush)) {
      releaseLock();
      TrickArea(pvx, B);
      FreeVXCommand(pvx, pCmd);
      VXDebugPrintLevel(pvx, 1, "Couldn't realize brush for DrvBitBlt() - bbtricking\n");
      return TRUE;
    }
    pData->BrushObj.iSolidColor = bo.iSolidColor;
    pData->BrushObj.pvRbrush = bo.pvRbrush;
  }
  pData->ROP = rop3;
  if (!IsDestROP(rop3)) pCmd->Flags |= VXG_OPAQUE;
  SubmitVXCommand(pvx, pCmd, *ppLock != nullptr);
  return TRUE;
}

BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
               RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
               POINTL* pptlBrush, ROP4 rop4) {
  VXINSTANCE* pvx = InstanceOf(psoTrg);
  if (pvx == nullptr) pvx = InstanceOf(psoSrc);
  if (pvx == nullptr) {
    return EngBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo,
                     pptlBrush, rop4);
  }
  VXEntryGate gate(pvx);
  if (!gate) return TRUE;
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  if (psoPVB == nullptr || prclTrg == nullptr) return FALSE;
  // A blit into a bitmap touches only that bitmap.
  if (psoTrg->iType != STYPE_DEVICE) {
    return EngBitBlt(psoTrg, Pvb(pvx, psoSrc), psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo,
                     pptlBrush, rop4);
  }

  BLTCALL c{psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4};
  const RECTL B = vx::RectIntersect(EffectiveBounds(prclTrg, pco), ScreenRect(psoPVB));
  if (vx::RectEmpty(B)) {
    TraceClippedOut(pvx);
    return TRUE;
  }
  if (SettleMaskedCopy(pvx, &c)) return TRUE;
  if (NeedsFallback(c)) return RenderAndTrick(pvx, c, B);

  const ULONG rop3 = c.rop4 & 0xFF;
  const BOOL fSource = IsSourceROP(rop3);
  const BOOL fScrToScr = fSource && psoSrc->iType == STYPE_DEVICE;
  const RECTL rclSrc = fSource ? SourceRect(c) : RECTL{};

  QueueLock lock(pvx);
  if (TestPendingTrick(pvx, c, B, rclSrc, &lock)) return Render(pvx, c);

  if (fSource && !fScrToScr) {
    PRTL_CRITICAL_SECTION pHolder = lock.holder();
    const BOOL ok = BltSrcBits(pvx, psoTrg, psoSrc, pco, pxlo, prclTrg, pptlSrc, pbo, pptlBrush,
                               c.rop4, &pHolder);
    if (pHolder == nullptr) lock.Forget();
    return ok;
  }

  if (!Render(pvx, c)) return FALSE;
  QueueScreenOrPattern(pvx, c, B, rclSrc, fScrToScr, &lock);
  return TRUE;
}
