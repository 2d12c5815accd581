// The host's session calls besides connections: the negotiated mode, the
// complex-curves query, invalidating a screen rectangle, and the client data
// messages of the persistent bitmap cache.
#include "frame.h"

#include <vxcache/cache.h>
#include <vxcache/dims.h>
#include <vxinst/device.h>
#include <vxinst/gate.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>

#include <algorithm>
#include <cstring>

namespace {

// Refuses a message whose length does not match its body: nothing changes.
ULONG Refuse(VXINSTANCE* pvx, ULONG type, ULONG cb, ULONG want) {
  VXTrace(pvx, TT_DIM, "DrvDisplayIOCtl: message type %u of %u bytes refused (expected %u)", type,
          cb, want);
  return 0;
}

ULONG StreamHandles(VXINSTANCE* pvx, const BYTE* p, ULONG cb) {
  // The count is in the second byte, so the head must be present before it is read.
  if (cb < DIM_MSG_HANDLES_HEAD) return Refuse(pvx, DIM_MSG_HANDLES, cb, DIM_MSG_HANDLES_HEAD);
  const ULONG count = p[1];
  const ULONG want = DIM_MSG_HANDLES_HEAD + count * DIM_MSG_ENTRY_SIZE;
  // The length must match the count exactly, and is checked before the first entry is added, so a
  // malformed message adds none of its handles.
  if (cb != want) return Refuse(pvx, DIM_MSG_HANDLES, cb, want);
  VXTrace(pvx, TT_DIM, "DrvDisplayIOCtl: streaming %u dim handles", count);
  for (ULONG i = 0; i < count; ++i) {
    const BYTE* e = p + DIM_MSG_HANDLES_HEAD + i * DIM_MSG_ENTRY_SIZE;
    // Entries are picked apart byte by byte because they needn't be aligned: three little-endian
    // 32-bit values, then two single bytes.
    const DIMENTRY entry{vx::GetLE32(e), vx::GetLE32(e + 4), vx::GetLE32(e + 8), e[12], e[13]};
    Cache_ClientAddDim(pvx, &entry);
  }
  return 1;
}

ULONG SwitchDim(VXINSTANCE* pvx, BOOL fOn) {
  VXTrace(pvx, TT_DIM, fOn ? "DrvDisplayIOCtl: Enable DIM Cache" : "DrvDisplayIOCtl: Disable DIM Cache");
  // Only a connection that negotiated the cache, in a mode that still has it.
  return DimSwitch(pvx, fOn);
}

// Inverts the pixels of one row from x0 to x1 - 1.
void InvertRow(PBYTE row, LONG x0, LONG x1, BOOL is256) {
  if (is256) {
    for (LONG x = x0; x < x1; ++x) row[x] = static_cast<BYTE>(~row[x]);
    return;
  }
  // Two pixels share a byte, the even one in the high half. For x0 = 3 and x1 = 6 this flips the
  // low half of byte 1 and then both halves of byte 2, leaving pixel 2 alone.
  for (LONG x = x0; x < x1; ++x) row[x / 2] ^= (x & 1) ? 0x0F : 0xF0;
}

}  // namespace

// The first byte selects the message and each known type has its own exact length, tested before
// its fields are read. Zero means refused; the removal and switch messages pass on the result of
// the call they make.
ULONG DrvDisplayIOCtl(VXINSTANCE* pvx, const void* pData, ULONG cbData) {
  VXTrace(pvx, TT_DIM, "DrvDisplayIOCtl: pData %p, cbData %u", pData, cbData);
  if (pData == nullptr || cbData == 0) return 0;
  const auto* p = static_cast<const BYTE*>(pData);
  const ULONG type = p[0];
  switch (type) {
    case DIM_MSG_REMOVE_ERROR:
    case DIM_MSG_REMOVE:
      if (cbData != DIM_MSG_REMOVE_SIZE) return Refuse(pvx, type, cbData, DIM_MSG_REMOVE_SIZE);
      return Cache_ClientRemoveDim(pvx, vx::GetLE32(p + 1), vx::GetLE32(p + 5), type == DIM_MSG_REMOVE_ERROR);
    case DIM_MSG_RESIZE:
      if (cbData != DIM_MSG_RESIZE_SIZE) return Refuse(pvx, type, cbData, DIM_MSG_RESIZE_SIZE);
      Cache_ClientResizeDim(pvx, vx::GetLE32(p + 1));
      return 1;
    case DIM_MSG_HANDLES:
      return StreamHandles(pvx, p, cbData);
    case DIM_MSG_DISABLE:
    case DIM_MSG_ENABLE:
      if (cbData != 1) return Refuse(pvx, type, cbData, 1);
      return SwitchDim(pvx, type == DIM_MSG_ENABLE);
    default:
      VXTrace(pvx, TT_DIM, "DrvDisplayIOCtl: unknown message type %u refused", type);
      return 0;
  }
}

