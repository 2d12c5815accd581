// The pointer: shapes, the pointer position and the pointer set-up of the
// device surface. This is the set-up the frame needs at surface enable; the
// shape and position entry points complete it.
#pragma once

#include <vxdrv/device.h>
#include <vxdrv/instance.h>

constexpr FLONG POINTER_ATTRS_READY = 0x10;  // flPointer bit 4
constexpr ULONG VX_POINTER_ATTRS_SIZE = 28;

struct POINTERSTATE {
  PBYTE pPointerAttributes;  // 28 bytes: width 32, height 32, 4 bytes per mask row
  ULONG ulHostPointerPos;    // (y << 16) | (x & 0xFFFF), -1 at every connection
};

// Allocates the pointer attribute block; FALSE (traced) when it cannot.
BOOL bInitPointer(VXINSTANCE* pvx, PDEV* ppdev);
// Releases the block of bInitPointer.
void vDisablePointer(VXINSTANCE* pvx, PDEV* ppdev);
// Resets the host's pointer position memory (a protocol-state reset).
void vResetPointerPos(VXINSTANCE* pvx);
