// The per-instance record: set-up, reset hooks and command hooks.
#include <vxinst/instance.h>

BOOL VXInitInstance(VXINSTANCE* pvx, PLATFORM* pPlatform) {
  pvx->pPlatform = pPlatform;
  if (!pvx->fGateLockReady) {
    if (RtlInitializeCriticalSection(pPlatform, &pvx->GateLock) != STATUS_SUCCESS) return FALSE;
    pvx->fGateLockReady = TRUE;
  }
  return TRUE;
}

void VXTermInstance(VXINSTANCE* pvx) {
  if (pvx->fGateLockReady) {
    RtlDeleteCriticalSection(&pvx->GateLock);
    pvx->fGateLockReady = FALSE;
  }
}

ULONG VXReadVexlaneFlags(VXINSTANCE* pvx) {
  DWORD flags = 0xFFFFFFFFu;
  HKEY hKey = nullptr;
  if (RegOpenKeyExA(pvx->pPlatform, HKEY_LOCAL_MACHINE, VX_SETTINGS_KEY, 0, KEY_READ, &hKey) !=
      ERROR_SUCCESS)
    return flags;
  DWORD value = 0;
  DWORD type = 0;
  DWORD cb = sizeof(value);
  if (RegQueryValueExA(pvx->pPlatform, hKey, "QVAVexlaneFlags", nullptr, &type,
                       reinterpret_cast<LPBYTE>(&value), &cb) == ERROR_SUCCESS &&
      type == REG_DWORD && cb == sizeof(value)) {
    flags = value;
  }
  RegCloseKey(pvx->pPlatform, hKey);
  return flags;
}

BOOL VXRegisterReset(VXINSTANCE* pvx, PFN_VXRESET pfn) {
  if (pfn == nullptr) return FALSE;
  for (ULONG i = 0; i < pvx->cResetHooks; ++i) {
    if (pvx->apfnReset[i] == pfn) return TRUE;
  }
  if (pvx->cResetHooks >= VX_MAX_RESET_HOOKS) return FALSE;
  pvx->apfnReset[pvx->cResetHooks++] = pfn;
  return TRUE;
}

void VXRunResets(VXINSTANCE* pvx) {
  for (ULONG i = 0; i < pvx->cResetHooks; ++i) pvx->apfnReset[i](pvx);
}

BOOL VXRegisterCmdHook(VXINSTANCE* pvx, const VXCMDHOOK* pHook) {
  if (pHook == nullptr) return FALSE;
  for (ULONG i = 0; i < pvx->cCmdHooks; ++i) {
    if (pvx->apCmdHooks[i] == pHook) return TRUE;
  }
  if (pvx->cCmdHooks >= VX_MAX_CMD_HOOKS) return FALSE;
  pvx->apCmdHooks[pvx->cCmdHooks++] = pHook;
  return TRUE;
}

void VXCmdBegin(VXINSTANCE* pvx) {
  for (ULONG i = 0; i < pvx->cCmdHooks; ++i) {
    if (pvx->apCmdHooks[i]->pfnBegin) pvx->apCmdHooks[i]->pfnBegin(pvx);
  }
}

void VXCmdCommit(VXINSTANCE* pvx) {
  for (ULONG i = 0; i < pvx->cCmdHooks; ++i) {
    if (pvx->apCmdHooks[i]->pfnCommit) pvx->apCmdHooks[i]->pfnCommit(pvx);
  }
}

void VXCmdAbort(VXINSTANCE* pvx) {
  for (ULONG i = pvx->cCmdHooks; i-- > 0;) {
    if (pvx->apCmdHooks[i]->pfnAbort) pvx->apCmdHooks[i]->pfnAbort(pvx);
  }
}
