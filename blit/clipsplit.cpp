// Long clip lists sent as runs of packets of the command's own kind.
#include <vxblit/blit.h>
#include <vxblit/clip.h>
#include <vxblit/clipsplit.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

CLIPSPLITSTATE* Split(VXINSTANCE* pvx) { return &pvx->pBlit->ClipSplit; }

ULONG ListBytes(ULONG c) {
  return static_cast<ULONG>(offsetof(ENUMRECTS, arcl) + c * sizeof(RECTL));
}

// The clip fields a run replaces; put back after every run.
struct CLIPFIELDS {
  USHORT cClipRects;
  RECTL SimpleClipRect;
  ENUMRECTS* pComplexClipRects;
  RECTL AffectsRect;
};

CLIPFIELDS Save(const VXCOMMAND* pCmd) {
  return CLIPFIELDS{pCmd->cClipRects, pCmd->SimpleClipRect, pCmd->pComplexClipRects,
                    pCmd->AffectsRect};
}

void Restore(VXCOMMAND* pCmd, const CLIPFIELDS& f) {
  pCmd->cClipRects = f.cClipRects;
  pCmd->SimpleClipRect = f.SimpleClipRect;
  pCmd->pComplexClipRects = f.pComplexClipRects;
  pCmd->AffectsRect = f.AffectsRect;
}

// The generator installed in place of a split kind's own.
BOOL GenerateInRuns(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  const CLIPSPLITSTATE* p = Split(pvx);
  const PFN_VXGENERATE pfn = p->apfnPart[pCmd->CmdID];
  const ULONG cMax = p->acMax[pCmd->CmdID];
  if (pfn == nullptr) return FALSE;
  if (pCmd->cClipRects <= cMax) return pfn(pvx, pCmd);
  if (pCmd->pComplexClipRects == nullptr) return FALSE;
  // Every run must hold only rectangles inside the command's area, so that
  // no generator drops one and frees the run's list.
  if (!IntersectClipping(pvx, pCmd)) return TRUE;
  if (pCmd->cClipRects <= cMax) return pfn(pvx, pCmd);

  const CLIPFIELDS whole = Save(pCmd);
  const RECTL* prcl = &whole.pComplexClipRects->arcl[0];
  const ULONG n = whole.cClipRects;
  ENUMRECTS* pRun = nullptr;
  BOOL ok = TRUE;
  for (ULONG first = 0; ok && first < n; first += cMax) {
    const ULONG c = std::min(cMax, n - first);
    Restore(pCmd, whole);
    if (c == 1) {
      pCmd->cClipRects = 1;
      pCmd->SimpleClipRect = prcl[first];
      pCmd->pComplexClipRects = nullptr;
    } else {
      if (pRun == nullptr) pRun = static_cast<ENUMRECTS*>(CtxAlloc(pvx, pCmd, ListBytes(cMax)));
      if (pRun == nullptr) {
        VXTrace(pvx, TT_ERROR, "Memory allocation failed for a clip run");
        ok = FALSE;
        break;
      }
      pRun->c = c;
      std::memcpy(&pRun->arcl[0], prcl + first, c * sizeof(RECTL));
      pCmd->cClipRects = static_cast<USHORT>(c);
      pCmd->pComplexClipRects = pRun;
    }
    ok = pfn(pvx, pCmd);
    // A generator that freed the run's list has cleared the pointer.
    if (c > 1 && pCmd->pComplexClipRects == nullptr) pRun = nullptr;
  }
  Restore(pCmd, whole);
  if (pRun != nullptr) CtxFree(pvx, pCmd, pRun);
  return ok;
}

}  // namespace

BOOL ClipSplitRegister(VXINSTANCE* pvx, BYTE CmdID, ULONG cMax) {
  if (CmdID >= VXCOMMAND_KINDS || cMax == 0 || cMax > MAX_CLIP_RECTS) return FALSE;
  VXGENSTATE* pGen = pvx->pGen;
  CLIPSPLITSTATE* p = Split(pvx);
  if (pGen->apfnGenerate[CmdID] == nullptr) return FALSE;
  if (pGen->apfnGenerate[CmdID] != GenerateInRuns) {
    p->apfnPart[CmdID] = pGen->apfnGenerate[CmdID];
    pGen->apfnGenerate[CmdID] = GenerateInRuns;
  }
  p->acMax[CmdID] = cMax;
  return TRUE;
}

ULONG ClipSplitLimit(VXINSTANCE* pvx, BYTE CmdID) {
  if (pvx->pBlit == nullptr || CmdID >= VXCOMMAND_KINDS) return MAX_CLIP_RECTS;
  return Split(pvx)->acMax[CmdID] != 0 ? CLIPSPLIT_MAX_RECTS : MAX_CLIP_RECTS;
}

BOOL ClipSplitAttach(VXINSTANCE* pvx) {
  for (const VXCOMMANDKIND* pKind : pvx->pGen->apKind)
    if (pKind != nullptr && pKind->cClipRun != 0 && !ClipSplitRegister(pvx, pKind->CmdID, pKind->cClipRun))
      return FALSE;
  return TRUE;
}
