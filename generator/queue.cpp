// The command queue: submission, queue and toss, the pending shadow-buffer
// rule and flow control. Every function here that touches the queue runs
// under the queue lock.
#include <vxgen/vxgen.h>
#include <engine/rect.h>
#include <vxtx/transmit.h>

#include "genint.h"

#include <algorithm>

namespace {

constexpr LONG kMaxX = 1280;
constexpr LONG kMaxY = 1024;

// The spin before the generator sleeps: bounded by the measured cost of a
// wake-up, which starts at a guess and is never taken above a limit (a
// wake-up slower than that means a loaded machine, where spinning only takes
// a processor from the submitter).
constexpr int64_t kWakeCostGuessNs = 20000;
constexpr int64_t kWakeCostMaxNs = 50000;
constexpr int64_t kSpinFloorNs = 1000;  // the shortest spin the adaptation comes down to
constexpr int kPausesPerLook = 16;       // pauses between looks at the clock

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

int64_t PerfNow(VXINSTANCE* pvx) {
  int64_t c = 0;
  QueryPerformanceCounter(pvx->pPlatform, &c);
  return c;
}

// A command may still come without a wake-up: nothing was submitted since
// `seen`, and a drawing call is in progress or the last command was queued
// less than `window` counts ago (a session drawing a stream of calls spends
// a moment between them outside the driver).
bool SubmitterBusy(VXINSTANCE* pvx, ULONG seen, int64_t now, int64_t lastQueued, int64_t window) {
  VXGENSTATE* pGen = pvx->pGen;
  return pGen->vcEnqueued.load(std::memory_order_acquire) == seen && !pGen->vfKillThread.load() &&
         (pvx->vcInGate.load(std::memory_order_relaxed) > 0 || now - lastQueued < window);
}

// Spins while the session is drawing and may submit the next command, for
// no longer than sleeping and being woken would cost, and shorter after
// spins that ran out without a command (a loaded machine, where the
// submitter waits for a processor): each such spin halves the next one, each
// spin that found its command doubles it again.
void SpinForSubmitter(VXINSTANCE* pvx, ULONG seen, int64_t lastQueued) {
  VXGENSTATE* pGen = pvx->pGen;
  if (!pGen->fSpinMayPay) return;
  const int64_t ns = std::min(pGen->nsSpinLimit, pGen->nsWakeCost);
  const int64_t limit = ns * pGen->PerfFrequency / 1000000000;
  const int64_t start = PerfNow(pvx);
  int64_t now = start;
  for (; now - start < limit && SubmitterBusy(pvx, seen, now, lastQueued, limit); now = PerfNow(pvx))
    for (int i = 0; i < kPausesPerLook; ++i) CpuRelax();
  if (pGen->vcEnqueued.load(std::memory_order_acquire) != seen) {
    pGen->nsSpinLimit = std::min(2 * pGen->nsSpinLimit, kWakeCostMaxNs);
  } else if (now - start >= limit) {
    pGen->nsSpinLimit = std::max(pGen->nsSpinLimit / 2, kSpinFloorNs);
  }
}

// After a wake-up by a submitter (queue lock held): its cost joins the mean.
void MeasureWakeUp(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pGen->PerfSignalled == 0 || pGen->PerfFrequency <= 0) return;
  int64_t ns = (PerfNow(pvx) - pGen->PerfSignalled) * 1000000000 / pGen->PerfFrequency;
  pGen->PerfSignalled = 0;
  if (ns < 0) ns = 0;
  if (ns > kWakeCostMaxNs) ns = kWakeCostMaxNs;
  pGen->nsWakeCost += (ns - pGen->nsWakeCost) / 8;
}

VXCOMMAND* NextVisibleOlder(VXCOMMAND* p) {
  while (p != nullptr && (p->Flags & VXG_NOTVISIBLE)) p = p->pNext;
  return p;
}

// Leaves the lock for the wait on the low watermark; other submitters that
// wait as well are woken in turn.
void WaitForLowWatermark(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  pGen->cLowWatermarkWaiters++;
  RtlLeaveCriticalSection(&pGen->QueueLock);
  WaitForSingleObject(pGen->VXCQueueLowWatermarkEvent, INFINITE);
  RtlEnterCriticalSection(&pGen->QueueLock);
  pGen->cLowWatermarkWaiters--;
  if (pGen->cLowWatermarkWaiters > 0 && pGen->QueueEntryCount < VXC_LOW_WATERMARK) {
    SetEvent(pGen->VXCQueueLowWatermarkEvent);
  }
}

}  // namespace

