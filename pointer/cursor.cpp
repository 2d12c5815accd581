// Pointer set-up at surface enable.
#include <vxpointer/pointer.h>

#include <cstring>

BOOL bInitPointer(VXINSTANCE* pvx, PDEV* ppdev) {
  POINTERSTATE* pp = pvx->pPointer;
  ppdev->flPointer |= POINTER_ATTRS_READY;
  if (pp->pPointerAttributes == nullptr) {
    pp->pPointerAttributes =
        static_cast<PBYTE>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, VX_POINTER_ATTRS_SIZE, VX_TAG));
    if (pp->pPointerAttributes == nullptr) {
      VXTrace(pvx, TT_ERROR, "bInitPointer LocalAlloc failed");
      return FALSE;
    }
    // flags, width, height, bytes per mask row (position 0, 0, not enabled).
    const ULONG header[4] = {0, 32, 32, 4};
    memcpy(pp->pPointerAttributes, header, sizeof header);
  }
  return TRUE;
}

void vDisablePointer(VXINSTANCE* pvx, PDEV* /*ppdev*/) {
  POINTERSTATE* pp = pvx->pPointer;
  if (pp->pPointerAttributes) VXFreeMem(pvx, pp->pPointerAttributes);
  pp->pPointerAttributes = nullptr;
}

void vResetPointerPos(VXINSTANCE* pvx) { pvx->pPointer->ulHostPointerPos = 0xFFFFFFFFu; }
