// Transmit buffer, staging buffer, packet submission and the pointer route.
#include <vxtx/transmit.h>

#include <cstring>

namespace {

// Carries display bytes from packet assembly to WindowsWrite and fits pointer packets in between
// commands. SubmitVXPacket fills the transmit buffer and passes it to Send_Transmit_Buffer, which
// stores the bytes while a command is held and otherwise calls SendNow; HookCommit replays the
// stored parts through SendNow as well. SendNow batches small writes in the staging buffer and, at
// the end of a command, writes a pointer packet that Send_Mouse_Image had to park. TransmitLock
// guards the staging buffer, the state flags and the parked packet on these send paths.
// TransmitOpen must succeed before packets can be submitted, while staging is started and stopped
// separately.
TRANSMITSTATE* Tx(VXINSTANCE* pvx) { return pvx->pTransmit; }

void Lock(TRANSMITSTATE* tx) {
  // Before TransmitOpen and after TransmitClose there is no critical section to enter, so the lock
  // does nothing then.
  if (tx->fTransmitLockReady) RtlEnterCriticalSection(&tx->TransmitLock);
}
void Unlock(TRANSMITSTATE* tx) {
  if (tx->fTransmitLockReady) RtlLeaveCriticalSection(&tx->TransmitLock);
}

void Write(VXINSTANCE* pvx, const void* p, ULONG cb, BOOL fEnd) {
  WindowsWrite(pvx->pPlatform, const_cast<void*>(p), cb, fEnd ? 1 : 0);
}

BOOL QueueIsEmpty(VXINSTANCE* pvx) {
  // Without a callback the queue counts as empty, so each finished command is flushed at once.
  return pvx->pfnIsQueueEmpty ? pvx->pfnIsQueueEmpty(pvx) : TRUE;
}

// Writes what the staging buffer holds (caller holds TransmitLock).
void FlushStb(VXINSTANCE* pvx, TRANSMITSTATE* tx, BOOL fEnd) {
  // With nothing staged nothing is written, so fEnd is never sent on its own from here.
  if (tx->STBExtraBufferBytes == 0) return;
  Write(pvx, tx->pSTB, tx->STBExtraBufferBytes, fEnd);
  tx->STBExtraBufferBytes = 0;
}

// The transmit proper: staging, the end-of-command flush and the parked
// pointer packet.
BOOL SendNow(VXINSTANCE* pvx, const void* pData, ULONG count, BOOL end) {
  TRANSMITSTATE* tx = Tx(pvx);
  // The queue is asked before the transmit lock is taken: the generator
  // holds the queue lock while it sends a shadow-buffer command, so the
  // queue lock always comes first. The answer is a moment old either way;
  // staged bytes that stay behind go out when the generator runs dry.
  const BOOL fQueueEmpty = end && QueueIsEmpty(pvx);
  Lock(tx);
  while (tx->TransmitState & TX_POINTER_WRITING) {
    tx->TransmitState |= TX_DISPLAY_WAITING;
    ResetEvent(tx->hPointerImageEvent);
    Unlock(tx);
    WaitForSingleObject(tx->hPointerImageEvent, INFINITE);
    Lock(tx);
  }
  tx->TransmitState |= TX_DISPLAY_OPEN;

  if (!tx->fSTBEnabled) {
    Write(pvx, pData, count, end);
  } else {
    if (STBSIZE - tx->STBExtraBufferBytes <= count) {
      FlushStb(pvx, tx, FALSE);
      if (count >= STBSIZE) {
        Write(pvx, pData, count, end);
        count = 0;
      }
    }
    VXASSERT(pvx, count < STBSIZE - tx->STBExtraBufferBytes);
    if (count > 0) {
      memcpy(tx->pSTB + tx->STBExtraBufferBytes, pData, count);
      tx->STBExtraBufferBytes += count;
    }
    if (tx->STBExtraBufferBytes > 0) {
      if (!end) {
        Unlock(tx);
        return TRUE;
      }
      // A finished command stays staged while more output is queued.
      if (fQueueEmpty) FlushStb(pvx, tx, TRUE);
    }
  }

  if (end) {
    while (tx->pParkedPointer != nullptr) {
      PVOID packet = tx->pParkedPointer;
      ULONG cb = tx->cbParkedPointer;
      tx->pParkedPointer = nullptr;
      tx->cbParkedPointer = 0;
      FlushStb(pvx, tx, TRUE);
      Write(pvx, packet, cb, TRUE);
      VXFreeMem(pvx, packet);
    }
    tx->TransmitState &= ~TX_DISPLAY_OPEN;
  }
  Unlock(tx);
  return TRUE;
}

// Grows a held array to at least `need` elements; FALSE when out of memory.
template <typename T>
BOOL Grow(VXINSTANCE* pvx, T*& p, ULONG& capacity, ULONG used, ULONG need) {
  // Doubles from 16, so 600 bytes needed on first use give 1024. On failure the old array and its
  // capacity are left as they were.
  if (need <= capacity) return TRUE;
  ULONG newCapacity = capacity ? capacity : 16;
  while (newCapacity < need) newCapacity *= 2;
  auto* q = static_cast<T*>(VXAllocMem(pvx, 0, sizeof(T) * newCapacity, VX_TAG));
  if (q == nullptr) return FALSE;
  if (used) memcpy(q, p, sizeof(T) * used);
  if (p) VXFreeMem(pvx, p);
  p = q;
  capacity = newCapacity;
  return TRUE;
}

void ReplayHeld(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  ULONG offset = 0;
  for (ULONG i = 0; i < tx->cHeldParts; ++i) {
    // Each part is sent with its original size and end flag, so staging and parked pointers behave
    // as if the command had never been held. A command whose hold failed has no parts left and
    // sends nothing.
    SendNow(pvx, tx->pHeld + offset, tx->pHeldParts[i].cb, tx->pHeldParts[i].fEnd);
    offset += tx->pHeldParts[i].cb;
  }
  // Only the counts are cleared; the memory is kept for the next command.
  tx->cbHeld = 0;
  tx->cHeldParts = 0;
}

void FreeHeld(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  if (tx->pHeld) VXFreeMem(pvx, tx->pHeld);
  if (tx->pHeldParts) VXFreeMem(pvx, tx->pHeldParts);
  tx->pHeld = nullptr;
  tx->pHeldParts = nullptr;
  tx->cbHeld = tx->cbHeldMax = 0;
  tx->cHeldParts = tx->cHeldPartsMax = 0;
}

void HookBegin(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  if (tx == nullptr) return;
  tx->fHolding = TRUE;
  // A failed hold stays marked until the next Begin, which gives the new command a fresh start.
  tx->fHoldFailed = FALSE;
  tx->cbHeld = 0;
  tx->cHeldParts = 0;
}

void HookCommit(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  if (tx == nullptr || !tx->fHolding) return;
  tx->fHolding = FALSE;
  ReplayHeld(pvx);
}

void HookAbort(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  if (tx == nullptr) return;
  tx->fHolding = FALSE;
  tx->cbHeld = 0;
  tx->cHeldParts = 0;
  // Bytes left in the transmit buffer without being handed over are dropped.
  tx->current_txcount = 0;
  tx->pcurrent_txbuff = tx->ptransmit_buffer;
}

}  // namespace

