// The pointer: shapes, the pointer position and the pointer set-up of the
// device surface.
//
// The client draws the pointer itself. Shapes travel as pointer packets
// (0x05) on the transmit path's pointer route, outside the command queue;
// masks and colour images are kept in the client's cache and named again by
// their object numbers. Positions go to the window server, never to the
// client.
#pragma once

#include <engine/ddi.h>
#include <vxinst/device.h>
#include <vxinst/instance.h>

constexpr FLONG POINTER_ATTRS_READY = 0x10;  // flPointer bit 4
constexpr ULONG VX_POINTER_ATTRS_SIZE = 28;

constexpr BYTE VXCMD_POINTER = 0x05;
// Flag byte of a pointer packet.
constexpr BYTE PTR_HIDE = 0x80;
constexpr BYTE PTR_COLOR = 0x40;
constexpr BYTE PTR_HOTSPOT = 0x20;
constexpr BYTE PTR_FOUND = 0x10;
constexpr BYTE PTR_STORE = 0x08;
constexpr BYTE PTR_8BPP = 0x02;  // colour: the image has 8 bits per pixel
// Image byte of a colour pointer.
constexpr BYTE PTR_IMAGE_FOUND = 0x80;
constexpr BYTE PTR_IMAGE_STORE = 0x40;

// Pointer kinds of a colour pointer.
constexpr ULONG POINTER_4BPP = 0;
constexpr ULONG POINTER_8BPP_16_COLOR = 2;
constexpr ULONG POINTER_8BPP_256_COLOR = 3;

constexpr ULONG PTR_MONO_SLOTS = 8;           // the _256B chunks
constexpr ULONG PTR_MONO_CRC2 = 0x20000000;   // monochrome masks and colour pointers' masks
constexpr DWORD PTR_ANIMATE_INTERVAL = 250;   // ms an animation frame must wait

// A hot spot last sent, or none (the client's memory is unknown).
struct PTRHOTSPOT {
  BOOL fValid;
  LONG x;
  LONG y;
};

// Keys of a pointer object looked up for the packet being built.
struct PTRKEY {
  ULONG crc1;
  ULONG crc2;
  ULONG chunk_type;
};

struct POINTERSTATE {
  PBYTE pPointerAttributes;  // 28 bytes: width 32, height 32, 4 bytes per mask row
  ULONG ulHostPointerPos;    // (y << 16) | (x & 0xFFFF), -1 at every connection

  // Hot spots last sent: per monochrome slot, and with a colour pointer.
  // Forgotten at every connection, with the other memories of values sent.
  PTRHOTSPOT MonoHot[PTR_MONO_SLOTS];
  // Per monochrome slot, the hot spot of the packet that stored its mask: a
  // client may take either as the slot's, so both must agree to leave it out.
  PTRHOTSPOT MonoHotStored[PTR_MONO_SLOTS];
  PTRHOTSPOT ColorHot;
  // Keys of the last looked-up mask and image, for a parked packet.
  PTRKEY LastMask;
  PTRKEY LastImage;
  DWORD dwLastAnimate;  // tick of the last accepted animation update, 0 none

  // Counters for statistics (read by tools).
  ULONG cShapePackets;   // shape packets handed to the pointer route
  ULONG cParked;         // of them parked behind a display command
  ULONG cHidePackets;
  ULONG cDroppedFrames;  // animation updates dropped
  ULONG cMoves;          // positions handed to the window server
};

// Allocates the pointer attribute block; FALSE (traced) when it cannot.
[[nodiscard]] BOOL bInitPointer(VXINSTANCE* pvx, PDEV* ppdev);
// Releases the block of bInitPointer.
void vDisablePointer(VXINSTANCE* pvx, PDEV* ppdev);
// Forgets the host's pointer position and the hot spots last sent (a
// protocol-state reset, run at every connection).
void vResetPointerPos(VXINSTANCE* pvx);
// Hands the pointer position to the window server and marks it shown.
void vShowCursor(VXINSTANCE* pvx, PDEV* ppdev);
// The (empty) rectangle the pointer covers, as reported to the engine.
void vPointerRect(const PDEV* ppdev, RECTL* prcl);

// Engine entry points.
ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo,
                         LONG xHot, LONG yHot, LONG x, LONG y, RECTL* prcl, FLONG fl);
void DrvMovePointer(SURFOBJ* pso, LONG x, LONG y, RECTL* prcl);
// Host export: records the host's pointer position and sends nothing.
void DrvSetPointerPos(VXINSTANCE* pvx, LONG x, LONG y);
