// The entry gate shared by every entry point and the connection calls.
#include <vxinst/gate.h>

void VXLockConnections(VXINSTANCE* pvx) {
  if (pvx->fGateLockReady) RtlEnterCriticalSection(&pvx->GateLock);
}

void VXUnlockConnections(VXINSTANCE* pvx) {
  if (pvx->fGateLockReady) RtlLeaveCriticalSection(&pvx->GateLock);
}

BOOL VXEnterGate(VXINSTANCE* pvx) {
  if (pvx == nullptr) return FALSE;
  VXLockConnections(pvx);
  if (pvx->vfDynamicAlloc && pvx->vpdsurf != nullptr) {
    pvx->vcInGate.fetch_add(1, std::memory_order_relaxed);
    return TRUE;
  }
  VXUnlockConnections(pvx);
  return FALSE;
}

void VXLeaveGate(VXINSTANCE* pvx) {
  pvx->vcInGate.fetch_sub(1, std::memory_order_relaxed);
  VXUnlockConnections(pvx);
}
