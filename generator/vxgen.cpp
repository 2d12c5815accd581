// The generator thread, its start-up and retirement, the dispatch tables and
// the waits that entry points use to synchronise with it.
#include <vxgen/vxgen.h>
#include <vxtx/transmit.h>

#include <cstring>
#include <new>

#include "genint.h"

namespace {

constexpr const char* kStars = "***********************************************";  // 47

// Bit 0 of the configuration flags.
BOOL ReadQueueAndToss(VXINSTANCE* pvx) { return (VXReadVexlaneFlags(pvx) & 1) ? TRUE : FALSE; }

void CloseEvent(HANDLE* ph) {
  if (*ph != nullptr) CloseHandle(*ph);
  *ph = nullptr;
}

void ClearStatistics(VXGENSTATE* pGen) {
  pGen->Stats.OpsRequested = 0;
  pGen->Stats.OpsSent = 0;
  pGen->Stats.OpsTossed = 0;
  for (LONG& c : pGen->Stats.ShortCircuit) c = 0;
  pGen->Stats.Intersections = 0;
}

void ClearQueue(VXGENSTATE* pGen) {
  pGen->pQueueHead = nullptr;
  pGen->pQueueTail = nullptr;
  pGen->QueueEntryCount = 0;
  for (ULONG& c : pGen->QueuedByKind) c = 0;
  pGen->QueuedReaders = 0;
  pGen->cLowWatermarkWaiters = 0;
  pGen->fGenSleeping = FALSE;
}

void PrintStatistics(VXINSTANCE* pvx) {
  const VXGENSTATS& s = pvx->pGen->Stats;
  const LONG requested = s.OpsRequested.load();
  const LONG sent = s.OpsSent.load();
  const LONG tossed = s.OpsTossed.load();
  const LONG percent =
      requested != 0 ? static_cast<LONG>(static_cast<long long>(sent) * 100 / requested) : 100;
  VXDebugPrint(pvx,
               "Queue and Toss statistics for closing winstation:\n"
               "\tOperations requested by GDI : %d\n"
               "\tOperations sent by VXGEN    : %d\n"
               "\tOperations tossed by VXGEN  : %d\n"
               "\tPercent of operations sent  : %d\n",
               requested, sent, tossed, percent);
  VXDebugPrint(pvx,
               "Rectangle intersection statistics :\n"
               "\tcase 1 short circuits : %d\n"
               "\tcase 2 short circuits : %d\n"
               "\tcase 3 short circuits : %d\n"
               "\tcase 4 short circuits : %d\n"
               "\tintersections         : %d\n",
               s.ShortCircuit[0], s.ShortCircuit[1], s.ShortCircuit[2], s.ShortCircuit[3],
               s.Intersections);
}

DWORD VXProtocolGeneratorThread(LPVOID lpParameter);

// Undoes the completed start-up steps, newest first.
struct StartupSteps {
  BOOL fAllocator = FALSE;
  BOOL fPool = FALSE;
  BOOL fEvents = FALSE;
};

void UndoStartup(VXINSTANCE* pvx, const StartupSteps& steps) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pGen->fBmpStarted) {
    if (pGen->pfnRetireBmp != nullptr) pGen->pfnRetireBmp(pvx);
    pGen->fBmpStarted = FALSE;
  }
  CloseEvent(&pGen->VXCWaitThreadDeathEvent);
  if (pGen->fStagingStarted) {
    TransmitStopStaging(pvx);
    pGen->fStagingStarted = FALSE;
  }
  if (steps.fEvents) {
    CloseEvent(&pGen->VXCQueueLowWatermarkEvent);
    CloseEvent(&pGen->VXCNoOutstandingCommandsEvent);
    CloseEvent(&pGen->VXCQueueNoLongerEmptyEvent);
  }
  if (pGen->fShadowLockReady) {
    RtlDeleteCriticalSection(&pGen->ShadowLock);
    pGen->fShadowLockReady = FALSE;
  }
  if (pGen->fQueueLockReady) {
    RtlDeleteCriticalSection(&pGen->QueueLock);
    pGen->fQueueLockReady = FALSE;
  }
  if (pGen->fPoolLockReady) {
    RtlDeleteCriticalSection(&pGen->PoolLock);
    pGen->fPoolLockReady = FALSE;
  }
  if (steps.fPool) VXGenFreePool(pvx);
  if (pGen->fIdentityStarted) {
    if (pGen->pfnRetireBitmapIdentity != nullptr) pGen->pfnRetireBitmapIdentity(pvx);
    pGen->fIdentityStarted = FALSE;
  }
  if (steps.fAllocator) DbgRetireAllocator(pvx);
}

