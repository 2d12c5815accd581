// DrvCopyBits and the screen-to-screen copy.
//
// A copy from the screen to the screen (a scroll, a moved window) becomes a
// SCRTOSCR command: the client copies pixels it already has, so it costs a
// few bytes. A copy from a bitmap becomes a BITBLT command, except where the
// heuristics judge the shadow-buffer fallback cheaper, or the scroll compare
// finds that only a few columns of a wide, short bitmap differ from what the
// screen already shows.
#include <vxblit/blit.h>
#include <vxblit/clip.h>
#include <vxblit/copybits.h>
#include <vxblit/paint.h>
#include <vxbmp/bmp.h>
#include <vxcache/cache.h>
#include <vxcache/identity.h>
#include <vxinst/gate.h>
#include <vxtx/transmit.h>

#include <cstdint>

#include "copybits_int.h"

using namespace vxblit;

namespace {

// The coverage test: clip rectangles enumerated per batch, and the share of
// the source bitmap (in percent) below which a clipped copy goes from the
// shadow screen.
constexpr ULONG kCoverageBatch = 256;
constexpr int64_t kSmallCoveragePercent = 6;

// Wide, short bitmaps worth a scroll compare when copied whole: lower than
// kWholeMaxHeight and wider than kWholeMinWidth, and either lower than
// kWholeShortHeight and at least kWholeAspect times as wide as high, or
// wider than kWholeWideWidth.
constexpr LONG kWholeMaxHeight = 111;
constexpr LONG kWholeMinWidth = 200;
constexpr LONG kWholeShortHeight = 56;
constexpr LONG kWholeAspect = 8;
constexpr LONG kWholeWideWidth = 450;

// The size filter for copies of part of such a bitmap: the part ends at most
// kPartMaxBottom rows down and is at least kPartMinWidth wide, the bitmap at
// least kPartMinBitmapWidth wide, and either the part ends within
// kPartShortBottom rows with the bitmap kWholeAspect times wider, or the
// bitmap is at least kPartWideWidth wide.
constexpr LONG kPartMaxBottom = 110;
constexpr LONG kPartMinWidth = 16;
constexpr LONG kPartMinBitmapWidth = 201;
constexpr LONG kPartShortBottom = 55;
constexpr LONG kPartWideWidth = 451;

// The funnel: a part larger than the bitmap's area shifted right by
// kFunnelAreaShift counts as a repaint, as does a kIconSize square icon of a
// strip kIconSize high.
constexpr int kFunnelAreaShift = 5;
constexpr LONG kIconSize = 32;

COPYBITSSTATE* CopyState(VXINSTANCE* pvx) { return &pvx->pBlit->CopyBits; }

BOOL IsTrivialXlate(const XLATEOBJ* pxlo) {
  return pxlo == nullptr || (pxlo->flXlate & XO_TRIVIAL) != 0;
}

LONG Width(const RECTL& r) { return r.right - r.left; }
LONG Height(const RECTL& r) { return r.bottom - r.top; }

RECTL Offset(const RECTL& r, LONG dx, LONG dy) {
  return RECTL{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Renders the copy into the shadow screen (under the queue lock while a
// shadow-buffer command is pending).
BOOL RenderCopy(VXINSTANCE* pvx, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                POINTL* pptlSrc) {
  QueueLock lock(pvx);
  lock.TakeIfTrickPending();
  const BOOL ok = VXDrawShadow(pvx, [&] {
    return EngCopyBits(pvx->vpdsurf->psoPVB, Pvb(pvx, psoSrc), pco, pxlo, prclTrg, pptlSrc);
  });
  if (!ok) VXTrace(pvx, TT_ERROR, "DrvCopyBits: EngCopyBits failed");
  return ok;
}

// Whether the source's format is the one the scroll compare reads in this
// colour mode (16 colours: source and destination split pixel pairs alike).
BOOL CompareFormat(VXINSTANCE* pvx, const SURFOBJ* psoSrc, LONG dLeft, LONG sLeft) {
  if (pvx->vColorCaps == Color_Cap_16) {
    return psoSrc->iBitmapFormat == BMF_4BPP && ((dLeft ^ sLeft) & 1) == 0;
  }
  return psoSrc->iBitmapFormat == BMF_8BPP;
}

enum class CompareResult { kDeclined, kEqual, kChanged };

// Runs the scroll compare of S (in the source) against D (on the screen);
// anything outside its preconditions declines.
CompareResult RunScrollCompare(VXINSTANCE* pvx, SURFOBJ* psoSrc, const RECTL& S, const RECTL& D,
                               RECTL* pN) {
  const SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  const RECTL rclBitmap{0, 0, psoSrc->sizlBitmap.cx, psoSrc->sizlBitmap.cy};
  if (S.top != 0 || vx::RectEmpty(S) || !vx::RectContains(rclBitmap, S)) return CompareResult::kDeclined;
  if (Width(D) != Width(S) || Height(D) != Height(S)) return CompareResult::kDeclined;
  if (!vx::RectContains(ScreenRect(psoPVB), D)) return CompareResult::kDeclined;
  if (!CompareFormat(pvx, psoSrc, D.left, S.left)) return CompareResult::kDeclined;
  const BOOL f16 = pvx->vColorCaps == Color_Cap_16;
  if (psoPVB->iBitmapFormat != (f16 ? BMF_4BPP : BMF_8BPP)) return CompareResult::kDeclined;
  const BOOL ok = f16 ? ScrollCompare16(pvx, psoPVB, psoSrc, &S, &D, pN)
                      : ScrollCompare256(pvx, psoPVB, psoSrc, &S, &D, pN);
  if (!ok) return CompareResult::kDeclined;
  if (pN->top == pN->bottom) {
    VXDebugPrintLevel(pvx, 1, "DrvCopyBits: scroll compare found an exact match\n");
    return CompareResult::kEqual;
  }
  return CompareResult::kChanged;
}

// Sends the changed part of a compared copy: the whole copy goes into the
// shadow screen, the changed rectangle (moved from S to D) from there.
BOOL SendCompared(VXINSTANCE* pvx, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                  POINTL* pptlSrc, const RECTL& S, const RECTL& D, const RECTL& N) {
  if (!RenderCopy(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc)) return FALSE;
  TrickArea(pvx, Offset(N, D.left - S.left, D.top - S.top));
  return TRUE;
}

// The clip's coverage of the source bitmap is below 6 percent.
BOOL IsSmallCoverage(CLIPOBJ* pco, const SURFOBJ* psoSrc) {
  struct {
    ULONG c;
    RECTL arcl[kCoverageBatch];
  } batch;
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_RIGHTDOWN, kCoverageBatch);
  int64_t sum = 0;
  BOOL fMore;
  do {
    batch.c = 0;
    fMore = CLIPOBJ_bEnum(pco, sizeof(batch), reinterpret_cast<ULONG*>(&batch));
    for (ULONG i = 0; i < batch.c && i < kCoverageBatch; i++) {
      const RECTL& r = batch.arcl[i];
      if (!vx::RectEmpty(r)) sum += int64_t{Width(r)} * Height(r);
    }
  } while (fMore);
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_RIGHTDOWN, kCoverageBatch);
  const int64_t area = int64_t{psoSrc->sizlBitmap.cx} * psoSrc->sizlBitmap.cy;
  return area != 0 && sum * 100 / area < kSmallCoveragePercent;
}

// Screen to screen: a SCRTOSCR command copying pixels the client has.
BOOL CopyScreenToScreen(VXINSTANCE* pvx, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                        POINTL* pptlSrc, const RECTL& B) {
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  const RECTL rclSrc{pptlSrc->x, pptlSrc->y, pptlSrc->x + Width(*prclTrg),
                     pptlSrc->y + Height(*prclTrg)};
  QueueLock lock(pvx);
  // A pending shadow-buffer command takes the copy in only when it covers
  // both what the copy reads and what it changes: one that covers only the
  // source would send the source's pixels, never the destination.
  const RECTL rclSensitive = vx::RectBound(rclSrc, B);
  PRTL_CRITICAL_SECTION pLock = nullptr;
  const BOOL fCovered = CoveredByPendingTrick(pvx, &rclSensitive, &pLock);
  lock.Adopt(pLock);
  if (!VXDrawShadow(pvx, [&] { return EngCopyBits(psoPVB, psoPVB, pco, pxlo, prclTrg, pptlSrc); })) {
    VXTrace(pvx, TT_ERROR, "DrvCopyBits: EngCopyBits failed");
    return FALSE;
  }
  if (fCovered) return TRUE;

  // The packet carries neither a translation nor rectangles off the screen.
  const RECTL rclScreen = ScreenRect(psoPVB);
  VXCOMMAND* pCmd = nullptr;
  if (IsTrivialXlate(pxlo) && vx::RectContains(rclScreen, *prclTrg) && vx::RectContains(rclScreen, rclSrc)) {
    pCmd = AllocVXCommand(pvx);
  }
  if (pCmd == nullptr) {
    lock.Release();
    TrickArea(pvx, B);
    return TRUE;
  }
  pCmd->CmdID = VXCOMMAND_SCRTOSCR;
  if (!SetCommandClip(pvx, pCmd, pco, CopyDirection(pptlSrc, prclTrg), B,
                      [&] { lock.Release(); })) {
    return TRUE;
  }
  pCmd->Flags = VXG_OPAQUE | VXG_DEPENDSONRECT;
  VXOpData<ScrToScrROP3Data>(pCmd)->ROP = kSrcCopy;
  pCmd->DependsOnRect = rclSrc;
  pCmd->AffectsRect = *prclTrg;
  SubmitVXCommand(pvx, pCmd, lock.held());
  return TRUE;
}

// A bitmap copy as a BITBLT command, or from the shadow screen when the
// producer declines the source.
BOOL CopyBitmapNormally(VXINSTANCE* pvx, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                        RECTL* prclTrg, POINTL* pptlSrc, const RECTL& B) {
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd != nullptr) {
    pCmd->CmdID = VXCOMMAND_BITBLT;
    if (!StoreBitmapInfo(pvx, psoSrc, pxlo, prclTrg, pptlSrc, pco, pCmd, FALSE)) {
      FreeVXCommand(pvx, pCmd);
      pCmd = nullptr;
    }
  }
  if (!RenderCopy(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc)) {
    if (pCmd != nullptr) FreeVXCommand(pvx, pCmd);
    return FALSE;
  }
  if (pCmd == nullptr) {
    TrickArea(pvx, B);
    return TRUE;
  }
  const CLIPTRACES traces{"nothing inside the clipping area!",
                          "CopyBits - Too many clipping rectangles", TRUE};
  if (!SetCommandClip(pvx, pCmd, pco, CopyDirection(pptlSrc, prclTrg), B, [] {}, traces)) {
    return TRUE;
  }
  VXOpData<BitBltData>(pCmd)->ROP = kSrcCopy;
  pCmd->Flags = VXG_OPAQUE;
  pCmd->AffectsRect = B;
  SubmitVXCommand(pvx, pCmd, FALSE);
  return TRUE;
}

// The funnel of repeated dialog repaints (FoxProSlowDialogPaintingFix):
// TRUE when the copy goes straight to the scroll compare.
BOOL RunFunnel(VXINSTANCE* pvx, SURFOBJ* psoSrc, XLATEOBJ* pxlo, const RECTL& S, const RECTL& D) {
  COPYBITSSTATE* pState = CopyState(pvx);
  const BOOL f16 = pvx->vColorCaps == Color_Cap_16;
  const LONG cx = psoSrc->sizlBitmap.cx;
  const LONG cy = psoSrc->sizlBitmap.cy;
  const BOOL fParity = ((D.left ^ S.left) & 1) == 0;
  const BOOL fFormat = (psoSrc->iBitmapFormat == BMF_4BPP && f16 && fParity) ||
                       (psoSrc->iBitmapFormat == BMF_8BPP && !f16);
  const BOOL fTrivial = IsTrivialXlate(pxlo);
  const BOOL C = fFormat && S.top == 0 && fTrivial && Width(S) < cx && S.bottom < cy;

  BOOL fChanged;
  if (!fTrivial && pxlo->iUniq == 0 && f16) {
    VXDebugPrintLevel(pvx, 1, "DrvCopyBits: cannot make the funnel check\n");
    fChanged = FALSE;
  } else {
    const ULONG xlateId =
        (!fTrivial && psoSrc->iBitmapFormat != BMF_1BPP) ? pxlo->iUniq : 0;
    fChanged = SurfHist_IsChangedSameXlate(pvx, psoSrc, xlateId);
  }

  const int64_t areaS = int64_t{Width(S)} * Height(S);
  const int64_t areaBitmap = int64_t{cx} * cy;
  if (!fChanged) {
    if (areaS > (areaBitmap >> kFunnelAreaShift) ||
        (Width(S) == kIconSize && Height(S) == kIconSize && cy == kIconSize)) {
      if (pState->FunnelState == 2 && C && fParity) return TRUE;
      pState->FunnelState = 0;
    } else {
      pState->FunnelState = pState->FunnelState == 1 ? 2 : 0;
    }
    return FALSE;
  }
  pState->FunnelState = pState->FunnelState == 0 ? 1 : 0;
  return C;
}

// The size filter for copies of part of a wide, short bitmap.
BOOL PassesSizeFilter(VXINSTANCE* pvx, SURFOBJ* psoSrc, XLATEOBJ* pxlo, const RECTL& S,
                      const RECTL& D) {
  const BOOL f16 = pvx->vColorCaps == Color_Cap_16;
  const LONG cx = psoSrc->sizlBitmap.cx;
  const BOOL fFormat =
      (psoSrc->iBitmapFormat == BMF_4BPP && f16 && ((D.left ^ S.left) & 1) == 0) ||
      (psoSrc->iBitmapFormat == BMF_8BPP && !f16);
  if (!fFormat || S.top != 0 || !IsTrivialXlate(pxlo) || S.bottom > kPartMaxBottom ||
      Width(S) < kPartMinWidth || cx < kPartMinBitmapWidth) {
    return FALSE;
  }
  if (!((S.bottom <= kPartShortBottom && S.bottom * kWholeAspect <= cx) || cx >= kPartWideWidth)) {
    return FALSE;
  }
  VXDebugPrintLevel(pvx, 1, "WFW: DC_RECT or trivial clipping!\n");
  VXDebugPrintLevel(pvx, 1, "WFW: passed size filter!\n");
  return SurfHist_HasChanged(pvx, psoSrc);
}

// A copy from an engine bitmap to the screen.
BOOL CopyBitmapToScreen(VXINSTANCE* pvx, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                        RECTL* prclTrg, POINTL* pptlSrc, const RECTL& B, BOOL fSmallCoverage) {
  const CACHESTATE* pCache = pvx->pCache;
  const BOOL fFoxPro = pCache->FoxProSlowDialogPaintingFix == 1;
  const BOOL f16 = pvx->vColorCaps == Color_Cap_16;
  const BOOL fTrivialXlate = IsTrivialXlate(pxlo);
  const BOOL fCacheable =
      !(!fTrivialXlate && pxlo->iUniq == 0) && (psoSrc->fjBitmap & BMF_DONTCACHE) == 0;
  const LONG cx = psoSrc->sizlBitmap.cx;
  const LONG cy = psoSrc->sizlBitmap.cy;
  const BYTE complexity = pco != nullptr ? pco->iDComplexity : DC_TRIVIAL;

  // A whole bitmap copied unclipped: try the scroll compare.
  if (pptlSrc->x == 0 && pptlSrc->y == 0 && complexity == DC_TRIVIAL && Width(*prclTrg) == cx &&
      Height(*prclTrg) == cy) {
    const LONG w = cx;
    const LONG h = cy;
    const BOOL fFormat = (psoSrc->iBitmapFormat == BMF_4BPP && f16 && (prclTrg->left & 1) == 0) ||
                         (psoSrc->iBitmapFormat == BMF_8BPP && !f16);
    const BOOL fWideShort =
        h < kWholeMaxHeight && w > kWholeMinWidth &&
        ((h < kWholeShortHeight && h * kWholeAspect <= w) || w > kWholeWideWidth);
    if (fFormat && fTrivialXlate && fWideShort &&
        (SurfHist_HasChanged(pvx, psoSrc) ||
         SurfHist_IsNewFrame(pvx, psoSrc, pco, pxlo, prclTrg->left, prclTrg->top))) {
      const RECTL S{0, 0, w, h};
      RECTL N{};
      switch (RunScrollCompare(pvx, psoSrc, S, *prclTrg, &N)) {
        case CompareResult::kEqual:
          return TRUE;
        case CompareResult::kChanged:
          return SendCompared(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc, S, *prclTrg, N);
        case CompareResult::kDeclined:
          break;
      }
    }
    return CopyBitmapNormally(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc, B);
  }

  BOOL fLastResort = FALSE;
  if (complexity == DC_COMPLEX) {
    if (fCacheable && !fSmallCoverage) {
      VXDebugPrintLevel(pvx, 1, "WFW: DC_COMPLEX clipping!\n");
      return CopyBitmapNormally(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc, B);
    }
    fLastResort = TRUE;
  } else if (!fCacheable) {
    fLastResort = TRUE;
  } else {
    RECTL D = *prclTrg;
    if (complexity == DC_RECT) D = vx::RectIntersect(D, pco->rclBounds);
    if (vx::RectEmpty(D)) return CopyBitmapNormally(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc, B);
    RECTL S{pptlSrc->x + D.left - prclTrg->left, pptlSrc->y + D.top - prclTrg->top, 0, 0};
    S.right = S.left + std::min(Width(D), cx - S.left);
    S.bottom = S.top + std::min(Height(D), cy - S.top);
    // The compare needs the destination the size of what the source holds.
    D.right = D.left + Width(S);
    D.bottom = D.top + Height(S);

    BOOL fCompare = FALSE;
    if (fFoxPro && RunFunnel(pvx, psoSrc, pxlo, S, D)) fCompare = TRUE;
    if (!fCompare && PassesSizeFilter(pvx, psoSrc, pxlo, S, D)) fCompare = TRUE;
    if (fCompare && !vx::RectEmpty(S) && !vx::RectEmpty(D)) {
      RECTL N{};
      switch (RunScrollCompare(pvx, psoSrc, S, D, &N)) {
        case CompareResult::kEqual:
          return TRUE;
        case CompareResult::kChanged:
          return SendCompared(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc, S, D, N);
        case CompareResult::kDeclined:
          break;
      }
    }
    return CopyBitmapNormally(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc, B);
  }

  if (fLastResort && (pCache->MSOffice97AssistantFix == 0 || fSmallCoverage)) {
    VXDebugPrintLevel(pvx, 1, "DrvCopyBits: path of last resort\n");
    if (!RenderCopy(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc)) return FALSE;
    TrickArea(pvx, *prclTrg);
    return TRUE;
  }
  return CopyBitmapNormally(pvx, psoSrc, pco, pxlo, prclTrg, pptlSrc, B);
}

}  // namespace

