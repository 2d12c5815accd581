// The command generator: command records and their pool, the command queue
// with queue and toss and flow control, and the generator thread that turns
// queued commands into protocol bytes, oldest first.
//
// Entry points describe each operation they have rendered as a VXCOMMAND,
// submit it, and the generator thread later calls the generator registered
// for its kind. A newer opaque command removes or trims the queued commands it
// paints over before they are ever encoded.
#pragma once

#include <engine/ddi.h>
#include <vxinst/instance.h>

#include <atomic>
#include <cstddef>

// ---------------------------------------------------------------------------
// Command kinds.
constexpr BYTE VXCOMMAND_TEXTOUT = 1;
constexpr BYTE VXCOMMAND_BITBLT = 2;
constexpr BYTE VXCOMMAND_PATBLT = 3;
constexpr BYTE VXCOMMAND_BITBLTTRICK = 4;
constexpr BYTE VXCOMMAND_SCRTOSCR = 5;
constexpr BYTE VXCOMMAND_SAVESCREENBITS = 6;
constexpr BYTE VXCOMMAND_SETPALETTE = 7;
constexpr BYTE VXCOMMAND_STROKEPATH = 8;
constexpr BYTE VXCOMMAND_MINCOMMAND = 1;
constexpr BYTE VXCOMMAND_MAXCOMMAND = 8;
constexpr ULONG VXCOMMAND_KINDS = VXCOMMAND_MAXCOMMAND + 1;  // table size, kind 0 included

// Command flags.
constexpr ULONG VXG_NOTVISIBLE = 0x1;     // changes nothing on the screen
constexpr ULONG VXG_OPAQUE = 0x2;         // result in AffectsRect ignores what was there
constexpr ULONG VXG_DEPENDSONRECT = 0x4;  // reads screen pixels from DependsOnRect
constexpr ULONG VXG_RETRIED = 0x8;        // queued again after its generator failed once

// Room for the largest operation variant (each kind's variant is defined by
// the subsystem that builds the kind and must fit here), and the arena bytes
// that follow it in every record.
constexpr ULONG VX_OPDATA_MAX = 320;
constexpr ULONG VX_ARENA_TAIL = 1024;

// Clip lists: room for this many rectangles in the engine's ENUMRECTS layout.
constexpr ULONG MAX_CLIP_RECTS = 1024;
constexpr ULONG VX_CLIPLIST_BYTES = offsetof(ENUMRECTS, arcl) + MAX_CLIP_RECTS * sizeof(RECTL);

struct VXCOMMAND {
  VXCOMMAND* pNext;  // toward older commands (the tail); free-list link when free
  VXCOMMAND* pPrev;  // toward newer commands (the head)
  ULONG Flags;
  RECTL AffectsRect;  // the area the command may change; the queue may trim it
  ULONG fArenaReady;
  ULONG cbArenaFree;
  BYTE* pArenaFree;
  ULONG fCounted;  // counted in the queue statistics (VXCOUNTED_* bits)
  BYTE CmdID;
  RECTL DependsOnRect;  // the area the command reads (with VXG_DEPENDSONRECT)
  USHORT cClipRects;    // 0 none, 1 SimpleClipRect, n >= 2 the list
  RECTL SimpleClipRect;
  ENUMRECTS* pComplexClipRects;
  union {
    BYTE ab[VX_OPDATA_MAX];
    ULONG_PTR aulAlign[VX_OPDATA_MAX / sizeof(ULONG_PTR)];
  } OpData;
  BYTE ArenaTail[VX_ARENA_TAIL];
};

// Bytes zeroed when a record returns to the pool: header and operation data.
constexpr size_t VXCOMMAND_CLEARED_BYTES = offsetof(VXCOMMAND, ArenaTail);

// The operation variant of a kind, as its owner defines it.
template <typename T>
inline T* VXOpData(VXCOMMAND* pCmd) {
  static_assert(sizeof(T) <= VX_OPDATA_MAX, "operation data must fit VXCOMMAND::OpData");
  static_assert(alignof(T) <= alignof(ULONG_PTR), "operation data alignment");
  return reinterpret_cast<T*>(pCmd->OpData.ab);
}