ULONG DrvClientData(VXINSTANCE* pvx, const void* pData, ULONG cbData) {
  if (pvx == nullptr) return 0;
  VXDebugPrint(pvx, " DrvClientData called with %p, %u \n", pData, cbData);
  // Messages do not overlap a connection change.
  VXLockConnections(pvx);
  const ULONG r = DrvDisplayIOCtl(pvx, pData, cbData);
  VXUnlockConnections(pvx);
  return r;
}

void DrvResolution(VXINSTANCE* pvx, ULONG* pOut) {
  if (pvx == nullptr || pOut == nullptr) return;
  // Copies the whole capability structure, so pOut must have room for sizeof(VEXLANECAPS) bytes,
  // not for a single ULONG.
  std::memcpy(pOut, &pvx->VexlaneCaps, sizeof(VEXLANECAPS));
  VXTrace(pvx, TT_CONNECT, "DrvResolution: hRes %u, vRes %u, flGraphicsCaps %x, fColorCaps %x",
          pvx->VexlaneCaps.hRes, pvx->VexlaneCaps.vRes, pvx->VexlaneCaps.flGraphicsCaps,
          pvx->VexlaneCaps.fColorCaps);
}

ULONG DrvComplexCurves(VXINSTANCE* pvx) {
  if (pvx == nullptr) return 0;
  // The result is the flag bit itself, not 1, so callers should test it against zero.
  const ULONG r = pvx->VexlaneCaps.flGraphicsCaps & VXGCAPS_COMPLEX_CURVES;
  VXTrace(pvx, TT_CURVES, "DrvComplexCurves: %u", r);
  return r;
}

void DrvInvalidateRect(VXINSTANCE* pvx, const RECTL* prcl) {
  if (pvx == nullptr || prcl == nullptr) return;
  VXTrace(pvx, TT_API, "DrvInvalidateRect: top %d, left %d, bottom %d, right %d", prcl->top,
          prcl->left, prcl->bottom, prcl->right);
  // Without a surface and its buffers there are no pixels to invert, for example between a
  // disconnect and the next connection.
  VXEntryGate gate(pvx);
  if (!gate || pvx->vpdsurf == nullptr || pvx->vpdsurf->psoPVB == nullptr || !pvx->vfDynamicAlloc)
    return;
  SURFOBJ* pvb = pvx->vpdsurf->psoPVB;
  // Cut to the screen first; what is left empty is ignored.
  const LONG left = std::max<LONG>(prcl->left, 0);
  const LONG top = std::max<LONG>(prcl->top, 0);
  const LONG right = std::min<LONG>(prcl->right, pvb->sizlBitmap.cx);
  const LONG bottom = std::min<LONG>(prcl->bottom, pvb->sizlBitmap.cy);
  if (left >= right || top >= bottom) return;
  const BOOL is256 = pvx->vColorCaps == Color_Cap_256;
  // The queue lock is taken before the shadow lock and released after it; code that needs both
  // must keep this order to avoid a deadlock.
  VXEnterQueueLock(pvx);
  VXEnterShadowLock(pvx);
  for (LONG y = top; y < bottom; ++y) {
    // The signed, wide multiplication keeps the row address right for a negative lDelta, as a
    // bottom-up bitmap has.
    PBYTE row = static_cast<PBYTE>(pvb->pvScan0) + static_cast<ptrdiff_t>(y) * pvb->lDelta;
    InvertRow(row, left, right, is256);
  }
  VXLeaveShadowLock(pvx);
  VXLeaveQueueLock(pvx);
}