namespace vxblit {

BOOL StoreCommandBrush(VXINSTANCE* pvx, BRUSHOBJ* pbo, const POINTL* pptlBrush,
                       POINTL* pptlBrushOrg, CMDBRUSHOBJ* pBrushObj, RBRUSH* pRbrush) {
  if (pbo == nullptr) {
    VXTrace(pvx, TT_ERROR, "BitBlt: a pattern is required but there is no brush");
    return FALSE;
  }
  if (pbo->iSolidColor == VX_SOLID_NONE && pbo->pvRbrush == nullptr) {
    pbo->pvRbrush = BRUSHOBJ_pvGetRbrush(pbo);
    if (pbo->pvRbrush == nullptr) return FALSE;
  }
  CopyBrushToCommand(pbo, pBrushObj, pRbrush);
  *pptlBrushOrg = pptlBrush != nullptr ? *pptlBrush : POINTL{0, 0};
  return TRUE;
}

}  // namespace vxblit

ULONG CopyDirection(const POINTL* pptlSrc, const RECTL* prclTrg) {
  const BOOL fUp = pptlSrc->y < prclTrg->top;
  const BOOL fLeft = pptlSrc->x < prclTrg->left;
  if (fUp) return fLeft ? CD_LEFTUP : CD_RIGHTUP;
  return fLeft ? CD_LEFTDOWN : CD_RIGHTDOWN;
}

