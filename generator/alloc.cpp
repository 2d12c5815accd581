// Command records: the pool, the per-record arenas and the clean-up dispatch.
#include <vxgen/vxgen.h>

#include <cstring>

#include "genint.h"

namespace {

// Bytes of OpData that a record's arena must stay clear of. An out-of-range or undeclared kind
// reserves the full VX_OPDATA_MAX, so its arena cannot overlap operation data of unknown size.
ULONG OpDataSize(const VXGENSTATE* pGen, BYTE CmdID) {
  if (CmdID >= VXCOMMAND_KINDS) return VX_OPDATA_MAX;
  // The flag decides, not the size, because 0 is a valid declared size.
  if (pGen->afOpDataSet[CmdID]) return pGen->acbOpData[CmdID];
  // The shadow-buffer command carries nothing but its rectangle.
  if (CmdID == VXCOMMAND_BITBLTTRICK || CmdID == 0) return 0;
  return VX_OPDATA_MAX;
}

// Walks the list link by link, so the caller must hold PoolLock.
BOOL OnFreeList(VXGENSTATE* pGen, const VXCOMMAND* pCmd) {
  for (const VXCOMMAND* p = pGen->VXCFreeList; p != nullptr; p = p->pNext) {
    if (p == pCmd) return TRUE;
  }
  return FALSE;
}

[[maybe_unused]] BOOL InPool(const VXGENSTATE* pGen, const void* p) {  // assertions only
  const BYTE* pb = static_cast<const BYTE*>(p);
  const BYTE* pFirst = reinterpret_cast<const BYTE*>(pGen->pPool);
  return pGen->pPool != nullptr && pb >= pFirst && pb < pFirst + VXC_POOL_SIZE * sizeof(VXCOMMAND);
}

}  // namespace

BOOL VXGenSetOpDataSize(VXINSTANCE* pvx, BYTE CmdID, ULONG cbOpData) {
  // Checking before rounding is enough: VX_OPDATA_MAX (320) is itself pointer-aligned, so rounding
  // up cannot pass it.
  if (CmdID >= VXCOMMAND_KINDS || cbOpData > VX_OPDATA_MAX) return FALSE;
  // Arenas start pointer-aligned.
  cbOpData = (cbOpData + (alignof(ULONG_PTR) - 1)) & ~static_cast<ULONG>(alignof(ULONG_PTR) - 1);
  pvx->pGen->acbOpData[CmdID] = cbOpData;
  pvx->pGen->afOpDataSet[CmdID] = TRUE;
  return TRUE;
}

// OpData and ArenaTail together hold 320 + 1024 = 1344 bytes, less what the kind reserves: a kind
// declared with 40 bytes gets 1304, an undeclared one 1024.
ULONG VXArenaCapacity(VXINSTANCE* pvx, BYTE CmdID) {
  if (CmdID < VXCOMMAND_MINCOMMAND || CmdID > VXCOMMAND_MAXCOMMAND) return 0;
  return static_cast<ULONG>(sizeof(VXCOMMAND) - offsetof(VXCOMMAND, OpData)) -
         OpDataSize(pvx->pGen, CmdID);
}

BOOL VXGenAllocPool(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  const SIZE_T cb = VXC_POOL_SIZE * sizeof(VXCOMMAND);
  pGen->pPool = static_cast<VXCOMMAND*>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, cb, VX_TAG));
  if (pGen->pPool == nullptr) {
    VXTrace(pvx, TT_ERROR, "Command structure allocation failed in InitVXGen()");
    return FALSE;
  }
  VXDebugPrint(pvx, "Allocated %u bytes at %p for VXCOMMAND free list\n", static_cast<ULONG>(cb),
               static_cast<void*>(pGen->pPool));
  VXDebugPrint(pvx, "Each VXCOMMAND structure is %u bytes long\n",
               static_cast<ULONG>(sizeof(VXCOMMAND)));
  pGen->VXCFreeList = nullptr;
  // Pushing from the last record down leaves pPool[0] at the head, so a fresh pool hands out
  // records in ascending order.
  for (ULONG i = VXC_POOL_SIZE; i-- > 0;) {
    pGen->pPool[i].pNext = pGen->VXCFreeList;
    pGen->VXCFreeList = &pGen->pPool[i];
  }
  pGen->OutstandingVXCommands = 0;
  return TRUE;
}

void VXGenFreePool(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pGen->pPool != nullptr) VXFreeMem(pvx, pGen->pPool);
  pGen->pPool = nullptr;
  pGen->VXCFreeList = nullptr;
}