void VXGenInitSpin(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  SYSTEM_INFO si{};
  GetSystemInfo(pvx->pPlatform, &si);
  int64_t frequency = 0;
  const BOOL fClock = QueryPerformanceFrequency(pvx->pPlatform, &frequency) && frequency > 0;
  RtlEnterCriticalSection(&pGen->QueueLock);
  pGen->PerfFrequency = frequency;
  pGen->fSpinMayPay = fClock && si.dwNumberOfProcessors > 1;
  pGen->nsWakeCost = kWakeCostGuessNs;
  pGen->nsSpinLimit = kWakeCostGuessNs;
  pGen->PerfSignalled = 0;
  pGen->PerfLastQueued = 0;
  RtlLeaveCriticalSection(&pGen->QueueLock);
}

void VXGenTraceEvil(VXINSTANCE* pvx, const VXCOMMAND* pCmd) {
  const RECTL& r = pCmd->AffectsRect;
  VXTrace(pvx, TT_ERROR, "Evil Rectangle: (%d,%d)-(%d,%d)", r.left, r.top, r.right, r.bottom);
  VXTrace(pvx, TT_ERROR, "Command ID : %d", pCmd->CmdID);
}

VXCOMMAND* VXGenNewTrick(VXINSTANCE* pvx, const RECTL* prcl) {
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd == nullptr) return nullptr;
  pCmd->CmdID = VXCOMMAND_BITBLTTRICK;
  pCmd->Flags = VXG_OPAQUE;
  pCmd->AffectsRect = *prcl;
  return pCmd;
}

BOOL RectIsEvil(const RECTL* prcl) {
  return prcl->left < 0 || prcl->top < 0 || prcl->right > kMaxX || prcl->bottom > kMaxY;
}

BOOL RectIsEmpty(const RECTL* prcl) { return vx::RectEmpty(*prcl); }

BOOL VXGenRectsMeet(VXGENSTATE* pGen, const RECTL* pR, const RECTL* pA) {
  BOOL fApart = FALSE;
  if (pR->bottom <= pA->top) { pGen->Stats.ShortCircuit[0]++; fApart = TRUE; }
  if (pR->right <= pA->left) { pGen->Stats.ShortCircuit[1]++; fApart = TRUE; }
  if (pR->left >= pA->right) { pGen->Stats.ShortCircuit[2]++; fApart = TRUE; }
  if (pR->top >= pA->bottom) { pGen->Stats.ShortCircuit[3]++; fApart = TRUE; }
  return !fApart;
}

void VXEnterQueueLock(VXINSTANCE* pvx) { RtlEnterCriticalSection(&pvx->pGen->QueueLock); }
void VXLeaveQueueLock(VXINSTANCE* pvx) { RtlLeaveCriticalSection(&pvx->pGen->QueueLock); }

void VXEnterShadowLock(VXINSTANCE* pvx) {
  if (pvx->pGen->fShadowLockReady) RtlEnterCriticalSection(&pvx->pGen->ShadowLock);
}
void VXLeaveShadowLock(VXINSTANCE* pvx) {
  if (pvx->pGen->fShadowLockReady) RtlLeaveCriticalSection(&pvx->pGen->ShadowLock);
}

void AssertQueueIsValid(VXINSTANCE* pvx) {
#if VX_DIAGNOSTICS
  VXGENSTATE* pGen = pvx->pGen;
  const ULONG n = pGen->QueueEntryCount;
  if (n == 0) {
    VXASSERT(pvx, pGen->pQueueHead == nullptr && pGen->pQueueTail == nullptr);
    return;
  }
  VXASSERT(pvx, pGen->pQueueHead != nullptr && pGen->pQueueTail != nullptr);
  if (pGen->pQueueHead == nullptr || pGen->pQueueTail == nullptr) return;
  VXASSERT(pvx, pGen->pQueueHead->pPrev == nullptr);
  VXASSERT(pvx, pGen->pQueueTail->pNext == nullptr);
  if (n == 1) VXASSERT(pvx, pGen->pQueueHead == pGen->pQueueTail);
  if (n == 2) {
    VXASSERT(pvx, pGen->pQueueHead->pNext == pGen->pQueueTail);
    VXASSERT(pvx, pGen->pQueueTail->pPrev == pGen->pQueueHead);
  }
  // AssertQueueEntryCountIsCorrect; a count beyond the pool means a cycle.
  ULONG c = 0;
  for (VXCOMMAND* p = pGen->pQueueHead; p != nullptr && c <= VXC_POOL_SIZE; p = p->pNext) {
    VXASSERT(pvx, p->pNext == nullptr || p->pNext->pPrev == p);
    c++;
  }
  VXASSERT(pvx, c == n);
#else
  (void)pvx;
#endif
}