BOOL GenerateScrToScr(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  ScrToScrROP3Data* pData = VXOpData<ScrToScrROP3Data>(pCmd);
  VXASSERT(pvx, !RectIsEmpty(&pCmd->AffectsRect) && !RectIsEvil(&pCmd->AffectsRect));
  if (RectIsEmpty(&pCmd->AffectsRect) || RectIsEvil(&pCmd->AffectsRect) ||
      RectIsEvil(&pCmd->DependsOnRect)) {
    return FALSE;
  }
  // The clip is cut to the destination here too: with queue and toss off
  // it arrives as the engine gave it, and the client, which learns only the
  // destination's corner, must not copy outside it.
  if (!IntersectClipping(pvx, pCmd)) return TRUE;

  BYTE* const pBuffer = pvx->pTransmit->ptransmit_buffer;
  BYTE* pb = pBuffer;
  const ULONG rop = pData->ROP & 0xFF;
  *pb++ = SCRTOSCR_PACKET;
  WritePackedPoint(pb, pCmd->DependsOnRect.left | (pCmd->cClipRects != 0 ? SCRTOSCR_X_CLIP : 0),
                   pCmd->DependsOnRect.top | (rop == kSrcCopy ? SCRTOSCR_Y_SRCCOPY : 0));
  pb += 3;
  ULONG count = 4;
  if (rop != kSrcCopy) {
    *pb++ = static_cast<BYTE>(rop);
    count++;
    if (IsPatternROP(rop)) {
      VXASSERT(pvx, pData->BrushObj.iSolidColor != VX_SOLID_NONE ||
                        pData->BrushObj.pvRbrush != nullptr);
      if (!BrushDataStream(pvx, &pData->BrushObj, &pData->ptlBrushOrg, &pb, &count)) {
        return FALSE;
      }
    }
  }

  const RECTL& r = pCmd->AffectsRect;
  if (pCmd->cClipRects == 0) {
    WriteRectPosition(pb, r.left, r.top, 0);
    BYTE* pLink = pb + 1;
    pb += 3;
    count += 3;
    count += EncodeRectSize(pvx, &pb, pLink, static_cast<ULONG>(r.right - r.left),
                            static_cast<ULONG>(r.bottom - r.top),
                            &pvx->pBlit->Clip.ScrToScrRectSize);
    VXASSERT(pvx, static_cast<ULONG>(pb - pBuffer) == count);
    return Send_Transmit_Buffer(pvx, pBuffer, count, TRUE);
  }

  WritePackedPoint(pb, r.left, r.top);
  pb += 3;
  count += 3;
  if (pCmd->cClipRects == 1) {
    ENUMRECTS one{1, {pCmd->SimpleClipRect}};
    return CmplxClipDataStream(pvx, &pCmd->AffectsRect, &one, pb, count, 0);
  }
  if (pCmd->pComplexClipRects == nullptr) return FALSE;
  return CmplxClipDataStream(pvx, &pCmd->AffectsRect, pCmd->pComplexClipRects, pb, count, 0);
}