BOOL GenerateNothing(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  if (pCmd->CmdID == 0) {
    VXDebugPrint(pvx, "VXCommand_ASSERT!!!!!!!!!\n");
  } else {
    VXDebugPrintLevel(pvx, 1, "VXGEN: no generator for command %u\n", pCmd->CmdID);
  }
  return TRUE;
}

}  // namespace

BOOL VXGenRegister(VXINSTANCE* pvx, BYTE CmdID, BOOL (*pfnGenerate)(VXINSTANCE*, VXCOMMAND*),
                   void (*pfnCleanup)(VXINSTANCE*, VXCOMMAND*)) {
  if (CmdID >= VXCOMMAND_KINDS) return FALSE;
  pvx->pGen->apfnGenerate[CmdID] = pfnGenerate;
  pvx->pGen->apfnCleanup[CmdID] = pfnCleanup;
  return TRUE;
}

BOOL VXGenRegisterKind(VXINSTANCE* pvx, const VXCOMMANDKIND* pKind) {
  if (pKind == nullptr || pKind->CmdID < VXCOMMAND_MINCOMMAND || pKind->CmdID > VXCOMMAND_MAXCOMMAND)
    return FALSE;
  VXGENSTATE* pGen = pvx->pGen;
  if (pGen->apKind[pKind->CmdID] != nullptr) return FALSE;
  if (!VXGenRegister(pvx, pKind->CmdID, pKind->pfnGenerate, pKind->pfnCleanup)) return FALSE;
  if (pKind->cbOpData != 0 && !VXGenSetOpDataSize(pvx, pKind->CmdID, pKind->cbOpData)) return FALSE;
  if (pKind->pfnReset != nullptr && !VXRegisterReset(pvx, pKind->pfnReset)) return FALSE;
  if (pKind->pHook != nullptr && !VXRegisterCmdHook(pvx, pKind->pHook)) return FALSE;
  if (pKind->pfnResendLost != nullptr) VXGenRegisterResend(pvx, pKind->pfnResendLost);
  pGen->apKind[pKind->CmdID] = pKind;
  return TRUE;
}

BOOL VXGenGenerate(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  VXASSERT(pvx, pCmd->CmdID <= VXCOMMAND_MAXCOMMAND);
  if (pCmd->CmdID >= VXCOMMAND_KINDS) return TRUE;
  PFN_VXGENERATE pfn = pGen->apfnGenerate[pCmd->CmdID];
  // No exception leaves a generator (it would end the generator thread): one
  // that cannot have its memory fails the command whole, which is replaced
  // by the shadow-buffer command as any failed command.
  const vx::NewFaultScope driver(pvx->pPlatform);
  try {
    return pfn != nullptr ? pfn(pvx, pCmd) : GenerateNothing(pvx, pCmd);
  } catch (const std::bad_alloc&) {
    VXTrace(pvx, TT_ERROR, "VXGenGenerate: command %u failed, out of memory", static_cast<unsigned>(pCmd->CmdID));
  } catch (...) {
    VXTrace(pvx, TT_ERROR, "VXGenGenerate: command %u failed", static_cast<unsigned>(pCmd->CmdID));
  }
  return FALSE;
}

BOOL VXGenRunWhole(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXCmdBegin(pvx);
  // A shadow-buffer command reads the shadow screen, which entry points draw
  // into under the shadow lock even when they saw no such command pending:
  // it may have been queued since, as the replacement of a failed command.
  const BOOL fReadsShadow = pCmd->CmdID == VXCOMMAND_BITBLTTRICK;
  if (fReadsShadow) VXEnterShadowLock(pvx);
  BOOL fOk = VXGenGenerate(pvx, pCmd);
  if (fReadsShadow) VXLeaveShadowLock(pvx);
  // A command whose bytes could not all be held has lost some of them: it
  // fails as a whole and is replaced like any failed command.
  fOk = fOk && !TransmitCommandLost(pvx);
  // Abort also drops what the generator left in the transmit buffer, so the
  // next command starts it afresh.
  if (fOk) {
    VXCmdCommit(pvx);
  } else {
    VXCmdAbort(pvx);
  }
  return fOk;
}