void VXGenAssertNotQueued(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
#if VX_DIAGNOSTICS
  // Every way out of the queue clears both links.
  VXASSERT(pvx, pCmd != pvx->pGen->pQueueHead && pCmd->pPrev == nullptr);
#else
  (void)pvx;
  (void)pCmd;
#endif
}

void VXGenUncount(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pCmd->CmdID < VXCOMMAND_KINDS) {
    VXASSERT(pvx, pGen->QueuedByKind[pCmd->CmdID] > 0);
    pGen->QueuedByKind[pCmd->CmdID]--;
  }
  if (pCmd->fCounted & VXCOUNTED_READER) {
    VXASSERT(pvx, pGen->QueuedReaders > 0);
    pGen->QueuedReaders--;
  }
}

void EnqueueVXCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
#if VX_DIAGNOSTICS
  // AssertNotAlreadyInQueue
  ULONG c = 0;
  for (VXCOMMAND* p = pGen->pQueueHead; p != nullptr && c <= VXC_POOL_SIZE; p = p->pNext, c++) {
    VXASSERT(pvx, p != pCmd);
  }
#endif
  pGen->QueueEntryCount++;
  if (!pCmd->fCounted) {
    pCmd->fCounted = VXCOUNTED;
    if (pCmd->CmdID < VXCOMMAND_KINDS) pGen->QueuedByKind[pCmd->CmdID]++;
    if (!(pCmd->Flags & VXG_NOTVISIBLE) && VXIsReader(pCmd->Flags)) {
      pCmd->fCounted |= VXCOUNTED_READER;
      pGen->QueuedReaders++;
    }
  }
  const BOOL fWasEmpty = pGen->pQueueHead == nullptr;
  pCmd->pPrev = nullptr;
  pCmd->pNext = pGen->pQueueHead;
  if (pGen->pQueueHead != nullptr) pGen->pQueueHead->pPrev = pCmd;
  pGen->pQueueHead = pCmd;
  if (fWasEmpty) {
    pGen->pQueueTail = pCmd;
    // A generator that is still busy finds the command without a wake-up.
    if (pGen->fGenSleeping) {
      pGen->fGenSleeping = FALSE;
      if (pGen->fSpinMayPay) pGen->PerfSignalled = PerfNow(pvx);
      SetEvent(pGen->VXCQueueNoLongerEmptyEvent);
    }
  }
  if (pGen->fSpinMayPay) pGen->PerfLastQueued = PerfNow(pvx);
  AssertQueueIsValid(pvx);
}

VXCOMMAND* DequeueVXCommand(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  while (pGen->QueueEntryCount == 0) {
    const int64_t lastQueued = pGen->PerfLastQueued;
    RtlLeaveCriticalSection(&pGen->QueueLock);
    if (pGen->vfKillThread.load()) return nullptr;
    // Nothing more follows for now: whatever the staging buffer holds goes
    // out before the wait, even if the last commands produced no bytes.
    const ULONG seen = pGen->vcEnqueued.load(std::memory_order_acquire);
    TransmitFlushStaging(pvx);
    // A session that is drawing brings the next command within microseconds:
    // a short spin saves the submitter a wake-up and both a context switch.
    // A session that has gone idle does not spin.
    SpinForSubmitter(pvx, seen, lastQueued);
    RtlEnterCriticalSection(&pGen->QueueLock);
    if (pGen->QueueEntryCount != 0) break;
    pGen->fGenSleeping = TRUE;
    RtlLeaveCriticalSection(&pGen->QueueLock);
    if (pGen->vfKillThread.load()) return nullptr;
    WaitForSingleObject(pGen->VXCQueueNoLongerEmptyEvent, INFINITE);
    RtlEnterCriticalSection(&pGen->QueueLock);
    pGen->fGenSleeping = FALSE;
    MeasureWakeUp(pvx);
  }
  pGen->QueueEntryCount--;
  VXCOMMAND* pCmd = pGen->pQueueTail;
  pGen->pQueueTail = pCmd->pPrev;
  if (pGen->pQueueTail != nullptr) {
    pGen->pQueueTail->pNext = nullptr;
  } else {
    pGen->pQueueHead = nullptr;
  }
  pCmd->pPrev = nullptr;
  pCmd->pNext = nullptr;
  if (pGen->cLowWatermarkWaiters > 0 && pGen->QueueEntryCount < VXC_LOW_WATERMARK) {
    SetEvent(pGen->VXCQueueLowWatermarkEvent);
  }
  AssertQueueIsValid(pvx);
  return pCmd;
}

