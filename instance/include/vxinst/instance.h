// The per-instance record of one driver instance (one session).
//
// Every piece of state that the driver keeps per session lives here or in a
// subsystem's own state record reached from here. Driver functions take the
// instance as their first argument (`pvx`); entry points called by the engine
// find it through their PDEV (dhpdev), host exports take it explicitly.
//
// Each subsystem defines its state record in its own public header; this
// record only holds pointers to them, so the subsystems stay independent and
// their dependencies point one way. The session object of driver/ owns every
// state record and wires the pointers (see driver/include/vxdrv/session.h).
#pragma once

#include <atomic>

#include <engine/ddi.h>
#include <platform/platform.h>
#include <vxinst/debug.h>

struct PDEV;
struct DEVSURF;

struct TRANSMITSTATE;  // transmit/
struct VXGENSTATE;     // generator/  (command pool, queue, generator thread)
struct CACHESTATE;     // cache/      (client cache model, handle tables)
struct COLOURSTATE;    // colour/     (palette, brushes, dithering)
struct BITMAPSTATE;    // bitmap/     (bitmap stream, source blits)
struct BMPSTREAMSTATE; // bitmap/     (converted-bitmap slot, source blit memories)
struct SURFIDSTATE;    // cache/      (surface look-aside table, surface history)
struct BLITSTATE;      // blit/       (clip and brush streams, fills, copies)
struct TEXTSTATE;      // text/
struct LINESTATE;      // lines/
struct POINTERSTATE;   // pointer/
struct FRAMESTATE;     // driver/     (connections, negotiated mode)

struct VXINSTANCE;
using PVXINSTANCE = VXINSTANCE*;
struct VEXLANECACHESTATS;  // the host's cache statistics block (cache/)

// The negotiated mode, also the 24-byte body of INIT; little-endian on the
// wire, and this record has the wire layout.
#pragma pack(push, 1)
struct VEXLANECAPS {
  BYTE Version;
  BYTE Byte1;             // carried from the first client's preference
  USHORT TinyCache;
  ULONG LargeCache;
  ULONG flGraphicsCaps;
  USHORT fColorCaps;      // CCAPS_4_BIT or CCAPS_8_BIT
  USHORT Word14;          // carried from the first client's preference
  USHORT ResolutionOffset;
  USHORT ResolutionCount;
  USHORT hRes;
  USHORT vRes;
};
#pragma pack(pop)
static_assert(sizeof(VEXLANECAPS) == 24, "VEXLANECAPS is the 24-byte INIT body");

constexpr USHORT CCAPS_4_BIT = 1;
constexpr USHORT CCAPS_8_BIT = 2;
constexpr ULONG VXGCAPS_COMPLEX_CURVES = 0x0001;
constexpr ULONG VXGCAPS_DIM_CACHE = 0x0040;
constexpr ULONG VXGCAPS_ANY_RESOLUTION = 0x0100;
constexpr ULONG VXGCAPS_SSB_1BYTEPP = 0x0200;

// A function that returns one subsystem's memories of values last sent to
// their start values; run by ResetProtocolState at every connection.
using PFN_VXRESET = void (*)(VXINSTANCE* pvx);
constexpr ULONG VX_MAX_RESET_HOOKS = 16;

// A command is generated whole or not at all. Around each command the
// generator runs Begin; after it, Commit (its bytes went out) or Abort (the
// generator failed: every change it made to the model of the client, cache
// objects, handles, memories of values last sent, and its held bytes, is
// undone). Subsystems that change such state while generating register one.
struct VXCMDHOOK {
  void (*pfnBegin)(VXINSTANCE* pvx);
  void (*pfnCommit)(VXINSTANCE* pvx);
  void (*pfnAbort)(VXINSTANCE* pvx);
};
constexpr ULONG VX_MAX_CMD_HOOKS = 16;

// Results of the persistent (DIM) cache negotiation, read by the cache.
struct VXDIMRESULTS {
  BOOL fDimEnabled;          // may be switched later by the client's messages
  BOOL fDimAllowed;
  ULONG ulMinBitmapSize;     // smallest bitmap the client keeps on disk
  ULONG ulCacheSize;         // bytes of disk cache on the client
  ULONG ulFsOverhead;        // per-bitmap overhead on the client's disk
  ULONG ulSignatureLevel;    // common signature level (sent after INIT)
};