const VXCMDHOOK TransmitCmdHook = {HookBegin, HookCommit, HookAbort};

BOOL TransmitOpen(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  if (tx->ptransmit_buffer != nullptr) return TRUE;
  if (!VXRegisterCmdHook(pvx, &TransmitCmdHook)) return FALSE;
  auto* buffer = static_cast<PBYTE>(LocalAlloc(pvx->pPlatform, LPTR, TRANSMIT_BUFFER_ALLOC));
  if (buffer == nullptr) return FALSE;
  if (RtlInitializeCriticalSection(pvx->pPlatform, &tx->TransmitLock) != STATUS_SUCCESS) {
    LocalFree(pvx->pPlatform, buffer);
    return FALSE;
  }
  HANDLE event = CreateEventA(pvx->pPlatform, nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    RtlDeleteCriticalSection(&tx->TransmitLock);
    LocalFree(pvx->pPlatform, buffer);
    return FALSE;
  }
  tx->hPointerImageEvent = event;
  tx->fTransmitLockReady = TRUE;
  tx->ptransmit_buffer = buffer;
  tx->pcurrent_txbuff = buffer;
  tx->current_txcount = 0;
  return TRUE;
}

void TransmitClose(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  if (tx->ptransmit_buffer == nullptr) return;
  if (tx->pParkedPointer) VXFreeMem(pvx, tx->pParkedPointer);
  tx->pParkedPointer = nullptr;
  tx->cbParkedPointer = 0;
  // The staging buffer is not touched here; TransmitStopStaging frees it. No lock is taken, so no
  // other thread may still be transmitting when the critical section is deleted.
  tx->fHolding = FALSE;
  FreeHeld(pvx);
  LocalFree(pvx->pPlatform, tx->ptransmit_buffer);
  tx->ptransmit_buffer = nullptr;
  tx->pcurrent_txbuff = nullptr;
  tx->current_txcount = 0;
  tx->fTransmitLockReady = FALSE;
  RtlDeleteCriticalSection(&tx->TransmitLock);
  CloseHandle(tx->hPointerImageEvent);
  tx->hPointerImageEvent = nullptr;
}