void RemoveFromQueue(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pCmd->pPrev != nullptr) {
    pCmd->pPrev->pNext = pCmd->pNext;
  } else {
    pGen->pQueueHead = pCmd->pNext;
  }
  if (pCmd->pNext != nullptr) {
    pCmd->pNext->pPrev = pCmd->pPrev;
  } else {
    pGen->pQueueTail = pCmd->pPrev;
  }
  pCmd->pNext = nullptr;
  pCmd->pPrev = nullptr;
  pGen->QueueEntryCount--;
  AssertQueueIsValid(pvx);
}

BOOL IsQueueEmpty(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pGen == nullptr || !pGen->fQueueLockReady) return TRUE;
  RtlEnterCriticalSection(&pGen->QueueLock);
  const BOOL fEmpty = pGen->QueueEntryCount == 0;
  RtlLeaveCriticalSection(&pGen->QueueLock);
  return fEmpty;
}

BOOL IsTrickPending(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (!pGen->fStarted) return FALSE;
  RtlEnterCriticalSection(&pGen->QueueLock);
  const BOOL f = pGen->QueuedByKind[VXCOMMAND_BITBLTTRICK] != 0;
  RtlLeaveCriticalSection(&pGen->QueueLock);
  return f;
}

BOOL NoLaterReader(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  for (VXCOMMAND* pN = pCmd->pPrev; pN != nullptr; pN = pN->pPrev) {
    if (pN->Flags & VXG_NOTVISIBLE) continue;
    if ((pN->Flags & VXG_DEPENDSONRECT) && vx::RectsOverlap(pN->DependsOnRect, pCmd->AffectsRect)) {
      pGen->Stats.Intersections++;
      return FALSE;
    }
    if (!(pN->Flags & VXG_OPAQUE) && vx::RectsOverlap(pN->AffectsRect, pCmd->AffectsRect)) {
      pGen->Stats.Intersections++;
      return FALSE;
    }
  }
  return TRUE;
}

BOOL NoLaterToucher(VXINSTANCE* pvx, const RECTL* pRect, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  for (VXCOMMAND* pN = pCmd->pPrev; pN != nullptr; pN = pN->pPrev) {
    if (pN->Flags & VXG_NOTVISIBLE) continue;
    if (vx::RectsOverlap(pN->AffectsRect, *pRect) ||
        ((pN->Flags & VXG_DEPENDSONRECT) && vx::RectsOverlap(pN->DependsOnRect, *pRect))) {
      pGen->Stats.Intersections++;
      return FALSE;
    }
  }
  return TRUE;
}

namespace {

// Which band of C the painted rectangle P covers: 0 none, else the edge that
// moves (1 top, 2 left, 3 right, 4 bottom), with C inside P as -1.
int ObscureKind(const RECTL& c, const RECTL& p) {
  if (vx::RectContains(p, c)) return -1;
  auto inside = [&p](LONG x, LONG y) {
    return p.left <= x && x < p.right && p.top <= y && y < p.bottom;
  };
  const BOOL tl = inside(c.left, c.top);
  const BOOL tr = inside(c.right - 1, c.top);
  const BOOL bl = inside(c.left, c.bottom - 1);
  const BOOL br = inside(c.right - 1, c.bottom - 1);
  if (tl && tr) return 1;
  if (tl && !tr && bl) return 2;
  if (!tl && br && tr) return 3;
  if (!tl && br && !tr && bl) return 4;
  return 0;
}

}  // namespace