struct VXINSTANCE {
  PLATFORM* pPlatform;  // services of this session's host
  void* pSession;       // the session object that owns this record (driver/)

  DBGALLOCSTATE DbgAlloc;  // the debug allocator's statistics

  // Frame globals read by every subsystem (set by driver/).
  ULONG vColorCaps;        // Color_Cap_16 or Color_Cap_256
  PDEV* ppdev;             // the device record, NULL before DrvEnablePDEV
  DEVSURF* vpdsurf;        // the device surface record
  BOOL vfDynamicAlloc;     // the per-connection buffers exist
  VEXLANECAPS VexlaneCaps; // the negotiated mode
  VEXLANECACHESTATS* pVexlaneCache;  // the host's statistics block, or NULL
  GDIINFO* pgdiinfo;       // the current capability block (resolution read by all)
  DEVINFO* pdevinfo;       // the current device-information block
  VXDIMRESULTS Dim;        // persistent cache negotiation

  // Per-connection buffers (exist while vfDynamicAlloc is TRUE).
  PBYTE p256to16Buffer;    // 256 colours only; allocated when first needed
  ULONG cb256to16Buffer;
  ULONG cb256to16Max;      // the most it may grow to (0: none in this mode)
  PBYTE pPixelPackBuffer;  // 256 colours only, 2048 bytes
  PBYTE pMouseBuffer;      // 2047 bytes
  PBYTE pRleBuffer;        // 4098 bytes

  // The entry gate: connection calls hold this lock while they change the
  // per-connection state; every entry point takes it through VXEnterGate.
  RTL_CRITICAL_SECTION GateLock;
  BOOL fGateLockReady;
  // Entry points inside the gate now: while one is, a command may follow at
  // any moment, and the generator may wait for it spinning.
  alignas(64) std::atomic<LONG> vcInGate{0};  // a line of its own: the generator reads it spinning

  // Subsystem states.
  TRANSMITSTATE* pTransmit;
  VXGENSTATE* pGen;
  CACHESTATE* pCache;
  COLOURSTATE* pColour;
  BITMAPSTATE* pBitmap;
  BMPSTREAMSTATE* pBmpStream;
  SURFIDSTATE* pSurfId;
  BLITSTATE* pBlit;
  TEXTSTATE* pText;
  LINESTATE* pLines;
  POINTERSTATE* pPointer;
  FRAMESTATE* pFrame;

  // Upward calls, installed by the layer that provides them.
  BOOL (*pfnIsQueueEmpty)(VXINSTANCE* pvx);  // generator/, read by transmit/

  // Resets registered by the subsystems that own memories of values last sent.
  PFN_VXRESET apfnReset[VX_MAX_RESET_HOOKS];
  ULONG cResetHooks;

  // Command hooks, run in registration order (Abort in reverse order).
  const VXCMDHOOK* apCmdHooks[VX_MAX_CMD_HOOKS];
  ULONG cCmdHooks;
};

// Sets up a zeroed instance for the given platform (the gate lock); FALSE
// when a lock cannot be created. VXTermInstance releases what it made.
// Tests of single subsystems may use a zeroed record with pPlatform set.
[[nodiscard]] BOOL VXInitInstance(VXINSTANCE* pvx, PLATFORM* pPlatform);
void VXTermInstance(VXINSTANCE* pvx);

// The registry key (under HKEY_LOCAL_MACHINE) of the driver's tuning values
// and feature flags.
constexpr char VX_SETTINGS_KEY[] = "System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16";

// The driver's feature flags, "QVAVexlaneFlags" under the settings key (bit
// 0: queue and toss); every bit set when the value is absent or not a 4-byte
// number. The one place the flags are read.
ULONG VXReadVexlaneFlags(VXINSTANCE* pvx);

constexpr ULONG Color_Cap_16 = 0;
constexpr ULONG Color_Cap_256 = 1;

// Registers a reset; returns FALSE when the table is full. Registering the
// same function twice keeps one entry.
[[nodiscard]] BOOL VXRegisterReset(VXINSTANCE* pvx, PFN_VXRESET pfn);
// Runs every registered reset in registration order.
void VXRunResets(VXINSTANCE* pvx);

[[nodiscard]] BOOL VXRegisterCmdHook(VXINSTANCE* pvx, const VXCMDHOOK* pHook);
void VXCmdBegin(VXINSTANCE* pvx);
void VXCmdCommit(VXINSTANCE* pvx);
void VXCmdAbort(VXINSTANCE* pvx);