BOOL TransmitIsOpen(VXINSTANCE* pvx) { return Tx(pvx)->ptransmit_buffer != nullptr; }

BOOL TransmitCommandLost(VXINSTANCE* pvx) {
  const TRANSMITSTATE* tx = Tx(pvx);
  // fHoldFailed outlives Commit and Abort, so fHolding limits the answer to the command still
  // open.
  return tx != nullptr && tx->fHolding && tx->fHoldFailed;
}

ULONG TransmitHeldCapacity(VXINSTANCE* pvx) {
  const TRANSMITSTATE* tx = Tx(pvx);
  // Adds bytes to part slots, so the sum is no size and is only good for comparing: a first part
  // of 600 bytes gives 1024 + 16 = 1040, and growth of either array raises it.
  return tx == nullptr ? 0 : tx->cbHeldMax + tx->cHeldPartsMax;
}

BOOL TransmitStartStaging(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  Lock(tx);
  // A buffer from an earlier start is reused, and whatever was still staged in it is discarded.
  if (tx->pSTB == nullptr) {
    tx->pSTB = static_cast<PBYTE>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, STB_ALLOC, VX_TAG));
  }
  tx->STBExtraBufferBytes = 0;
  tx->fSTBEnabled = tx->pSTB != nullptr;
  BOOL ok = tx->fSTBEnabled;
  Unlock(tx);
  return ok;
}

void TransmitStopStaging(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  Lock(tx);
  if (tx->pSTB) VXFreeMem(pvx, tx->pSTB);  // staged bytes are dropped with it
  tx->pSTB = nullptr;
  tx->STBExtraBufferBytes = 0;
  tx->fSTBEnabled = FALSE;
  Unlock(tx);
}

void TransmitFlushStaging(VXINSTANCE* pvx) {
  TRANSMITSTATE* tx = Tx(pvx);
  Lock(tx);
  if (tx->fSTBEnabled) FlushStb(pvx, tx, TRUE);
  Unlock(tx);
}

BOOL Send_Transmit_Buffer(VXINSTANCE* pvx, const void* pData, ULONG count, BOOL end) {
  TRANSMITSTATE* tx = Tx(pvx);
  VXASSERT(pvx, count <= TRANSMIT_BUFFER_SIZE);
  if (tx->fHolding && !tx->fHoldFailed) {
    // Both arrays are grown before anything is recorded, so bytes and parts cannot get out of
    // step.
    if (Grow(pvx, tx->pHeld, tx->cbHeldMax, tx->cbHeld, tx->cbHeld + count) &&
        Grow(pvx, tx->pHeldParts, tx->cHeldPartsMax, tx->cHeldParts, tx->cHeldParts + 1)) {
      if (count) memcpy(tx->pHeld + tx->cbHeld, pData, count);
      tx->cbHeld += count;
      tx->pHeldParts[tx->cHeldParts++] = {count, end};
      return TRUE;
    }
    // Out of memory: the command cannot go out whole, so none of it goes
    // out; the generator sees TransmitCommandLost and treats it as failed.
    VXTrace(pvx, TT_ERROR, "Send_Transmit_Buffer: no memory to hold the command");
    tx->fHoldFailed = TRUE;
    tx->cbHeld = 0;
    tx->cHeldParts = 0;
  }
  // Once the hold has failed, the rest of the command is refused too; passing it on would send a
  // command without its beginning.
  if (tx->fHolding) return FALSE;
  return SendNow(pvx, pData, count, end);
}