BOOL ObscureCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd, const RECTL* pRect) {
  (void)pvx;
  RECTL& c = pCmd->AffectsRect;
  switch (ObscureKind(c, *pRect)) {
    case -1: return TRUE;
    case 1: c.top = pRect->bottom; break;
    case 2: c.left = pRect->right; break;
    case 3: c.right = pRect->left; break;
    case 4: c.bottom = pRect->top; break;
    default: break;
  }
  return FALSE;
}

BOOL ObscureScrToScr(VXINSTANCE* pvx, VXCOMMAND* pCmd, const RECTL* pRect) {
  RECTL& c = pCmd->AffectsRect;
  RECTL& d = pCmd->DependsOnRect;
  switch (ObscureKind(c, *pRect)) {
    case -1:
      VXDebugPrintLevel(pvx, 1, "scr to scr Completely obscured\n");
      return TRUE;
    case 1: d.top += pRect->bottom - c.top; c.top = pRect->bottom; break;
    case 2: d.left += pRect->right - c.left; c.left = pRect->right; break;
    case 3: d.right += pRect->left - c.right; c.right = pRect->left; break;
    case 4: d.bottom += pRect->top - c.bottom; c.bottom = pRect->top; break;
    default: break;
  }
  return FALSE;
}

ULONG TossObscured(VXINSTANCE* pvx, const RECTL* pRect, VXCOMMAND* pFrom) {
  VXGENSTATE* pGen = pvx->pGen;
  const long long area = static_cast<long long>(pRect->right - pRect->left) *
                        static_cast<long long>(pRect->bottom - pRect->top);
  if (area < static_cast<long long>(pGen->MinTossArea)) return 0;
  ULONG cTossed = 0;
  for (VXCOMMAND* pC = NextVisibleOlder(pFrom); pC != nullptr;) {
    VXCOMMAND* pOlder = NextVisibleOlder(pC->pNext);
    if (VXGenRectsMeet(pGen, pRect, &pC->AffectsRect)) {
      pGen->Stats.Intersections++;
      if (pGen->QueuedReaders == 0 || NoLaterReader(pvx, pC)) {
        const BOOL fGone = pC->CmdID == VXCOMMAND_SCRTOSCR ? ObscureScrToScr(pvx, pC, pRect)
                                                           : ObscureCommand(pvx, pC, pRect);
        if (fGone) {
          RemoveFromQueue(pvx, pC);
          FreeVXCommand(pvx, pC);
          cTossed++;
        }
      }
    }
    pC = pOlder;
  }
  return cTossed;
}

void TossObscuredByHead(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  VXCOMMAND* pHead = pGen->pQueueHead;
  if (pHead == nullptr || !(pHead->Flags & VXG_OPAQUE) || (pHead->Flags & VXG_NOTVISIBLE)) return;
  if (pHead->cClipRects > 4) return;

  // Covering rectangles: the clip as the engine gave it, cut to the area the
  // command paints, so that a clip reaching beyond the target never counts.
  RECTL arcl[4];
  ULONG c = 0;
  if (pHead->cClipRects == 0) {
    arcl[c++] = pHead->AffectsRect;
  } else if (pHead->cClipRects == 1) {
    arcl[c] = pHead->SimpleClipRect;
    if (vx::RectClip(arcl[c], pHead->AffectsRect)) c++;
  } else if (pHead->pComplexClipRects != nullptr) {
    const RECTL* prcl = &pHead->pComplexClipRects->arcl[0];
    for (ULONG i = pHead->cClipRects; i-- > 0;) {
      arcl[c] = prcl[i];
      if (vx::RectClip(arcl[c], pHead->AffectsRect)) c++;
    }
  }
  ULONG cTossed = 0;
  for (ULONG i = 0; i < c && pHead->pNext != nullptr; i++) {
    cTossed += TossObscured(pvx, &arcl[i], pHead->pNext);
  }
  pGen->Stats.OpsTossed += static_cast<LONG>(cTossed);
}

