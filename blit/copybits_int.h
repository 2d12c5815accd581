// Helpers shared by DrvBitBlt and DrvCopyBits.
#pragma once

#include <vxblit/blit.h>
#include <engine/rect.h>
#include <vxblit/clip.h>
#include <vxblit/copybits.h>
#include <vxinst/device.h>
#include <vxgen/queuelock.h>

#include <algorithm>

namespace vxblit {

constexpr ULONG kSrcCopy = 0xCC;

using QueueLock = EntryQueueLock;

inline VXINSTANCE* InstanceOf(const SURFOBJ* pso) {
  return (pso != nullptr && pso->iType == STYPE_DEVICE) ? VXInstanceFromPdev(pso->dhpdev)
                                                         : nullptr;
}

inline RECTL ScreenRect(const SURFOBJ* psoPVB) {
  return RECTL{0, 0, psoPVB->sizlBitmap.cx, psoPVB->sizlBitmap.cy};
}

// The effective bounds: the target, cut to the clip's bounds when a clip is
// given.
inline RECTL EffectiveBounds(const RECTL* prclTrg, const CLIPOBJ* pco) {
  return pco != nullptr ? vx::RectIntersect(*prclTrg, pco->rclBounds) : *prclTrg;
}

// Queues a shadow-buffer command for the part of r that lies on the screen.
inline void TrickArea(VXINSTANCE* pvx, const RECTL& r) {
  const RECTL a = vx::RectIntersect(r, ScreenRect(pvx->vpdsurf->psoPVB));
  if (!vx::RectEmpty(a)) SubmitBitBltTrick(pvx, &a);
}

// The shadow screen standing in for the device surface.
inline SURFOBJ* Pvb(VXINSTANCE* pvx, SURFOBJ* pso) {
  return (pso != nullptr && pso->iType == STYPE_DEVICE) ? pvx->vpdsurf->psoPVB : pso;
}

// Messages for the two results of SetClipping that queue nothing.
struct CLIPTRACES {
  PCSTR pszNothing;    // nothing visible (level 1), or none
  PCSTR pszFallback;   // the clip cannot be carried, or none
  BOOL fFallbackError; // the fallback message is an error, not a level-1 note
};

// Sets a fresh command's clip from pco and settles the results that queue
// nothing of it: 0 (nothing visible) frees the command; -1 (the clip cannot
// be carried) lets the caller's queue lock go (release()), sends B from the
// shadow screen and frees the command. TRUE: the clip is set, go on with the
// command; FALSE: the command is gone and the entry point returns TRUE.
template <class Release>
[[nodiscard]] BOOL SetCommandClip(VXINSTANCE* pvx, VXCOMMAND* pCmd, CLIPOBJ* pco, ULONG iDirection,
                    const RECTL& B, Release&& release, const CLIPTRACES& traces = {}) {
  const LONG clip = SetClipping(pvx, pCmd, pco, iDirection);
  if (clip > 0) return TRUE;
  if (clip == 0) {
    if (traces.pszNothing != nullptr) VXDebugPrintLevel(pvx, 1, "%s\n", traces.pszNothing);
  } else {
    if (traces.pszFallback != nullptr) {
      if (traces.fFallbackError) {
        VXTrace(pvx, TT_ERROR, "%s", traces.pszFallback);
      } else {
        VXDebugPrintLevel(pvx, 1, "%s\n", traces.pszFallback);
      }
    }
    release();
    TrickArea(pvx, B);
  }
  FreeVXCommand(pvx, pCmd);
  return FALSE;
}

// Copies the engine's brush into a command, realizing it first when needed.
// FALSE when it cannot be realized.
[[nodiscard]] BOOL StoreCommandBrush(VXINSTANCE* pvx, BRUSHOBJ* pbo, const POINTL* pptlBrush,
                       POINTL* pptlBrushOrg, CMDBRUSHOBJ* pBrushObj, RBRUSH* pRbrush);

}  // namespace vxblit