constexpr ULONG VXCOUNTED = 0x1;         // in the per-kind counts
constexpr ULONG VXCOUNTED_READER = 0x2;  // also in the screen-reader count

constexpr ULONG VXC_POOL_SIZE = 132;
constexpr ULONG VXC_HIGH_WATERMARK = 128;
constexpr ULONG VXC_LOW_WATERMARK = 96;

using PFN_VXGENERATE = BOOL (*)(VXINSTANCE* pvx, VXCOMMAND* pCmd);
using PFN_VXCLEANUP = void (*)(VXINSTANCE* pvx, VXCOMMAND* pCmd);
using PFN_VXRESENDLOST = BOOL (*)(VXINSTANCE* pvx, VXCOMMAND** ppCmd);

// One command kind, described once by the subsystem that builds it; the
// session object registers every kind from its table (VXGenRegisterKind).
struct VXCOMMANDKIND {
  BYTE CmdID;                    // VXCOMMAND_*
  PFN_VXGENERATE pfnGenerate;    // encodes a queued command
  PFN_VXCLEANUP pfnCleanup;      // releases what a record holds; NULL: nothing
  ULONG cbOpData;                // size of the kind's operation variant; 0: VX_OPDATA_MAX
  // Returns the kind's memories of values last sent to their start values,
  // at every connection; NULL: it keeps none.
  PFN_VXRESET pfnReset;
  // Undoes what a failed generator changed of those memories; NULL: none.
  const VXCMDHOOK* pHook;
  // Builds the command that sends state lost with a failed command of this
  // kind again (see VXGenRegisterResend); NULL: nothing to send again.
  PFN_VXRESENDLOST pfnResendLost;
  // Rectangles per packet when a clip holds more than one packet's list
  // carries (see vxblit/clipsplit.h); 0: such a command goes as pixels.
  ULONG cClipRun;
};

// Statistics printed at retirement.
struct VXGENSTATS {
  std::atomic<LONG> OpsRequested{0};
  std::atomic<LONG> OpsSent{0};
  std::atomic<LONG> OpsTossed{0};
  LONG ShortCircuit[4]{};  // cases 1..4 of the rectangle test (under the queue lock)
  LONG Intersections{0};   // under the queue lock
};

struct VXGENSTATE {
  // ---- registrations (made once by the session object; survive start-up and retirement)
  const VXCOMMANDKIND* apKind[VXCOMMAND_KINDS];  // NULL: registered piecemeal or not at all
  PFN_VXGENERATE apfnGenerate[VXCOMMAND_KINDS];
  PFN_VXCLEANUP apfnCleanup[VXCOMMAND_KINDS];
  ULONG acbOpData[VXCOMMAND_KINDS];  // size of each kind's variant; 0 = not registered
  BOOL afOpDataSet[VXCOMMAND_KINDS];
  // Upward calls installed by higher layers (NULL: nothing to do).
  BOOL (*pfnIntersectClipping)(VXINSTANCE* pvx, VXCOMMAND* pCmd);
  BOOL (*pfnInitBitmapIdentity)(VXINSTANCE* pvx);
  void (*pfnRetireBitmapIdentity)(VXINSTANCE* pvx);
  BOOL (*pfnInitBmp)(VXINSTANCE* pvx);
  void (*pfnRetireBmp)(VXINSTANCE* pvx);

  // ---- start-up state
  BOOL fStarted;  // start-up is complete
  BOOL vfQueueAndToss;
  std::atomic<BOOL> vfKillThread{FALSE};
  std::atomic<BOOL> vfThreadIsDead{FALSE};
  HANDLE hThread;

  // Pool.
  VXCOMMAND* pPool;
  VXCOMMAND* VXCFreeList;
  LONG OutstandingVXCommands;
  RTL_CRITICAL_SECTION PoolLock;
  BOOL fPoolLockReady;