void VXGenSendTrickNow(VXINSTANCE* pvx, const RECTL* prcl) {
  VXCOMMAND* pTrick = VXGenNewTrick(pvx, prcl);
  if (pTrick == nullptr) {
    VXGenKeepLost(pvx, prcl);
    return;
  }
  // Tried twice, as a queued one is: nothing else sends the area's pixels
  // but a later try.
  if (!VXGenRunWhole(pvx, pTrick) && !VXGenRunWhole(pvx, pTrick)) {
    VXTrace(pvx, TT_ERROR, "VXGEN: shadow-buffer command failed");
    VXGenKeepLost(pvx, prcl);
  }
  FreeVXCommand(pvx, pTrick);
}

void WaitForNoOutstandingCommands(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (!pGen->fStarted) return;
  WaitForSingleObject(pGen->VXCNoOutstandingCommandsEvent, INFINITE);
  SetEvent(pGen->VXCNoOutstandingCommandsEvent);
  // The generator flushes the staging buffer only when it next finds the
  // queue empty; a waiter (a reconnection about to send INIT, a host about
  // to compare) needs every byte of the finished commands out now.
  TransmitFlushStaging(pvx);
}

BOOL InitVXGen(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pGen->fStarted) return TRUE;

  ClearStatistics(pGen);
  pGen->OutstandingVXCommands = 0;
  pGen->fLost = FALSE;
  pGen->cLostTries = 0;
  pGen->cbLostHeld = 0;
  pGen->fLostState = FALSE;
  pGen->cLostStateTries = 0;
  VXDebugPrint(pvx, "InitVXGen()\n");

  StartupSteps steps;
  DbgInitAllocator(pvx);
  steps.fAllocator = TRUE;
  if (pGen->pfnInitBitmapIdentity != nullptr && !pGen->pfnInitBitmapIdentity(pvx)) {
    VXTrace(pvx, TT_ERROR, "InitVXGen: bitmap identity table failed");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  pGen->fIdentityStarted = TRUE;

  if (!VXGenAllocPool(pvx)) {
    UndoStartup(pvx, steps);
    return FALSE;
  }
  steps.fPool = TRUE;

  if (RtlInitializeCriticalSection(pvx->pPlatform, &pGen->PoolLock) != STATUS_SUCCESS) {
    VXTrace(pvx, TT_ERROR, "Error creating pool semaphore");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  pGen->fPoolLockReady = TRUE;
  if (RtlInitializeCriticalSection(pvx->pPlatform, &pGen->QueueLock) != STATUS_SUCCESS) {
    VXTrace(pvx, TT_ERROR, "Error creating Queue semaphore");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  pGen->fQueueLockReady = TRUE;
  if (RtlInitializeCriticalSection(pvx->pPlatform, &pGen->ShadowLock) != STATUS_SUCCESS) {
    VXTrace(pvx, TT_ERROR, "Error creating shadow screen lock");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  pGen->fShadowLockReady = TRUE;

  steps.fEvents = TRUE;
  pGen->VXCQueueNoLongerEmptyEvent = CreateEventA(pvx->pPlatform, nullptr, FALSE, FALSE, nullptr);
  if (pGen->VXCQueueNoLongerEmptyEvent == nullptr) {
    VXTrace(pvx, TT_ERROR, "Error creating VXCQueueNoLongerEmptyEvent");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  pGen->VXCNoOutstandingCommandsEvent =
      CreateEventA(pvx->pPlatform, nullptr, FALSE, FALSE, nullptr);
  if (pGen->VXCNoOutstandingCommandsEvent == nullptr) {
    VXTrace(pvx, TT_ERROR, "Error creating VXCNoOutstandingCommandsEvent");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  SetEvent(pGen->VXCNoOutstandingCommandsEvent);
  pGen->VXCQueueLowWatermarkEvent = CreateEventA(pvx->pPlatform, nullptr, FALSE, FALSE, nullptr);
  if (pGen->VXCQueueLowWatermarkEvent == nullptr) {
    VXTrace(pvx, TT_ERROR, "Error creating VXCQueueLowWatermarkEvent");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  SetEvent(pGen->VXCQueueLowWatermarkEvent);

  ClearQueue(pGen);
  // Without a staging buffer every transmit goes straight to the transport.
  TransmitStartStaging(pvx);
  pGen->fStagingStarted = TRUE;
  VXDebugPrint(pvx, "Outbuf size is %u\n", STBSIZE);
  pGen->MinTossArea = static_cast<ULONG>(pvx->VexlaneCaps.hRes / 16) *
                      static_cast<ULONG>(pvx->VexlaneCaps.vRes / 16);

  pGen->VXCWaitThreadDeathEvent = CreateEventA(pvx->pPlatform, nullptr, FALSE, FALSE, nullptr);
  if (pGen->VXCWaitThreadDeathEvent == nullptr) {
    VXTrace(pvx, TT_ERROR, "Error creating VXCWaitThreadDeathEvent");
    UndoStartup(pvx, steps);
    return FALSE;
  }

  if (pGen->pfnInitBmp != nullptr && !pGen->pfnInitBmp(pvx)) {
    VXTrace(pvx, TT_ERROR, "InitVXGen: InitBmp failed");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  pGen->fBmpStarted = TRUE;

  pGen->vfQueueAndToss = ReadQueueAndToss(pvx);
  pGen->vfKillThread = FALSE;
  pGen->vfThreadIsDead = FALSE;
  VXDebugPrint(pvx, "%s\n", kStars);
  VXDebugPrint(pvx, "** Queueing and Tossing is %s\n", pGen->vfQueueAndToss ? "ENABLED" : "DISABLED");
  VXDebugPrint(pvx, "** Module build date %s\n", "May 15 1998");
  VXDebugPrint(pvx, "%s\n", kStars);

  pGen->hThread = CreateThread(pvx->pPlatform, nullptr, 0, VXProtocolGeneratorThread, pvx, 0,
                               nullptr);
  if (pGen->hThread == nullptr) {
    VXTrace(pvx, TT_ERROR, "CreateThread failed for VXProtocolGeneratorThread");
    VXTrace(pvx, TT_ERROR, "Error creating background thread");
    UndoStartup(pvx, steps);
    return FALSE;
  }
  if (!SetThreadPriority(pGen->hThread, THREAD_PRIORITY_NORMAL)) {
    VXTrace(pvx, TT_ERROR, "SetThreadPriority failed for VXProtocolGeneratorThread");
  }
  pGen->fStarted = TRUE;
  return TRUE;
}

void RetireVXGen(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (!pGen->fStarted) return;
  VXDebugPrint(pvx, "RetireVXGen()\n");

  DiscardQueuedCommands(pvx);
  WaitForNoOutstandingCommands(pvx);

  if (!pGen->vfThreadIsDead.load()) {
    pGen->vfKillThread = TRUE;
    SetEvent(pGen->VXCQueueNoLongerEmptyEvent);
    WaitForSingleObject(pGen->VXCWaitThreadDeathEvent, INFINITE);
  }
  VXDebugPrint(pvx, "RetireVXGen() - worker thread is dead\n");
  CloseEvent(&pGen->VXCWaitThreadDeathEvent);
  if (pGen->hThread != nullptr) CloseHandle(pGen->hThread);  // joins the finished thread
  pGen->hThread = nullptr;

  RtlEnterCriticalSection(&pGen->QueueLock);
  while (pGen->pQueueTail != nullptr) {
    VXCOMMAND* pCmd = pGen->pQueueTail;
    RemoveFromQueue(pvx, pCmd);
    FreeVXCommand(pvx, pCmd);
  }
  RtlLeaveCriticalSection(&pGen->QueueLock);
  VXDebugPrint(pvx, "RetireVXGen() - queue is empty\n");
  // AssertQueueIsEmpty
  VXASSERT(pvx, pGen->QueueEntryCount == 0 && pGen->OutstandingVXCommands == 0);
  VXGenFreePool(pvx);
  VXDebugPrint(pvx, "RetireVXGen() - freelist is empty\n");

  if (pGen->fStagingStarted) {
    TransmitStopStaging(pvx);
    pGen->fStagingStarted = FALSE;
  }

  if (pGen->fBmpStarted) {
    if (pGen->pfnRetireBmp != nullptr) pGen->pfnRetireBmp(pvx);
    pGen->fBmpStarted = FALSE;
  }
  VXDebugPrint(pvx, "RetireVXGen() - RetireBmp returned\n");
  RtlDeleteCriticalSection(&pGen->PoolLock);
  pGen->fPoolLockReady = FALSE;
  VXDebugPrint(pvx, "About to delete queue semaphore\n");
  RtlDeleteCriticalSection(&pGen->QueueLock);
  pGen->fQueueLockReady = FALSE;
  VXDebugPrint(pvx, "Queue semaphore deleted\n");
  RtlDeleteCriticalSection(&pGen->ShadowLock);
  pGen->fShadowLockReady = FALSE;
  CloseEvent(&pGen->VXCQueueNoLongerEmptyEvent);
  CloseEvent(&pGen->VXCNoOutstandingCommandsEvent);
  CloseEvent(&pGen->VXCQueueLowWatermarkEvent);
  ClearQueue(pGen);

  PrintStatistics(pvx);

  if (pGen->fIdentityStarted) {
    if (pGen->pfnRetireBitmapIdentity != nullptr) pGen->pfnRetireBitmapIdentity(pvx);
    pGen->fIdentityStarted = FALSE;
  }
  DbgRetireAllocator(pvx);
  VXDebugPrint(pvx, "Goodnight\n");
  pGen->fStarted = FALSE;
}

namespace {

DWORD VXProtocolGeneratorThread(LPVOID lpParameter) {
  VXINSTANCE* pvx = static_cast<VXINSTANCE*>(lpParameter);
  VXGENSTATE* pGen = pvx->pGen;
  VXDebugPrint(pvx, "Background thread STARTED ****************\n");
  VXGenInitSpin(pvx);
  for (;;) {
    if (pGen->vfKillThread.load()) {
      pGen->vfThreadIsDead = TRUE;
      SetEvent(pGen->VXCWaitThreadDeathEvent);
      return 0;
    }
    RtlEnterCriticalSection(&pGen->QueueLock);
    VXCOMMAND* pCmd = DequeueVXCommand(pvx);
    if (pCmd == nullptr) continue;  // the lock is not held

    // A shadow-buffer command reads the shadow buffer, which entry points
    // change under the queue lock: it is generated with the lock held.
    const BOOL fLocked = pCmd->CmdID == VXCOMMAND_BITBLTTRICK;
    if (!fLocked) RtlLeaveCriticalSection(&pGen->QueueLock);

    BOOL fDraw = TRUE;
    if (!(pCmd->Flags & VXG_NOTVISIBLE)) {
      if (RectIsEvil(&pCmd->AffectsRect) || RectIsEmpty(&pCmd->AffectsRect)) {
        VXGenTraceEvil(pvx, pCmd);
        VXASSERT(pvx, !RectIsEvil(&pCmd->AffectsRect) && !RectIsEmpty(&pCmd->AffectsRect));
      }
      if (pGen->pfnIntersectClipping != nullptr && !pGen->pfnIntersectClipping(pvx, pCmd)) {
        fDraw = FALSE;  // clipped away: neither sent nor tossed
      }
    }
    BOOL fSent = FALSE;
    if (fDraw) {
      VXGenSpreadLost(pvx, pCmd);
      fSent = VXGenRunWhole(pvx, pCmd);
      if (fSent) {
        pGen->Stats.OpsSent++;
      } else if (pCmd->CmdID != VXCOMMAND_BITBLTTRICK) {
        VXGenQueueReplacement(pvx, pCmd);  // counts the command and frees it
        pCmd = nullptr;
      } else if (!(pCmd->Flags & VXG_RETRIED)) {
        // The area's pixels reach the client no other way: one more try as
        // the newest command (the queue lock is held).
        VXTrace(pvx, TT_ERROR, "VXGEN: shadow-buffer command failed, queued again");
        pCmd->Flags |= VXG_RETRIED;
        EnqueueVXCommand(pvx, pCmd);
        TossObscuredByHead(pvx);
        pCmd = nullptr;
      } else {
        VXTrace(pvx, TT_ERROR, "VXGEN: shadow-buffer command failed");
        VXGenKeepLost(pvx, &pCmd->AffectsRect);
        pGen->Stats.OpsSent++;
      }
    }
    // Before the record returns to the pool, so that no waiter sees an idle
    // generator while pixels are still to be sent.
    VXGenQueueLost(pvx, fSent);
    if (pCmd != nullptr) FreeVXCommand(pvx, pCmd);
    if (fLocked) RtlLeaveCriticalSection(&pGen->QueueLock);
  }
}

}  // namespace
