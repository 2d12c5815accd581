// DrvPaint and the PATBLT command: the shadow screen is painted through the
// engine, then the fill is queued and later sent as a PATBLT packet.
#include "copybits_int.h"

#include <vxblit/blit.h>
#include <vxblit/brush.h>
#include <vxblit/clip.h>
#include <vxblit/paint.h>
#include <vxinst/device.h>
#include <vxinst/gate.h>
#include <vxtx/transmit.h>

// Turns the engine's pattern fills into queued commands and later into packets. DrvPaint maps the
// mix through this table, paints the shadow screen, then queues either a fill with its own copy of
// clip and brush or, when that cannot be built, a shadow-buffer send of the same area.
// GeneratePatBlt later encodes the queued fill, relying on the brush and rectangle size memories
// in pvx->pBlit. PaintAttach must have run first, as it registers the generator and the operation
// data size. In the table, mix 13 (R2_COPYPEN) gives 0xF0, the plain pattern.
const BYTE MixToRop3[16] = {0xFF, 0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A,
                            0x5F, 0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA};

namespace {

// The fill's area: the clip's bounds, kept on the screen (a trivial clip may
// carry bounds far beyond it, and every rectangle of a command lies on it).
RECTL FillBounds(const CLIPOBJ* pco, const SURFOBJ* psoPVB) {
  return vx::RectIntersect(pco->rclBounds, vxblit::ScreenRect(psoPVB));
}

}  // namespace

BOOL DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  VXINSTANCE* pvx = pso != nullptr ? VXInstanceFromPdev(pso->dhpdev) : nullptr;
  VXEntryGate gate(pvx);
  if (!gate) return TRUE;
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  if (pco == nullptr || psoPVB == nullptr) return FALSE;
  const RECTL rclBounds = FillBounds(pco, psoPVB);
  const BOOL fVisible = !vx::RectEmpty(rclBounds);
  vxblit::QueueLock lock(pvx);

  // A background mix other than the foreground is a true ROP4, which the
  // protocol does not carry: the area goes from the shadow screen.
  if (((mix >> 8) & 0xFF) != (mix & 0xFF)) {
    VXDebugPrintLevel(pvx, 1, "DrvPaint - ROP4!! (%p) Bit blt tricking...\n",
                      static_cast<void*>(pso));
    lock.TakeIfTrickPending();
    if (!VXDrawShadow(pvx, [&] { return EngPaint(psoPVB, pco, pbo, pptlBrushOrg, mix); })) {
      VXTrace(pvx, TT_ERROR, "DrvPaint: EngPaint failed");
      return FALSE;
    }
    lock.Release();
    if (fVisible) SubmitBitBltTrick(pvx, &rclBounds);
    return TRUE;
  }

  const ULONG rop3 = MixToRop3[mix & 15];
  const BOOL fReadsDest = IsDestROP(rop3);
  if (fReadsDest && fVisible) {
    PRTL_CRITICAL_SECTION pLock = nullptr;
    const BOOL fCovered = CoveredByPendingTrick(pvx, &rclBounds, &pLock);
    lock.Adopt(pLock);
    if (fCovered) {
      // The pending shadow-buffer command sends these pixels.
      const BOOL ok =
          VXDrawShadow(pvx, [&] { return EngPaint(psoPVB, pco, pbo, pptlBrushOrg, mix); });
      if (!ok) VXTrace(pvx, TT_ERROR, "DrvPaint: EngPaint failed");
      return ok;
    }
  } else {
    lock.TakeIfTrickPending();
  }

  if (!VXDrawShadow(pvx, [&] { return EngPaint(psoPVB, pco, pbo, pptlBrushOrg, mix); })) {
    VXTrace(pvx, TT_ERROR, "DrvPaint: EngPaint failed");
    return FALSE;
  }
  if (!fVisible) return TRUE;

  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd == nullptr) {
    lock.Release();
    SubmitBitBltTrick(pvx, &rclBounds);
    return TRUE;
  }
  pCmd->CmdID = VXCOMMAND_PATBLT;
  if (!fReadsDest) pCmd->Flags |= VXG_OPAQUE;
  PatBltData* pData = VXOpData<PatBltData>(pCmd);
  pData->ROP = rop3;
  pData->RequiresPattern = IsPatternROP(rop3) ? 1 : 0;

  if (pco->iDComplexity == DC_COMPLEX &&
      !vxblit::SetCommandClip(pvx, pCmd, pco, CD_RIGHTDOWN, rclBounds, [&] { lock.Release(); })) {
    return TRUE;
  }

  if (pData->RequiresPattern && !vxblit::StoreCommandBrush(pvx, pbo, pptlBrushOrg,
                                                           &pData->ptlBrushOrg,
                                                           &pData->BrushObj, &pData->Rbrush)) {
    lock.Release();
    SubmitBitBltTrick(pvx, &rclBounds);
    FreeVXCommand(pvx, pCmd);
    return TRUE;
  }

  pCmd->AffectsRect = rclBounds;
  SubmitVXCommand(pvx, pCmd, lock.held());
  return TRUE;
}

