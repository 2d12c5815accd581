// Pointer set-up at surface enable, the pointer position and hiding.
#include <vxpointer/pointer.h>

#include <vxinst/gate.h>
#include <vxtx/transmit.h>

#include <cstring>

// Keeps the host's side of the pointer: it allocates and frees the attribute block, forgets what
// was last sent, scales positions for the window server and hides the pointer with a two-byte
// packet. DrvMovePointer stores a position in the PDEV, and vShowCursor and vPointerRect then work
// from what is stored there. Setting up may be repeated, since a block that is already there is
// kept.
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
  // Cleared so that a second call frees nothing and bInitPointer allocates afresh.
  pp->pPointerAttributes = nullptr;
}

void vResetPointerPos(VXINSTANCE* pvx) {
  POINTERSTATE* pp = pvx->pPointer;
  pp->ulHostPointerPos = 0xFFFFFFFFu;
  // A client that connects, reconnects or shadows holds no hot spot yet.
  for (PTRHOTSPOT& h : pp->MonoHot) h = PTRHOTSPOT{};
  for (PTRHOTSPOT& h : pp->MonoHotStored) h = PTRHOTSPOT{};
  pp->ColorHot = PTRHOTSPOT{};
}

void vShowCursor(VXINSTANCE* pvx, PDEV* ppdev) {
  const ULONG cx = pvx->pgdiinfo->ulHorzRes;
  const ULONG cy = pvx->pgdiinfo->ulVertRes;
  // Positions are kept in 16 bits; a position left of or above the screen
  // wraps as the window server's own coordinates do.
  const ULONG x = static_cast<ULONG>(static_cast<USHORT>(ppdev->xPointer));
  const ULONG y = static_cast<ULONG>(static_cast<USHORT>(ppdev->yPointer));
  // Scales to 65536 units across the screen. The added 1 makes up for the truncated division: on
  // 800 pixels x = 1 gives 81, which scales back to just under 1, while 82 does not. x is at most
  // 0xFFFF, so the shift fits 32 bits; a width of 0 gives 1.
  const ULONG xs = (cx ? (x << 16) / cx : 0) + 1;
  const ULONG ys = (cy ? (y << 16) / cy : 0) + 1;
  VXTrace(pvx, TT_POINTERPOS, "vShowCursor (%ld, %ld) -> (%lu, %lu)",
          static_cast<long>(ppdev->xPointer), static_cast<long>(ppdev->yPointer),
          static_cast<unsigned long>(xs), static_cast<unsigned long>(ys));
  TavrelSetMousePosition(pvx->pPlatform, static_cast<LONG>(xs), static_cast<LONG>(ys), 1);
  ++pvx->pPointer->cMoves;
  // Lets the next DrvMovePointer with x = -1 send a hide packet again.
  ppdev->flPointer &= ~POINTER_HIDDEN;
}

void vPointerRect(const PDEV* ppdev, RECTL* prcl) {
  if (prcl == nullptr) return;
  // Rounded down to a multiple of 8, below zero too: 98 gives 96 and -3 gives -8. The right edge
  // follows the rounded value.
  prcl->left = (static_cast<LONG>(ppdev->xPointer) - ppdev->xHot) & ~7L;
  prcl->top = static_cast<LONG>(ppdev->yPointer) - ppdev->yHot;
  prcl->right = prcl->left + static_cast<LONG>(ppdev->cxPointer);
  prcl->bottom = prcl->top + static_cast<LONG>(ppdev->cyPointer);
}

void DrvMovePointer(SURFOBJ* pso, LONG x, LONG y, RECTL* prcl) {
  VXINSTANCE* pvx = pso != nullptr ? VXInstanceFromPdev(pso->dhpdev) : nullptr;
  VXEntryGate gate(pvx);
  if (!gate || pvx->ppdev == nullptr) return;
  PDEV* ppdev = pvx->ppdev;
  // An x of -1 asks to hide the pointer, whatever y is. One already hidden sends nothing, and the
  // stored position and the caller's rectangle stay as they were.
  if (x == -1) {
    if (!(ppdev->flPointer & POINTER_HIDDEN)) {
      PBYTE p = pvx->pMouseBuffer;
      p[0] = VXCMD_POINTER;
      p[1] = PTR_HIDE;
      Send_Mouse_Image(pvx, p, 2);
      ++pvx->pPointer->cHidePackets;
      ppdev->flPointer |= POINTER_HIDDEN;
    }
    return;
  }
  ppdev->xPointer = static_cast<SHORT>(x);
  ppdev->yPointer = static_cast<SHORT>(y);
  vShowCursor(pvx, ppdev);
  vPointerRect(ppdev, prcl);
}

void DrvSetPointerPos(VXINSTANCE* pvx, LONG x, LONG y) {
  if (pvx == nullptr) return;
  VXLockConnections(pvx);
  // The mask keeps a negative x out of y's half: x = -2, y = 5 is stored as 0x0005FFFE.
  pvx->pPointer->ulHostPointerPos =
      (static_cast<ULONG>(y) << 16) | (static_cast<ULONG>(x) & 0xFFFFu);
  VXTrace(pvx, TT_POINTERPOS, "DrvSetPointerPos 0x%08lx",
          static_cast<unsigned long>(pvx->pPointer->ulHostPointerPos));
  VXUnlockConnections(pvx);
}
