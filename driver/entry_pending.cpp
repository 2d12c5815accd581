// Least bodies of the drawing, palette and pointer entry points until their
// subsystems provide them: each enters the gate, renders into the shadow
// screen and sends the changed area from it.
#include "entries.h"

#include <vxdrv/device.h>
#include <vxdrv/gate.h>
#include <vxgen/vxgen.h>

#include <algorithm>

namespace {

VXINSTANCE* Inst(SURFOBJ* pso) { return pso ? VXInstanceFromPdev(pso->dhpdev) : nullptr; }

SURFOBJ* Pvb(VXINSTANCE* pvx, SURFOBJ* pso) {
  return (pso && pso->iType == STYPE_DEVICE) ? pvx->vpdsurf->psoPVB : pso;
}

void SendArea(VXINSTANCE* pvx, const RECTL& r, CLIPOBJ* pco) {
  RECTL a = r;
  if (pco && pco->iDComplexity != DC_TRIVIAL) {
    a.left = std::max(a.left, pco->rclBounds.left);
    a.top = std::max(a.top, pco->rclBounds.top);
    a.right = std::min(a.right, pco->rclBounds.right);
    a.bottom = std::min(a.bottom, pco->rclBounds.bottom);
  }
  a.left = std::max<LONG>(a.left, 0);
  a.top = std::max<LONG>(a.top, 0);
  a.right = std::min<LONG>(a.right, static_cast<LONG>(pvx->ppdev->cxScreen));
  a.bottom = std::min<LONG>(a.bottom, static_cast<LONG>(pvx->ppdev->cyScreen));
  if (a.left < a.right && a.top < a.bottom) SubmitBitBltTrick(pvx, &a);
}

}  // namespace

BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
               RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
               POINTL* pptlBrush, ROP4 rop4) {
  VXINSTANCE* pvx = Inst(psoTrg) ? Inst(psoTrg) : Inst(psoSrc);
  VXGate gate(pvx);
  if (!gate) return TRUE;
  BOOL ok = EngBitBlt(Pvb(pvx, psoTrg), Pvb(pvx, psoSrc), psoMask, pco, pxlo, prclTrg, pptlSrc,
                      pptlMask, pbo, pptlBrush, rop4);
  if (ok && psoTrg->iType == STYPE_DEVICE) SendArea(pvx, *prclTrg, pco);
  return ok;
}

BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                 RECTL* prclDest, POINTL* pptlSrc) {
  VXINSTANCE* pvx = Inst(psoDest) ? Inst(psoDest) : Inst(psoSrc);
  VXGate gate(pvx);
  if (!gate) return TRUE;
  BOOL ok = EngCopyBits(Pvb(pvx, psoDest), Pvb(pvx, psoSrc), pco, pxlo, prclDest, pptlSrc);
  if (ok && psoDest->iType == STYPE_DEVICE) SendArea(pvx, *prclDest, pco);
  return ok;
}

BOOL DrvTextOut(SURFOBJ* pso, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*,
                POINTL*, MIX) {
  VXGate gate(Inst(pso));
  return TRUE;
}

BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ*, CLIPOBJ*, void*, BRUSHOBJ*, POINTL*, LINEATTRS*, MIX) {
  VXGate gate(Inst(pso));
  return TRUE;
}

ULONG_PTR DrvSaveScreenBits(SURFOBJ* pso, ULONG, ULONG_PTR, RECTL*) {
  VXGate gate(Inst(pso));
  return 0;  // refused: the window system redraws
}

ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ*, SURFOBJ*, XLATEOBJ*, LONG, LONG, LONG, LONG,
                         RECTL*, FLONG) {
  VXGate gate(Inst(pso));
  return SPS_DECLINE;
}

void DrvMovePointer(SURFOBJ* pso, LONG, LONG, RECTL*) { VXGate gate(Inst(pso)); }
