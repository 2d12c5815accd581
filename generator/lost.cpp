// Pixels the client lacks: areas whose shadow-buffer command could not be
// sent even on its second try (out of memory). Nothing else would ever send
// them, so their bounding box is kept and sent again from the shadow buffer
// after the next command that succeeds. Until then a command that copies
// from the area on the client copies stale pixels: its destination joins the
// area. Kept by the one thread that generates (the generator thread, or the
// submitting thread with queue and toss disabled), under the queue lock.
#include "genint.h"
#include <engine/rect.h>

#include <vxtx/transmit.h>

namespace {

constexpr ULONG kIdleTries = 4;

void Join(VXGENSTATE* pGen, const RECTL& r) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  if (!pGen->fLost) {
    pGen->rclLost = r;
    pGen->fLost = TRUE;
    return;
  }
  RECTL& l = pGen->rclLost;
  if (r.left < l.left) l.left = r.left;
  if (r.top < l.top) l.top = r.top;
  if (r.right > l.right) l.right = r.right;
  if (r.bottom > l.bottom) l.bottom = r.bottom;
}

// The kept area to send now, taken out; FALSE when there is none or when it
// waits for a command to succeed. Once the area is kept, the generator tries
// again a few times when it runs out of work, and for as long as each try
// gets further than the one before (the memory that holds a command's bytes
// grew: a large area may need several steps of it); after that only a
// command that succeeds shows that trying again is worth it.
BOOL TakeLost(VXINSTANCE* pvx, BOOL fSucceeded, BOOL fIdle, RECTL* prcl) {
  VXGENSTATE* pGen = pvx->pGen;
  RtlEnterCriticalSection(&pGen->QueueLock);
  const ULONG cbHeld = TransmitHeldCapacity(pvx);
  if (fSucceeded || cbHeld > pGen->cbLostHeld) pGen->cLostTries = 0;
  pGen->cbLostHeld = cbHeld;
  BOOL fTake = pGen->fLost && (fSucceeded || (fIdle && pGen->cLostTries < kIdleTries));
  if (fTake) {
    if (!fSucceeded) pGen->cLostTries++;
    *prcl = pGen->rclLost;
    pGen->fLost = FALSE;
  }
  RtlLeaveCriticalSection(&pGen->QueueLock);
  return fTake;
}

// Nothing kept, the common case: no lock. The tries start afresh after a
// success (only the generating thread counts them).
BOOL SkipLost(VXGENSTATE* pGen, BOOL fSucceeded) {
  if (pGen->fLost.load(std::memory_order_relaxed) ||
      pGen->fLostState.load(std::memory_order_relaxed))
    return FALSE;
  if (fSucceeded) pGen->cLostTries = 0;
  return TRUE;
}

// Whether to build the lost state's command now: after a command that
// succeeded, or a few times when the generator runs out of work.
BOOL TakeLostState(VXGENSTATE* pGen, BOOL fSucceeded, BOOL fIdle) {
  if (fSucceeded) pGen->cLostStateTries = 0;
  if (!pGen->fLostState.load() || pGen->pfnResendLost == nullptr) return FALSE;
  if (!fSucceeded && !(fIdle && pGen->cLostStateTries < kIdleTries)) return FALSE;
  if (!fSucceeded) pGen->cLostStateTries++;
  pGen->fLostState = FALSE;
  return TRUE;
}

// The lost state's command, or NULL (nothing missing, or kept for later).
VXCOMMAND* BuildLostState(VXINSTANCE* pvx) {
  VXCOMMAND* pCmd = nullptr;
  if (!pvx->pGen->pfnResendLost(pvx, &pCmd)) {
    pvx->pGen->fLostState = TRUE;
    return nullptr;
  }
  if (pCmd != nullptr) VXTrace(pvx, TT_ERROR, "VXGEN: sending lost state again");
  return pCmd;
}

