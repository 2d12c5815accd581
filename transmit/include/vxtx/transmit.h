// The transmit path: every byte that reaches the client passes through here.
//
// Generators build commands in the transmit buffer (directly or through
// SubmitVXPacket); Send_Transmit_Buffer hands bytes to the host's
// WindowsWrite through a staging buffer that batches small writes;
// Send_Mouse_Image writes pointer packets from any thread without ever
// cutting a display command in two.
//
// Whole-command output: between VXCmdBegin and VXCmdCommit every display byte
// handed to Send_Transmit_Buffer is held (with its part boundaries and end
// flags) and only passed on at Commit; Abort drops it.
#pragma once

#include <vxinst/instance.h>

constexpr ULONG TRANSMIT_BUFFER_SIZE = 2047;    // bytes handed over at a time
constexpr ULONG TRANSMIT_BUFFER_ALLOC = 2547;   // bytes of ptransmit_buffer
constexpr ULONG STBSIZE = 511;                  // usable bytes of the staging buffer
constexpr ULONG STB_ALLOC = STBSIZE + 100;

constexpr ULONG VX_PACKET_START = 1;
constexpr ULONG VX_PACKET_SEND = 2;
constexpr ULONG VX_PACKET_END = 4;

// TransmitState flags.
constexpr ULONG TX_DISPLAY_OPEN = 1;      // the stream may be in the middle of a command
constexpr ULONG TX_POINTER_WRITING = 2;   // a pointer packet is being written
constexpr ULONG TX_DISPLAY_WAITING = 4;   // a display writer waits for it

// One held part of a command: cb bytes of the held data, with its end flag.
struct TXHELDPART {
  ULONG cb;
  BOOL fEnd;
};

struct TRANSMITSTATE {
  PBYTE ptransmit_buffer;   // TRANSMIT_BUFFER_ALLOC bytes, first connection to last
  PBYTE pcurrent_txbuff;    // SubmitVXPacket's write position
  ULONG current_txcount;    // bytes of the packet under construction

  ULONG TransmitState;
  RTL_CRITICAL_SECTION TransmitLock;
  BOOL fTransmitLockReady;
  HANDLE hPointerImageEvent;  // manual reset; a waiting display writer sleeps on it

  // Staging buffer.
  PBYTE pSTB;
  ULONG STBExtraBufferBytes;
  BOOL fSTBEnabled;

  // The parked pointer packet (only the latest survives).
  PVOID pParkedPointer;
  ULONG cbParkedPointer;

  // Bytes of the command being generated, held until it commits.
  BOOL fHolding;
  BOOL fHoldFailed;         // holding ran out of memory: the command is lost
  PBYTE pHeld;
  ULONG cbHeld;
  ULONG cbHeldMax;
  TXHELDPART* pHeldParts;
  ULONG cHeldParts;
  ULONG cHeldPartsMax;
};

// Transmit buffer, TransmitLock and hPointerImageEvent (first connection to
// last disconnection). TransmitOpen also registers the command hook.
[[nodiscard]] BOOL TransmitOpen(VXINSTANCE* pvx);
void TransmitClose(VXINSTANCE* pvx);
BOOL TransmitIsOpen(VXINSTANCE* pvx);
// TRUE between a command's Begin and its Commit or Abort when its bytes could
// not all be held: nothing of it has gone out and it must count as failed.
BOOL TransmitCommandLost(VXINSTANCE* pvx);
// What the memory for held commands has grown to (it only grows until
// TransmitClose): a command that failed with more of it than before got
// further than the one before.
ULONG TransmitHeldCapacity(VXINSTANCE* pvx);

// Staging buffer (generator start-up to retirement). FALSE when it cannot be
// allocated: transmits then go straight to the transport.
BOOL TransmitStartStaging(VXINSTANCE* pvx);
void TransmitStopStaging(VXINSTANCE* pvx);
// Writes the staged bytes, if any, with end TRUE.
void TransmitFlushStaging(VXINSTANCE* pvx);

BOOL SubmitVXPacket(VXINSTANCE* pvx, const void* pData, ULONG cbData, ULONG flags, BYTE cmd);
BOOL Send_Transmit_Buffer(VXINSTANCE* pvx, const void* pData, ULONG count, BOOL end);
BOOL Send_Mouse_Image(VXINSTANCE* pvx, const void* pImage, ULONG cb);

// The command hook that holds a command's bytes (registered by TransmitOpen).
extern const VXCMDHOOK TransmitCmdHook;