BOOL SubmitVXPacket(VXINSTANCE* pvx, const void* pData, ULONG cbData, ULONG flags, BYTE cmd) {
  TRANSMITSTATE* tx = Tx(pvx);
  if (tx->ptransmit_buffer == nullptr) {
    VXTrace(pvx, TT_PACKET, "SubmitVXPacket: no transmit buffer");
    return FALSE;
  }
  if (pData != nullptr && cbData > 0) {
    if (flags & VX_PACKET_START) {
      tx->ptransmit_buffer[0] = cmd;
      tx->current_txcount = 1;
      tx->pcurrent_txbuff = tx->ptransmit_buffer + 1;
    }
    ULONG total = tx->current_txcount + cbData;
    // A packet that fills the buffer exactly and is to be sent anyway is copied whole, so the one
    // send below carries its end flag. Splitting it would send the full buffer without the flag
    // and then an empty part with it.
    bool exactFinal = total == TRANSMIT_BUFFER_SIZE && (flags & (VX_PACKET_SEND | VX_PACKET_END));
    if (total >= TRANSMIT_BUFFER_SIZE && !exactFinal) {
      ULONG over = total - TRANSMIT_BUFFER_SIZE;
      auto* bytes = static_cast<const BYTE*>(pData);
      // Fills the buffer to the limit, sends it as an unfinished part and keeps the rest. With
      // 2000 bytes present and 100 more, over is 53: 47 bytes complete the 2047 that go out, and
      // 53 start the next buffer. A rest that is itself too long splits again in the nested call.
      // VX_PACKET_START is not passed on, as it would write cmd a second time.
      SubmitVXPacket(pvx, bytes, cbData - over, VX_PACKET_SEND, cmd);
      if (over > 0) SubmitVXPacket(pvx, bytes + (cbData - over), over, 0, cmd);
    } else {
      memcpy(tx->pcurrent_txbuff, pData, cbData);
      tx->pcurrent_txbuff += cbData;
      tx->current_txcount += cbData;
    }
  }
  if (flags & (VX_PACKET_SEND | VX_PACKET_END)) {
    Send_Transmit_Buffer(pvx, tx->ptransmit_buffer, tx->current_txcount,
                         (flags & VX_PACKET_END) ? TRUE : FALSE);
    tx->current_txcount = 0;
    tx->pcurrent_txbuff = tx->ptransmit_buffer;
  }
  return TRUE;
}

BOOL Send_Mouse_Image(VXINSTANCE* pvx, const void* pImage, ULONG cb) {
  TRANSMITSTATE* tx = Tx(pvx);
  Lock(tx);
  if (tx->TransmitState & TX_DISPLAY_OPEN) {
    // A display command may be half written: park the packet; only the
    // latest one survives.
    if (tx->pParkedPointer != nullptr && tx->cbParkedPointer != cb) {
      VXFreeMem(pvx, tx->pParkedPointer);
      tx->pParkedPointer = nullptr;
    }
    // A parked block of the same size is overwritten in place. A cb of 0 leaves nothing parked,
    // dropping an older packet.
    if (tx->pParkedPointer == nullptr && cb > 0) {
      tx->pParkedPointer = VXAllocMem(pvx, 0, cb, VX_TAG);
    }
    tx->cbParkedPointer = cb;
    if (tx->pParkedPointer != nullptr) memcpy(tx->pParkedPointer, pImage, cb);
    Unlock(tx);
    // FALSE tells the caller that the packet was not written by this call; a parked one goes out
    // when SendNow ends the command.
    return FALSE;
  }
  tx->TransmitState |= TX_POINTER_WRITING;
  // Finished commands may still be staged, so they go first to keep the order. Their write has end
  // FALSE because the pointer packet follows at once and carries the end flag.
  if (tx->fSTBEnabled) FlushStb(pvx, tx, FALSE);
  Write(pvx, pImage, cb, TRUE);
  if (tx->TransmitState & TX_DISPLAY_WAITING) {
    tx->TransmitState &= ~TX_DISPLAY_WAITING;
    // The woken writer must take TransmitLock before it looks at the state, so it sees
    // TX_POINTER_WRITING already cleared.
    SetEvent(tx->hPointerImageEvent);
  }
  tx->TransmitState &= ~TX_POINTER_WRITING;
  Unlock(tx);
  return TRUE;
}