void TraceAgain(VXINSTANCE* pvx, const RECTL& r) {
  VXTrace(pvx, TT_ERROR, "VXGEN: sending the kept area (%d,%d)-(%d,%d) again", r.left, r.top, r.right,
          r.bottom);
}

}  // namespace

void VXGenRegisterResend(VXINSTANCE* pvx, PFN_VXRESENDLOST pfnResendLost) {
  pvx->pGen->pfnResendLost = pfnResendLost;
}

void VXGenKeepLostState(VXINSTANCE* pvx) {
  VXTrace(pvx, TT_ERROR, "VXGEN: state kept to send again");
  pvx->pGen->fLostState = TRUE;
}

void VXGenDropFailed(VXINSTANCE* pvx, const VXCOMMAND* pCmd) {
  VXTrace(pvx, TT_ERROR, "VXGEN: command %u failed twice and is dropped",
          static_cast<unsigned>(pCmd->CmdID));
  // A palette the client never got goes again once commands succeed.
  if (pCmd->CmdID == VXCOMMAND_SETPALETTE) VXGenKeepLostState(pvx);
}

void VXGenKeepLost(VXINSTANCE* pvx, const RECTL* prcl) {
  VXGENSTATE* pGen = pvx->pGen;
  VXTrace(pvx, TT_ERROR, "VXGEN: area (%d,%d)-(%d,%d) kept to send again", prcl->left, prcl->top,
          prcl->right, prcl->bottom);
  RtlEnterCriticalSection(&pGen->QueueLock);
  Join(pGen, *prcl);
  RtlLeaveCriticalSection(&pGen->QueueLock);
}

void VXGenSpreadLost(VXINSTANCE* pvx, const VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  if (!pGen->fLost.load(std::memory_order_relaxed)) return;
  if ((pCmd->Flags & (VXG_NOTVISIBLE | VXG_DEPENDSONRECT)) != VXG_DEPENDSONRECT) return;
  RtlEnterCriticalSection(&pGen->QueueLock);
  if (pGen->fLost && vx::RectsOverlap(pCmd->DependsOnRect, pGen->rclLost)) Join(pGen, pCmd->AffectsRect);
  RtlLeaveCriticalSection(&pGen->QueueLock);
}

void VXGenQueueLost(VXINSTANCE* pvx, BOOL fSucceeded) {
  VXGENSTATE* pGen = pvx->pGen;
  if (SkipLost(pGen, fSucceeded)) return;
  RtlEnterCriticalSection(&pGen->QueueLock);
  const BOOL fIdle = pGen->QueueEntryCount == 0;
  RECTL rcl;
  if (TakeLost(pvx, fSucceeded, fIdle, &rcl)) {
    TraceAgain(pvx, rcl);
    QueueBitBltTrick(pvx, &rcl);
  }
  if (TakeLostState(pGen, fSucceeded, fIdle)) {
    if (VXCOMMAND* pCmd = BuildLostState(pvx)) EnqueueVXCommand(pvx, pCmd);
  }
  RtlLeaveCriticalSection(&pGen->QueueLock);
}

void VXGenSendLostNow(VXINSTANCE* pvx, BOOL fSucceeded) {
  if (SkipLost(pvx->pGen, fSucceeded)) return;
  RECTL rcl;
  const BOOL fAfterSuccess = fSucceeded;
  while (TakeLost(pvx, fSucceeded, TRUE, &rcl)) {
    TraceAgain(pvx, rcl);
    VXGenSendTrickNow(pvx, &rcl);
    fSucceeded = FALSE;
  }
  if (!TakeLostState(pvx->pGen, fAfterSuccess, TRUE)) return;
  VXCOMMAND* pCmd = BuildLostState(pvx);
  if (pCmd == nullptr) return;
  // Tried twice, as a queued one is; then kept for the next success.
  if (!VXGenRunWhole(pvx, pCmd) && !VXGenRunWhole(pvx, pCmd)) VXGenKeepLostState(pvx);
  FreeVXCommand(pvx, pCmd);
}