BOOL CopyBitsAttach(VXINSTANCE* pvx) {
  COPYBITSSTATE* p = CopyState(pvx);
  p->FunnelState = 0;
  p->LastCopySourceUniq = 0;
  p->aulMaskXlate16[0] = 0;
  p->aulMaskXlate16[1] = 15;
  p->aulMaskXlate256[0] = 0;
  p->aulMaskXlate256[1] = 255;
  p->MaskXlate16 = XLATEOBJ{1, XO_TABLE, PAL_INDEXED, PAL_INDEXED, 2, p->aulMaskXlate16};
  p->MaskXlate256 = XLATEOBJ{1, XO_TABLE, PAL_INDEXED, PAL_INDEXED, 2, p->aulMaskXlate256};
  p->aulInvMaskXlate16[0] = 15;
  p->aulInvMaskXlate16[1] = 0;
  p->aulInvMaskXlate256[0] = 255;
  p->aulInvMaskXlate256[1] = 0;
  p->InvMaskXlate16 = XLATEOBJ{2, XO_TABLE, PAL_INDEXED, PAL_INDEXED, 2, p->aulInvMaskXlate16};
  p->InvMaskXlate256 = XLATEOBJ{2, XO_TABLE, PAL_INDEXED, PAL_INDEXED, 2, p->aulInvMaskXlate256};
  return TRUE;
}