BOOL SubmitVXCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd, BOOL fLockHeld) {
  VXGENSTATE* pGen = pvx->pGen;
  pGen->Stats.OpsRequested++;
  if (!(pCmd->Flags & VXG_NOTVISIBLE) &&
      (RectIsEvil(&pCmd->AffectsRect) || RectIsEmpty(&pCmd->AffectsRect))) {
    VXGenTraceEvil(pvx, pCmd);
    VXASSERT(pvx, !RectIsEvil(&pCmd->AffectsRect));
  }

  if (!pGen->vfQueueAndToss) {
    // Generated at once on this thread; a failure sends the area's pixels.
    // The clip is cut to the command's area as on the generator thread, so
    // that generators never see a clip rectangle beyond the screen.
    if (!(pCmd->Flags & VXG_NOTVISIBLE) && pGen->pfnIntersectClipping != nullptr &&
        !pGen->pfnIntersectClipping(pvx, pCmd)) {
      FreeVXCommand(pvx, pCmd);  // clipped away: neither sent nor tossed
      return TRUE;
    }
    VXGenSpreadLost(pvx, pCmd);
    const BOOL fSent = VXGenRunWhole(pvx, pCmd);
    if (!fSent) {
      // A shadow-buffer command, and a command that changes nothing on the
      // screen (a palette), have no pixels to send instead: one more try.
      if (pCmd->CmdID == VXCOMMAND_BITBLTTRICK) {
        if (!VXGenRunWhole(pvx, pCmd)) {
          VXTrace(pvx, TT_ERROR, "VXGEN: shadow-buffer command failed");
          VXGenKeepLost(pvx, &pCmd->AffectsRect);
        }
      } else if (!(pCmd->Flags & VXG_NOTVISIBLE)) {
        VXGenSendTrickNow(pvx, &pCmd->AffectsRect);
      } else if (!VXGenRunWhole(pvx, pCmd)) {
        VXGenDropFailed(pvx, pCmd);
      }
    }
    pGen->Stats.OpsSent++;
    FreeVXCommand(pvx, pCmd);
    VXGenSendLostNow(pvx, fSent);
    return TRUE;
  }

  if (!fLockHeld) RtlEnterCriticalSection(&pGen->QueueLock);
  EnqueueVXCommand(pvx, pCmd);
  TossObscuredByHead(pvx);
  if (pGen->QueueEntryCount > VXC_LOW_WATERMARK) {
    ResetEvent(pGen->VXCQueueLowWatermarkEvent);
    if (pGen->QueueEntryCount > VXC_HIGH_WATERMARK) WaitForLowWatermark(pvx);
  }
  if (!fLockHeld) RtlLeaveCriticalSection(&pGen->QueueLock);
  // Counted once the lock is free again, so that a spinning generator does
  // not run into the lock the submitter still holds and sleep on it.
  pGen->vcEnqueued.fetch_add(1, std::memory_order_release);
  return TRUE;
}

BOOL SubmitBitBltTrick(VXINSTANCE* pvx, const RECTL* pRect) {
  VXCOMMAND* pCmd = VXGenNewTrick(pvx, pRect);
  if (pCmd == nullptr) return FALSE;
  return SubmitVXCommand(pvx, pCmd, FALSE);
}

void QueueBitBltTrick(VXINSTANCE* pvx, const RECTL* pRect) {
  VXGENSTATE* pGen = pvx->pGen;
  VXCOMMAND* pCmd = VXGenNewTrick(pvx, pRect);
  if (pCmd == nullptr) {
    VXGenKeepLost(pvx, pRect);
    return;
  }
  RtlEnterCriticalSection(&pGen->QueueLock);
  EnqueueVXCommand(pvx, pCmd);
  TossObscuredByHead(pvx);
  RtlLeaveCriticalSection(&pGen->QueueLock);
}

BOOL CoveredByPendingTrick(VXINSTANCE* pvx, const RECTL* pRect, PRTL_CRITICAL_SECTION* pLockOut) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pLockOut != nullptr) *pLockOut = nullptr;
  if (!pGen->fStarted) return FALSE;
  RtlEnterCriticalSection(&pGen->QueueLock);
  auto keepLock = [&]() {
    if (pLockOut != nullptr) {
      *pLockOut = &pGen->QueueLock;
    } else {
      RtlLeaveCriticalSection(&pGen->QueueLock);
    }
  };
  if (pGen->QueuedByKind[VXCOMMAND_BITBLTTRICK] == 0) {
    keepLock();
    return FALSE;
  }
  BOOL fOverlap = FALSE;
  for (VXCOMMAND* pS = pGen->pQueueHead; pS != nullptr; pS = pS->pNext) {
    if (pS->CmdID != VXCOMMAND_BITBLTTRICK) continue;
    if (!VXGenRectsMeet(pGen, pRect, &pS->AffectsRect)) continue;
    pGen->Stats.Intersections++;
    if (vx::RectContains(pS->AffectsRect, *pRect) && NoLaterToucher(pvx, &pS->AffectsRect, pS)) {
      pGen->Stats.OpsRequested++;
      pGen->Stats.OpsTossed++;
      keepLock();
      return TRUE;
    }
    fOverlap = TRUE;
  }
  if (fOverlap) {
    RtlLeaveCriticalSection(&pGen->QueueLock);
    WaitForNoOutstandingCommands(pvx);
    return FALSE;
  }
  keepLock();
  return FALSE;
}