  // Queue.
  RTL_CRITICAL_SECTION QueueLock;
  BOOL fQueueLockReady;
  // Held by entry points while they draw into the shadow screen and by the
  // generator while a shadow-buffer command reads it (after the queue lock).
  RTL_CRITICAL_SECTION ShadowLock;
  BOOL fShadowLockReady;
  VXCOMMAND* pQueueHead;  // newest
  VXCOMMAND* pQueueTail;  // oldest
  ULONG QueueEntryCount;
  ULONG QueuedByKind[VXCOMMAND_KINDS];
  ULONG QueuedReaders;
  ULONG cLowWatermarkWaiters;
  ULONG MinTossArea;
  // The generator thread waits on VXCQueueNoLongerEmptyEvent (set and
  // cleared under the queue lock): only then does a submitter signal it.
  BOOL fGenSleeping;
  // Commands submitted so far (counted after the submitter left the queue
  // lock), for the generator's short spin before it sleeps.
  std::atomic<ULONG> vcEnqueued{0};
  // The spin: worth it only with more than one processor (set by the
  // generator thread when it starts), and never longer than a wake-up costs,
  // measured from the submitter's signal to the generator running again.
  BOOL fSpinMayPay;
  int64_t PerfFrequency;  // counts per second of QueryPerformanceCounter
  int64_t nsWakeCost;     // the running mean of the measured wake-ups
  int64_t nsSpinLimit;    // the next spin's bound, adapted to how spins fare
  int64_t PerfSignalled;  // when a submitter woke the sleeping generator, 0 none (queue lock)
  int64_t PerfLastQueued; // when the newest command was queued (queue lock)

  HANDLE VXCQueueNoLongerEmptyEvent;
  HANDLE VXCNoOutstandingCommandsEvent;
  HANDLE VXCQueueLowWatermarkEvent;
  HANDLE VXCWaitThreadDeathEvent;

  // The bounding box of pixels the client lacks: areas whose shadow-buffer
  // command failed twice, sent again after the next command that succeeds
  // (under the queue lock).
  RECTL rclLost;
  std::atomic<BOOL> fLost{FALSE};  // read without the lock to skip the common case
  ULONG cLostTries;  // tries since the last command that succeeded
  ULONG cbLostHeld;  // the transmit side's held capacity at the last try
  // State the client lacks because a command that changes nothing on the
  // screen was lost (a palette change): its owner builds the command that
  // sends it again, after the next command that succeeds. The builder
  // returns FALSE when it cannot (out of memory), TRUE with *ppCmd NULL when
  // nothing is missing any more.
  std::atomic<BOOL> fLostState{FALSE};
  ULONG cLostStateTries = 0;
  BOOL (*pfnResendLost)(VXINSTANCE* pvx, VXCOMMAND** ppCmd) = nullptr;

  BOOL fStagingStarted;
  BOOL fBmpStarted;
  BOOL fIdentityStarted;

  VXGENSTATS Stats;
};

// ---- registration ----------------------------------------------------------
// Installs the generator and clean-up of a command kind (0..8). Kinds without
// a generator get the least body: trace and succeed.
// The builder of the command that sends lost state again (one per session).
void VXGenRegisterResend(VXINSTANCE* pvx, PFN_VXRESENDLOST pfnResendLost);
// Marks state as lost: the builder runs after the next command that succeeds.
void VXGenKeepLostState(VXINSTANCE* pvx);
[[nodiscard]] BOOL VXGenRegister(VXINSTANCE* pvx, BYTE CmdID, BOOL (*pfnGenerate)(VXINSTANCE*, VXCOMMAND*),
                   void (*pfnCleanup)(VXINSTANCE*, VXCOMMAND*));
// Registers everything a kind's descriptor names: generator and clean-up,
// the variant's size, the reset, the command hook and the builder of lost
// state. FALSE for a kind out of range, a kind registered before, or a full
// reset or hook table. The descriptor must outlive the instance.
[[nodiscard]] BOOL VXGenRegisterKind(VXINSTANCE* pvx, const VXCOMMANDKIND* pKind);
// Declares the size of a kind's operation variant, so that its arena starts
// right after it. Until declared, a kind's arena starts after VX_OPDATA_MAX.
[[nodiscard]] BOOL VXGenSetOpDataSize(VXINSTANCE* pvx, BYTE CmdID, ULONG cbOpData);
// Bytes of private arena a fresh record of this kind offers.
ULONG VXArenaCapacity(VXINSTANCE* pvx, BYTE CmdID);

// ---- start-up and retirement ----------------------------------------------
[[nodiscard]] BOOL InitVXGen(VXINSTANCE* pvx);
void RetireVXGen(VXINSTANCE* pvx);

