// Shared between the pool, the queue and the generator thread.
#pragma once

#include <vxgen/vxgen.h>

[[nodiscard]] BOOL VXGenAllocPool(VXINSTANCE* pvx);
void VXGenFreePool(VXINSTANCE* pvx);

// Takes a command out of the per-kind and reader counts (queue lock held).
void VXGenUncount(VXINSTANCE* pvx, VXCOMMAND* pCmd);
// Diagnostics: the command is not in the queue (queue lock held).
void VXGenAssertNotQueued(VXINSTANCE* pvx, VXCOMMAND* pCmd);

// The generator thread's first step: whether and how long it may spin for
// the next command before it sleeps (the spin is measured on this thread).
void VXGenInitSpin(VXINSTANCE* pvx);

// Generates one command through the dispatch table.
[[nodiscard]] BOOL VXGenGenerate(VXINSTANCE* pvx, VXCOMMAND* pCmd);
// Runs one command's generator as a whole: its bytes reach the transport only
// if it succeeds, and a failure undoes what it changed in the model.
[[nodiscard]] BOOL VXGenRunWhole(VXINSTANCE* pvx, VXCOMMAND* pCmd);
// With queue and toss disabled: sends *prcl from the shadow buffer at once.
void VXGenSendTrickNow(VXINSTANCE* pvx, const RECTL* prcl);

// Queues the replacement of a command whose generator failed, counts the
// command as sent and frees it.
void VXGenQueueReplacement(VXINSTANCE* pvx, VXCOMMAND* pFailed);

// Pixels the client lacks (lost.cpp): an area whose shadow-buffer command
// failed twice is kept; a command about to be generated that copies from
// the kept area adds its destination. After each command (fSucceeded: it
// was sent) the kept area may go out again: queued as the newest command by
// the generator thread, before it returns the command's record, or sent at
// once with queue and toss disabled.
void VXGenKeepLost(VXINSTANCE* pvx, const RECTL* prcl);
// A command that changes nothing on the screen failed twice: traced and
// dropped by the caller; what it carried is kept to send again if it can be.
void VXGenDropFailed(VXINSTANCE* pvx, const VXCOMMAND* pCmd);
void VXGenSpreadLost(VXINSTANCE* pvx, const VXCOMMAND* pCmd);
void VXGenQueueLost(VXINSTANCE* pvx, BOOL fSucceeded);
void VXGenSendLostNow(VXINSTANCE* pvx, BOOL fSucceeded);

// A shadow-buffer command for *prcl, taken from the pool (NULL if empty).
VXCOMMAND* VXGenNewTrick(VXINSTANCE* pvx, const RECTL* prcl);
// Traces a visible command whose AffectsRect is off the screen or empty.
void VXGenTraceEvil(VXINSTANCE* pvx, const VXCOMMAND* pCmd);

// Rectangle test with the short-circuit counters (queue lock held).
BOOL VXGenRectsMeet(VXGENSTATE* pGen, const RECTL* pR, const RECTL* pA);

inline BOOL VXIsReader(ULONG Flags) {
  const ULONG f = Flags & 7;
  return f == 0 || f == VXG_DEPENDSONRECT || f == (VXG_DEPENDSONRECT | VXG_OPAQUE);
}
