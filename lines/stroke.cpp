// DrvStrokePath: the cosmetic path is copied into a STROKEPATH command (its
// sections, or for a complex clip the engine's clipped lines with their
// runs), drawn into the shadow screen, and queued. What the protocol cannot
// carry is drawn and sent from the shadow screen as a bitmap of its bounds.
#include <vxinst/device.h>
#include <engine/rect.h>
#include <vxinst/gate.h>
#include <vxgen/queuelock.h>
#include <vxlines/stroke.h>

#include <algorithm>
#include <cstring>

namespace {

using QueueLock = EntryQueueLock;

// Every pixel the stroke can touch: a pixel's major coordinate lies within
// the points' range, its minor coordinate is a value of the range rounded to
// the nearest pixel, so the right and bottom edges take the rounding up of
// the last value and one more.
RECTL PathPixelBounds(PATHOBJ* ppo) {
  RECTFX b{};
  PATHOBJ_vGetBounds(ppo, &b);
  if (b.xRight < b.xLeft || b.yBottom < b.yTop) return RECTL{0, 0, 0, 0};
  auto lo = [](FIX v) { return static_cast<LONG>(v >> 4); };
  auto hi = [](FIX v) { return static_cast<LONG>((static_cast<int64_t>(v) + 8) >> 4) + 1; };
  return RECTL{lo(b.xLeft), lo(b.yTop), hi(b.xRight), hi(b.yBottom)};
}

// The ROP2 of the mix reads the destination (all but black, not-copy, copy, white).
BOOL MixReadsDest(MIX mix) {
  switch (mix & 0x0F) {
    case R2_BLACK:
    case R2_NOTCOPYPEN:
    case R2_COPYPEN:
    case R2_WHITE & 0x0F:
      return FALSE;
    default:
      return TRUE;
  }
}

bool InRange(const POINTFIX& p) {
  return p.x >= VX_LINE_FIX_MIN && p.x <= VX_LINE_FIX_MAX && p.y >= VX_LINE_FIX_MIN &&
         p.y <= VX_LINE_FIX_MAX;
}

// Copies the sections: counted first, then copied whole. 1 done, 0 out of
// range, -1 no memory.
int CopySections(VXINSTANCE* pvx, VXCOMMAND* pCmd, PATHOBJ* ppo, StrokePathData* pData) {
  ULONG cSections = 0, cPoints = 0;
  PATHDATA pd{};
  BOOL more = TRUE;
  PATHOBJ_vEnumStart(ppo);
  while (more) {
    more = PATHOBJ_bEnum(ppo, &pd);
    ++cSections;
    cPoints += pd.count;
    for (ULONG i = 0; i < pd.count; ++i) {
      if (!InRange(pd.pptfx[i])) {
        VXTrace(pvx, TT_ERROR, "DrvStrokePath: [%d,%d] out of range", pd.pptfx[i].x,
                pd.pptfx[i].y);
        return 0;
      }
    }
  }
  const ULONG cb = cSections * sizeof(PATHDATA) + cPoints * sizeof(POINTFIX);
  BYTE* pBlock = static_cast<BYTE*>(CtxAlloc(pvx, pCmd, cb));
  if (pBlock == nullptr) {
    VXDebugPrint(pvx, "Memory allocation failed for stroke path data\n");
    return -1;
  }
  auto* pRecords = reinterpret_cast<PATHDATA*>(pBlock);
  auto* pPoints = reinterpret_cast<POINTFIX*>(pBlock + cSections * sizeof(PATHDATA));
  ULONG iSection = 0;
  more = TRUE;
  PATHOBJ_vEnumStart(ppo);
  while (more && iSection < cSections) {
    more = PATHOBJ_bEnum(ppo, &pd);
    if (pd.count > 0) std::memcpy(pPoints, pd.pptfx, pd.count * sizeof(POINTFIX));
    pRecords[iSection++] = PATHDATA{pd.flags, pd.count, pPoints};
    pPoints += pd.count;
  }
  pData->pSections = pBlock;
  pData->cSections = iSection;
  pData->cbSection = sizeof(PATHDATA);
  return 1;
}

int CopyClipLines(VXINSTANCE* pvx, VXCOMMAND* pCmd, PATHOBJ* ppo, CLIPOBJ* pco, SURFOBJ* pso,
                  LINEATTRS* pla, StrokePathData* pData) {
  alignas(CLIPLINE) BYTE buffer[CLIPLINE_BUFFER];
  auto* pcl = reinterpret_cast<CLIPLINE*>(buffer);
  ULONG cSections = 0;
  BOOL more = TRUE;
  PATHOBJ_vEnumStartClipLines(ppo, pco, pso, pla);
  while (more) {
    more = PATHOBJ_bEnumClipLines(ppo, CLIPLINE_BUFFER, pcl);
    ++cSections;
    if (!InRange(pcl->ptfxA) || !InRange(pcl->ptfxB)) {
      VXTrace(pvx, TT_ERROR, "DrvStrokePath: [%d,%d] [%d,%d] out of range", pcl->ptfxA.x,
              pcl->ptfxA.y, pcl->ptfxB.x, pcl->ptfxB.y);
      return 0;
    }
  }
  BYTE* pBlock = static_cast<BYTE*>(CtxAlloc(pvx, pCmd, cSections * CLIPLINE_BUFFER));
  if (pBlock == nullptr) {
    VXDebugPrint(pvx, "Memory allocation failed in strokepath\n");
    return -1;
  }
  more = TRUE;
  ULONG i = 0;
  PATHOBJ_vEnumStartClipLines(ppo, pco, pso, pla);
  while (more && i < cSections) {
    more = PATHOBJ_bEnumClipLines(ppo, CLIPLINE_BUFFER, reinterpret_cast<CLIPLINE*>(pBlock + i * CLIPLINE_BUFFER));
    ++i;
  }
  pData->pSections = pBlock;
  pData->cSections = i;
  pData->cbSection = CLIPLINE_BUFFER;
  return 1;
}

// Draws into the shadow screen and hands the command over (or, when pCmd
// is NULL, queues a shadow-buffer command for the bounds).
BOOL DrawAndSubmit(VXINSTANCE* pvx, VXCOMMAND* pCmd, QueueLock& lock, const RECTL& rclBounds,
                   PATHOBJ* ppo, CLIPOBJ* pco, void* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* pla, MIX mix) {
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  PATHOBJ_vEnumStart(ppo);
  if (!VXDrawShadow(pvx,
                    [&] { return EngStrokePath(psoPVB, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix); })) {
    VXDebugPrint(pvx, "EngStrokePath: failed!\n");
    if (pCmd) FreeVXCommand(pvx, pCmd);
    return FALSE;
  }
  if (pCmd) {
    SubmitVXCommand(pvx, pCmd, lock.held());
    lock.Release();
  } else {
    lock.Release();
    SubmitBitBltTrick(pvx, &rclBounds);
  }
  return TRUE;
}

}  // namespace

BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, void* pxo, BRUSHOBJ* pbo,
                   POINTL* pptlBrushOrg, LINEATTRS* pla, MIX mix) {
  VXINSTANCE* pvx = pso != nullptr ? VXInstanceFromPdev(pso->dhpdev) : nullptr;
  VXEntryGate gate(pvx);
  if (!gate) return TRUE;
  if (ppo == nullptr || pco == nullptr || pbo == nullptr || pla == nullptr) return FALSE;
  if ((ppo->fl & PO_BEZIERS) && pco->iDComplexity == DC_COMPLEX) return FALSE;
  if ((pla->fl & LA_GEOMETRIC) || pbo->iSolidColor == 0xFFFFFFFF) return FALSE;
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  if (psoPVB == nullptr) return FALSE;

  const RECTL rclScreen{0, 0, psoPVB->sizlBitmap.cx, psoPVB->sizlBitmap.cy};
  RECTL rclBounds = vx::RectIntersect(PathPixelBounds(ppo), rclScreen);
  if (pco->iDComplexity != DC_TRIVIAL) rclBounds = vx::RectIntersect(rclBounds, pco->rclBounds);
  if (vx::RectEmpty(rclBounds)) return TRUE;

  QueueLock lock(pvx);
  if (MixReadsDest(mix)) {
    PRTL_CRITICAL_SECTION pLock = nullptr;
    const BOOL fCovered = CoveredByPendingTrick(pvx, &rclBounds, &pLock);
    lock.Adopt(pLock);
    if (fCovered) {
      // A pending shadow-buffer command sends these pixels.
      PATHOBJ_vEnumStart(ppo);
      return VXDrawShadow(
          pvx, [&] { return EngStrokePath(psoPVB, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix); });
    }
  } else {
    lock.TakeIfTrickPending();
  }

  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd == nullptr)
    return DrawAndSubmit(pvx, nullptr, lock, rclBounds, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix);
  pCmd->CmdID = VXCOMMAND_STROKEPATH;
  pCmd->AffectsRect = rclBounds;
  pCmd->Flags = 0;
  StrokePathData* pData = VXOpData<StrokePathData>(pCmd);

  int copied = pco->iDComplexity == DC_COMPLEX
                   ? CopyClipLines(pvx, pCmd, ppo, pco, psoPVB, pla, pData)
                   : CopySections(pvx, pCmd, ppo, pData);
  if (copied > 0) {
    pData->flPath = ppo->fl;
    pData->cCurves = ppo->cCurves;
    pData->Clip = *pco;
    pData->Clip.pvEngine = nullptr;
    pData->Clip.rclBounds = vx::RectIntersect(pco->rclBounds, rclScreen);
    pData->iSolidColor = pbo->iSolidColor;
    pData->pvRbrush = pbo->pvRbrush;
    pData->LineAttrs = *pla;
    pData->LineAttrs.pstyle = nullptr;
    pData->mix = mix;
    if (pla->pstyle != nullptr && pla->cstyle > 0) {
      auto* pStyle = static_cast<FLOAT_LONG*>(CtxAlloc(pvx, pCmd, pla->cstyle * sizeof(FLOAT_LONG)));
      if (pStyle == nullptr) {
        VXDebugPrint(pvx, "Allocation failed for line attributes\n");
        copied = -1;
      } else {
        std::memcpy(pStyle, pla->pstyle, pla->cstyle * sizeof(FLOAT_LONG));
        pData->LineAttrs.pstyle = pStyle;
      }
    }
  }
  if (copied > 0 && !LinePacketCanCarry(pData)) {
    VXTrace(pvx, TT_ERROR, "DrvStrokePath: a style the line packet cannot carry");
    copied = 0;
  }
  if (copied <= 0) {
    // The fallback: the path goes from the shadow screen as a bitmap of its bounds.
    FreeVXCommand(pvx, pCmd);
    pCmd = nullptr;
  }
  return DrawAndSubmit(pvx, pCmd, lock, rclBounds, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix);
}

void StrokePathCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  StrokePathData* pData = VXOpData<StrokePathData>(pCmd);
  if (pData->LineAttrs.pstyle != nullptr) CtxFree(pvx, pCmd, pData->LineAttrs.pstyle);
  if (pData->pSections != nullptr) CtxFree(pvx, pCmd, pData->pSections);
  pData->LineAttrs.pstyle = nullptr;
  pData->pSections = nullptr;
}