const VXCOMMANDKIND ScrToScrCommandKind = {
    VXCOMMAND_SCRTOSCR, GenerateScrToScr, nullptr, sizeof(ScrToScrROP3Data),
    nullptr,            nullptr,          nullptr, MAX_CLIP_RECTS};

BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                 RECTL* prclDest, POINTL* pptlSrc) {
  VXINSTANCE* pvx = InstanceOf(psoDest);
  if (pvx == nullptr) pvx = InstanceOf(psoSrc);
  if (pvx == nullptr) return EngCopyBits(psoDest, psoSrc, pco, pxlo, prclDest, pptlSrc);
  VXEntryGate gate(pvx);
  if (!gate) return TRUE;
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  if (psoPVB == nullptr || psoSrc == nullptr || prclDest == nullptr || pptlSrc == nullptr) {
    return FALSE;
  }

  // Heuristic preamble of the dialog repaint fix.
  COPYBITSSTATE* pState = CopyState(pvx);
  BOOL fSmallCoverage = FALSE;
  if (pvx->pCache->FoxProSlowDialogPaintingFix == 1) {
    if (pState->FunnelState != 0 && psoSrc->iUniq != pState->LastCopySourceUniq) {
      pState->FunnelState = 0;
    }
    if (pco != nullptr && pco->iDComplexity == DC_COMPLEX && pco->iFComplexity == FC_RECT4 &&
        IsTrivialXlate(pxlo) && psoSrc->iType == STYPE_BITMAP &&
        !SurfHist_IsUnchangedTrivial(pvx, psoSrc)) {
      fSmallCoverage = IsSmallCoverage(pco, psoSrc);
    }
    pState->LastCopySourceUniq = psoSrc->iUniq;
  }

  // A copy into a bitmap touches only that bitmap.
  if (psoDest->iType != STYPE_DEVICE) {
    return EngCopyBits(psoDest, Pvb(pvx, psoSrc), pco, pxlo, prclDest, pptlSrc);
  }

  const RECTL B = vx::RectIntersect(EffectiveBounds(prclDest, pco), ScreenRect(psoPVB));
  if (vx::RectEmpty(B)) return TRUE;

  if (psoSrc->iType == STYPE_DEVICE) {
    return CopyScreenToScreen(pvx, pco, pxlo, prclDest, pptlSrc, B);
  }
  if (psoSrc->iType != STYPE_BITMAP) {
    if (!RenderCopy(pvx, psoSrc, pco, pxlo, prclDest, pptlSrc)) return FALSE;
    TrickArea(pvx, B);
    return TRUE;
  }
  return CopyBitmapToScreen(pvx, psoSrc, pco, pxlo, prclDest, pptlSrc, B, fSmallCoverage);
}
