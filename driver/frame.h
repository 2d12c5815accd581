// Private interface of the driver frame: the frame's state record, the
// connection list, negotiation and the per-connection buffers.
#pragma once

#include <engine/ddi.h>
#include <platform/bytes.h>
#include <vxinst/device.h>
#include <vxinst/instance.h>

// Offsets in the client-to-host block.
constexpr ULONG C2H_VERSIONL = 4;
constexpr ULONG C2H_VERSIONH = 5;
constexpr ULONG C2H_HOSTMODULENAME = 19;
constexpr ULONG C2H_PREF = 48;
constexpr ULONG C2H_CAPS = 72;
constexpr ULONG C2H_DIM_CACHESIZE = 148;
constexpr ULONG C2H_DIM_MINBITMAP = 152;
constexpr ULONG C2H_DIM_SIGLEVEL = 156;
constexpr ULONG C2H_DIM_FSOVERHEAD = 160;
constexpr ULONG C2H_DIM_END = 164;
constexpr ULONG MODE_HEADER_SIZE = 20;  // VexlaneCaps without its resolutions

constexpr BYTE VX_MAX_VERSION = 1;
constexpr ULONG VX_MAX_HRES = 1280;
constexpr ULONG VX_MAX_VRES = 1024;
constexpr ULONG VXGCAPS_KEPT = 0x341;
constexpr BYTE VXCMD_INIT = 0x83;
constexpr ULONG VX_INIT_DIM_DELAY = 1000;
constexpr PCSTR VX_HOST_MODULE = "VDVX30";

// A connection: the host's block is its identity; what negotiation reads
// later is a private copy, validated once against the block's length.
struct CONNECTION {
  const void* pVXc2h;        // identity: the host's block
  BYTE VersionL;
  BYTE VersionH;
  const BYTE* pVexlaneCaps;  // into the copy
  const BYTE* pVexlanePref;  // into the copy
  CONNECTION* pPrev;
  CONNECTION* pNext;
  ULONG cbCopy;
  // followed by the copy of the block
};

struct FRAMESTATE {
  BOOL fDeviceExists;        // one PDEV per instance
  GDIINFO gdiinfo16;
  GDIINFO gdiinfo256;
  DEVINFO devinfo16;
  DEVINFO devinfo256;
  CONNECTION* pConnections;  // arrival order
  BYTE abHatch[VX_HATCH_COUNT][32];  // the hatch surfaces' bits
  BOOL fStateTouched;        // a connection call reset or freed per-connection state
  // The surface went away under connected clients: the next surface enable
  // resets the protocol state, so it must send INIT to them again.
  BOOL fInitOwed;
};

// Mode blocks and the tables of both colour modes.
void FrameInitTables(FRAMESTATE* pf);
extern const ULONG kDefaultPalette16[16];
extern const BYTE kHatchTable[VX_HATCH_COUNT][32];
// Scan-line length of the PVB in the current colour mode.
LONG PvbScanLength(ULONG vColorCaps, ULONG cx);

[[nodiscard]] BOOL Allocate_VX_Dynamic(VXINSTANCE* pvx, PDEV* ppdev, DEVSURF* pdsurf);
void Free_VX_Dynamic(VXINSTANCE* pvx, DEVSURF* pdsurf);

CONNECTION* AddToConnectionList(VXINSTANCE* pvx, const void* pVXc2h, ULONG cbVXc2h);
CONNECTION* IsConnectionInList(VXINSTANCE* pvx, const void* pVXc2h);
ULONG NumConnections(VXINSTANCE* pvx);
CONNECTION* FreeConnection(VXINSTANCE* pvx, const void* pVXc2h);

[[nodiscard]] BOOL FindAppropriateMode(VXINSTANCE* pvx, CONNECTION* pConnection, BOOL fFirst);
BOOL ValidMode(VXINSTANCE* pvx, const BYTE* pBlock, BOOL fPreference);
[[nodiscard]] BOOL AdjustMode(VXINSTANCE* pvx, CONNECTION* pConnection);
[[nodiscard]] BOOL InitializeDynamic(VXINSTANCE* pvx);
void ResetProtocolState(VXINSTANCE* pvx);
// Writes INIT with the negotiated mode to the shared stream.
void SendInit(VXINSTANCE* pvx);

// Fields of a block in VexlaneCaps layout.
inline USHORT ModeTinyCache(const BYTE* b) { return vx::GetLE16(b + 2); }
inline ULONG ModeLargeCache(const BYTE* b) { return vx::GetLE32(b + 4); }
inline ULONG ModeGraphicsCaps(const BYTE* b) { return vx::GetLE32(b + 8); }
inline USHORT ModeColorCaps(const BYTE* b) { return vx::GetLE16(b + 12); }
inline USHORT ModeResOffset(const BYTE* b) { return vx::GetLE16(b + 16); }
inline USHORT ModeResCount(const BYTE* b) { return vx::GetLE16(b + 18); }
inline USHORT ModeHRes(const BYTE* b, ULONG i) { return vx::GetLE16(b + ModeResOffset(b) + 4 * i); }
inline USHORT ModeVRes(const BYTE* b, ULONG i) { return vx::GetLE16(b + ModeResOffset(b) + 4 * i + 2); }