BOOL GeneratePatBlt(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  PatBltData* pData = VXOpData<PatBltData>(pCmd);
  VXASSERT(pvx, !RectIsEmpty(&pCmd->AffectsRect) && !RectIsEvil(&pCmd->AffectsRect));
  VXASSERT(pvx, !IsSourceROP(pData->ROP));
  VXASSERT(pvx, (pData->RequiresPattern != 0) == (IsPatternROP(pData->ROP) != 0));
  VXASSERT(pvx, !pData->RequiresPattern || pData->BrushObj.iSolidColor != VX_SOLID_NONE ||
                    pData->BrushObj.pvRbrush != nullptr);

  BYTE* const pBuffer = pvx->pTransmit->ptransmit_buffer;
  BYTE code;
  if (pCmd->cClipRects >= 2) {
    if (pCmd->pComplexClipRects == nullptr) return FALSE;
    code = PATBLT_CLIP_PACKET;
  } else {
    code = PATBLT_PACKET;
    if (pCmd->cClipRects == 1) {
      pCmd->AffectsRect = vx::RectIntersect(pCmd->AffectsRect, pCmd->SimpleClipRect);
      if (vx::RectEmpty(pCmd->AffectsRect)) return TRUE;  // nothing of the fill is visible
    }
  }
  if (RectIsEmpty(&pCmd->AffectsRect) || RectIsEvil(&pCmd->AffectsRect)) return FALSE;

  BYTE* pb = pBuffer;
  *pb++ = code;
  *pb++ = static_cast<BYTE>(pData->ROP);
  ULONG count = 2;
  if (pData->RequiresPattern &&
      !BrushDataStream(pvx, &pData->BrushObj, &pData->ptlBrushOrg, &pb, &count)) {
    return FALSE;
  }
  if (code == PATBLT_CLIP_PACKET) {
    return CmplxClipDataStream(pvx, &pCmd->AffectsRect, pCmd->pComplexClipRects, pb, count, 0);
  }

  const RECTL& r = pCmd->AffectsRect;
  WriteRectPosition(pb, r.left, r.top, 0);
  BYTE* pLink = pb + 1;
  pb += 3;
  count += 3;
  count += EncodeRectSize(pvx, &pb, pLink, static_cast<ULONG>(r.right - r.left),
                          static_cast<ULONG>(r.bottom - r.top), &pvx->pBlit->Clip.PatBltRectSize);
  VXASSERT(pvx, static_cast<ULONG>(pb - pBuffer) == count);
  return Send_Transmit_Buffer(pvx, pBuffer, count, TRUE);
}

const VXCOMMANDKIND PatBltCommandKind = {
    VXCOMMAND_PATBLT, GeneratePatBlt, nullptr, sizeof(PatBltData),
    ResetBrushState,  &BrushCmdHook,  nullptr, MAX_CLIP_RECTS};