// ---- records ----------------------------------------------------------------
// A record from the pool, header and operation data zero; NULL only when the
// pool is exhausted (a broken invariant, asserted).
VXCOMMAND* AllocVXCommand(VXINSTANCE* pvx);
void FreeVXCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd);
PVOID CtxAlloc(VXINSTANCE* pvx, VXCOMMAND* pCmd, ULONG size);
void CtxFree(VXINSTANCE* pvx, VXCOMMAND* pCmd, PVOID p);
// Diagnostics: the record is not on the free list.
void AssertNotAlreadyFreed(VXINSTANCE* pvx, VXCOMMAND* pCmd);

// ---- submission ---------------------------------------------------------------
// Hands a finished command over. fLockHeld: the caller holds the queue lock
// (returned by CoveredByPendingTrick).
BOOL SubmitVXCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd, BOOL fLockHeld = FALSE);
// Queues a shadow-buffer command for *pRect (sent from the shadow buffer).
BOOL SubmitBitBltTrick(VXINSTANCE* pvx, const RECTL* pRect);
// The pending shadow-buffer rule for operations that read the destination.
// TRUE: a pending shadow-buffer command will send the area's final pixels;
// render and build no command. *pLockOut receives the queue lock when the
// caller is to hold it until it has submitted (NULL when not held). Without
// pLockOut the lock is never left held.
BOOL CoveredByPendingTrick(VXINSTANCE* pvx, const RECTL* pRect,
                           PRTL_CRITICAL_SECTION* pLockOut = nullptr);
// Whether a shadow-buffer command is counted in the queue; an entry point that
// does not read the destination then renders under the queue lock.
BOOL IsTrickPending(VXINSTANCE* pvx);
void VXEnterQueueLock(VXINSTANCE* pvx);
void VXLeaveQueueLock(VXINSTANCE* pvx);

// The shadow lock: every drawing into the shadow screen runs under it, so a
// shadow-buffer command (queued by the generator when a command fails, at
// any moment) never reads pixels that are being written. Taken after the
// queue lock, never before it: nothing run under it may take the queue, pool
// or transmit lock. Does nothing before start-up.
void VXEnterShadowLock(VXINSTANCE* pvx);
void VXLeaveShadowLock(VXINSTANCE* pvx);
// Runs draw() (a drawing into the shadow screen) under the shadow lock.
// The engine's memory is its own: no allocation made in it is the driver's.
template <class Draw>
BOOL VXDrawShadow(VXINSTANCE* pvx, Draw&& draw) {
  const vx::NewFaultScope engine(nullptr);
  VXEnterShadowLock(pvx);
  const BOOL ok = draw();
  VXLeaveShadowLock(pvx);
  return ok;
}

BOOL IsQueueEmpty(VXINSTANCE* pvx);
void WaitForNoOutstandingCommands(VXINSTANCE* pvx);
void DiscardQueuedCommands(VXINSTANCE* pvx);

// ---- queue internals (queue lock held) -----------------------------------------
void EnqueueVXCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd);
VXCOMMAND* DequeueVXCommand(VXINSTANCE* pvx);
void RemoveFromQueue(VXINSTANCE* pvx, VXCOMMAND* pCmd);
void TossObscuredByHead(VXINSTANCE* pvx);
ULONG TossObscured(VXINSTANCE* pvx, const RECTL* pRect, VXCOMMAND* pFrom);
BOOL ObscureCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd, const RECTL* pRect);
BOOL ObscureScrToScr(VXINSTANCE* pvx, VXCOMMAND* pCmd, const RECTL* pRect);
BOOL NoLaterReader(VXINSTANCE* pvx, VXCOMMAND* pCmd);
BOOL NoLaterToucher(VXINSTANCE* pvx, const RECTL* pRect, VXCOMMAND* pCmd);
void QueueBitBltTrick(VXINSTANCE* pvx, const RECTL* pRect);
// Checks every queue invariant (diagnostic builds).
void AssertQueueIsValid(VXINSTANCE* pvx);

// ---- rectangles -------------------------------------------------------------
// Outside 0..1280 x 0..1024.
BOOL RectIsEvil(const RECTL* prcl);
BOOL RectIsEmpty(const RECTL* prcl);