VXCOMMAND* AllocVXCommand(VXINSTANCE* pvx) {
  VXGENSTATE* pGen = pvx->pGen;
  RtlEnterCriticalSection(&pGen->PoolLock);
  VXCOMMAND* pCmd = pGen->VXCFreeList;
  VXASSERT(pvx, pGen->VXCFreeList);
  if (pCmd == nullptr) {
    RtlLeaveCriticalSection(&pGen->PoolLock);
    VXTrace(pvx, TT_ERROR, "AllocVXCommand: the command pool is empty");
    return nullptr;
  }
  // Reset on the step from 0 to 1 and set again by FreeVXCommand on the step back to 0, both under
  // PoolLock, so the event agrees with the count.
  if (pGen->OutstandingVXCommands == 0) ResetEvent(pGen->VXCNoOutstandingCommandsEvent);
  pGen->OutstandingVXCommands++;
  pGen->VXCFreeList = pCmd->pNext;
  pCmd->pNext = nullptr;
  RtlLeaveCriticalSection(&pGen->PoolLock);
  return pCmd;
}

void AssertNotAlreadyFreed(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  RtlEnterCriticalSection(&pGen->PoolLock);
  const BOOL fFree = OnFreeList(pGen, pCmd);
  RtlLeaveCriticalSection(&pGen->PoolLock);
  VXASSERT(pvx, !fFree);
}

void FreeVXCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  VXGENSTATE* pGen = pvx->pGen;
  if (pCmd == nullptr) return;
  VXASSERT(pvx, InPool(pGen, pCmd));
  AssertNotAlreadyFreed(pvx, pCmd);

  RtlEnterCriticalSection(&pGen->QueueLock);
  VXGenAssertNotQueued(pvx, pCmd);
  // fCounted is cleared together with the uncounting, under the queue lock, so a command leaves
  // the statistics once.
  if (pCmd->fCounted) {
    VXGenUncount(pvx, pCmd);
    pCmd->fCounted = 0;
  }
  RtlLeaveCriticalSection(&pGen->QueueLock);

  // Must run before the memset below, which wipes the CmdID that selects the clean-up and the
  // operation data it may need.
  if (pCmd->CmdID < VXCOMMAND_KINDS && pGen->apfnCleanup[pCmd->CmdID] != nullptr) {
    pGen->apfnCleanup[pCmd->CmdID](pvx, pCmd);
  }
  if (pCmd->pComplexClipRects != nullptr) {
    CtxFree(pvx, pCmd, pCmd->pComplexClipRects);
    pCmd->pComplexClipRects = nullptr;
  }
  // ArenaTail keeps its old bytes, so CtxAlloc memory is not zeroed. Clearing fArenaReady makes
  // the next user compute a new arena for its own kind.
  std::memset(pCmd, 0, VXCOMMAND_CLEARED_BYTES);

  RtlEnterCriticalSection(&pGen->PoolLock);
  pCmd->pNext = pGen->VXCFreeList;
  pGen->VXCFreeList = pCmd;
  VXASSERT(pvx, pGen->OutstandingVXCommands > 0);
  if (--pGen->OutstandingVXCommands == 0) SetEvent(pGen->VXCNoOutstandingCommandsEvent);
  RtlLeaveCriticalSection(&pGen->PoolLock);
}

// Carves blocks off the record's arena and falls back to the heap. CmdID must be set before the
// first call, because that call fixes where the arena starts.
PVOID CtxAlloc(VXINSTANCE* pvx, VXCOMMAND* pCmd, ULONG size) {
  VXASSERT(pvx, size > 0);
  if (size == 0) return nullptr;
  if (!pCmd->fArenaReady) {
    const ULONG cbArena = VXArenaCapacity(pvx, pCmd->CmdID);
    pCmd->cbArenaFree = cbArena;
    // pCmd + 1 is the end of the record, so the arena is its last cbArena bytes.
    pCmd->pArenaFree = reinterpret_cast<BYTE*>(pCmd + 1) - cbArena;
    pCmd->fArenaReady = TRUE;
  }
  // The heap fallback leaves the arena untouched, so a smaller later request can still fit.
  if (pCmd->cbArenaFree < size) return VXAllocMem(pvx, 0, size, VX_TAG);
  // Blocks stay pointer-aligned, so that callers may keep any record in them.
  ULONG cbTake = (size + (alignof(ULONG_PTR) - 1)) & ~static_cast<ULONG>(alignof(ULONG_PTR) - 1);
  // Keeps the unsigned subtraction below from wrapping if rounding exceeds what is left.
  if (cbTake > pCmd->cbArenaFree) cbTake = pCmd->cbArenaFree;
  BYTE* p = pCmd->pArenaFree;
  pCmd->pArenaFree += cbTake;
  pCmd->cbArenaFree -= cbTake;
  return p;
}

// pCmd must be the record the block came from: the address range alone tells arena from heap.
// Arena space is not reused until the record is freed.
void CtxFree(VXINSTANCE* pvx, VXCOMMAND* pCmd, PVOID p) {
  if (p == nullptr) return;
  const BYTE* pb = static_cast<const BYTE*>(p);
  const BYTE* pRecord = reinterpret_cast<const BYTE*>(pCmd);
  if (pb >= pRecord && pb < pRecord + sizeof(VXCOMMAND)) return;  // arena memory
  VXFreeMem(pvx, p);
}