void DiscardQueuedCommands(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (!pGen->fStarted) return;
  RtlEnterCriticalSection(&pGen->QueueLock);
  while (pGen->pQueueTail != nullptr) {
    VXCOMMAND* pCmd = pGen->pQueueTail;
    RemoveFromQueue(pvx, pCmd);
    FreeVXCommand(pvx, pCmd);
  }
  // A submitter held at the high watermark would otherwise wait for a
  // generator that has nothing left to take.
  if (pGen->cLowWatermarkWaiters > 0) SetEvent(pGen->VXCQueueLowWatermarkEvent);
  RtlLeaveCriticalSection(&pGen->QueueLock);
}

// Replacement for a command whose generator failed (generator thread): the
// command's area, and the destinations of queued commands that read a
// repainted area (they would copy the client's stale pixels), go out as
// shadow-buffer pixels, queued as the newest commands.
void VXGenQueueReplacement(VXINSTANCE* pvx, VXCOMMAND* pFailed) {
  VXGENSTATE* pGen = pvx->pGen;
  if ((pFailed->Flags & VXG_NOTVISIBLE) && !(pFailed->Flags & VXG_RETRIED)) {
    // Nothing on the screen to send again (a palette, a saved area): the
    // command itself is what the client lacks, so it gets one more try at
    // once. Not behind the queue: a later command may depend on it or give
    // up what it holds (a restore frees the saved area a save still names).
    pFailed->Flags |= VXG_RETRIED;
    if (VXGenRunWhole(pvx, pFailed)) {
      pGen->Stats.OpsSent++;
      FreeVXCommand(pvx, pFailed);
      return;
    }
  }
  RtlEnterCriticalSection(&pGen->QueueLock);
  if (pFailed->Flags & VXG_NOTVISIBLE) {
    VXGenDropFailed(pvx, pFailed);
    pGen->Stats.OpsSent++;
    FreeVXCommand(pvx, pFailed);
    RtlLeaveCriticalSection(&pGen->QueueLock);
    return;
  }
  RECTL arclArea[VXC_POOL_SIZE + 1];
  ULONG cArea = 0;
  arclArea[cArea++] = pFailed->AffectsRect;
  // Oldest first: a reader sees the areas made stale before it runs.
  for (VXCOMMAND* pN = pGen->pQueueTail; pN != nullptr; pN = pN->pPrev) {
    if ((pN->Flags & (VXG_NOTVISIBLE | VXG_DEPENDSONRECT)) != VXG_DEPENDSONRECT) continue;
    for (ULONG i = 0; i < cArea; i++) {
      if (vx::RectsOverlap(pN->DependsOnRect, arclArea[i])) {
        if (cArea < VXC_POOL_SIZE + 1) arclArea[cArea++] = pN->AffectsRect;
        break;
      }
    }
  }
  const RECTL rclFailed = pFailed->AffectsRect;
  // The failed record returns to the pool only after its replacement holds
  // one, so no waiter sees an idle generator in between.
  QueueBitBltTrick(pvx, &rclFailed);
  pGen->Stats.OpsSent++;
  FreeVXCommand(pvx, pFailed);
  if (cArea > 1) {
    // One command for all stale destinations keeps within the pool.
    RECTL rcl = arclArea[1];
    for (ULONG i = 2; i < cArea; i++) {
      const RECTL& r = arclArea[i];
      if (r.left < rcl.left) rcl.left = r.left;
      if (r.top < rcl.top) rcl.top = r.top;
      if (r.right > rcl.right) rcl.right = r.right;
      if (r.bottom > rcl.bottom) rcl.bottom = r.bottom;
    }
    QueueBitBltTrick(pvx, &rcl);
  }
  RtlLeaveCriticalSection(&pGen->QueueLock);
}
