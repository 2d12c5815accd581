// Client connections, mode negotiation and the INIT command.
#include "frame.h"

#include <vxcache/cache.h>
#include <vxcolour/palette.h>
#include <vxinst/gate.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>
#include <vxtx/transmit.h>

#include <vxcache/dims.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

unsigned long Addr(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(p));
}

// Whether a mode block at `offset` of a block of cb bytes has its header and
// its resolution list inside the block.
bool ModeBlockFits(const BYTE* p, ULONG cb, ULONG offset) {
  // The header has to be inside the block before its offset and count can be read. The list is
  // measured from the start of the mode block at four bytes a resolution: a list offset of 20 with
  // one entry needs 24 bytes from that start.
  if (offset + MODE_HEADER_SIZE > cb) return false;
  const BYTE* b = p + offset;
  const ULONG end = offset + ModeResOffset(b) + 4u * ModeResCount(b);
  return end <= cb;
}

// Checks every field negotiation reads against the block's length; NULL
// when the block is sound, otherwise what is wrong.
PCSTR CheckBlock(const BYTE* p, ULONG cb) {
  // This covers the fixed fields up to the header of the capability block; both resolution lists
  // have a length of their own and are measured separately below.
  if (cb < C2H_CAPS + MODE_HEADER_SIZE) return "block too short";
  if (!ModeBlockFits(p, cb, C2H_PREF)) return "preference resolutions outside the block";
  if (!ModeBlockFits(p, cb, C2H_CAPS)) return "capability resolutions outside the block";
  // The same condition as in NegotiateDim, so the persistent cache fields are demanded exactly
  // when they will be read. A client that doesn't ask for the cache, or whose highest version is
  // below 3, may send a block that ends before them.
  const bool wantsDim = (ModeGraphicsCaps(p + C2H_PREF) & VXGCAPS_DIM_CACHE) && p[C2H_VERSIONH] >= 3;
  if (wantsDim && cb < C2H_DIM_END) return "persistent cache fields outside the block";
  return nullptr;
}

// On FALSE *pValue is left untouched, and FindAppropriateMode then keeps the dots per inch already
// in the chosen capability table.
BOOL ReadLogPixels(VXINSTANCE* pvx, DWORD* pValue) {
  HKEY hkey = nullptr;
  if (RegOpenKeyExA(pvx->pPlatform, HKEY_LOCAL_MACHINE,
                    "Software\\Microsoft\\Windows NT\\CurrentVersion\\FontDPI", 0, KEY_READ,
                    &hkey) != ERROR_SUCCESS) {
    VXTrace(pvx, TT_CONNECT, "FindAppropriateMode: FontDPI key not found");
    return FALSE;
  }
  DWORD type = 0, value = 0, cb = sizeof value;
  // cb goes in as the room in value and comes back as the size found, so an entry that isn't
  // exactly four bytes long is turned down below.
  LSTATUS st = RegQueryValueExA(pvx->pPlatform, hkey, "LogPixels", nullptr, &type,
                                reinterpret_cast<LPBYTE>(&value), &cb);
  // Closed before the result is looked at, so that both ways out have released the key.
  RegCloseKey(pvx->pPlatform, hkey);
  if (st != ERROR_SUCCESS || cb != sizeof value) {
    VXTrace(pvx, TT_CONNECT, "FindAppropriateMode: LogPixels value not found");
    return FALSE;
  }
  *pValue = value;
  return TRUE;
}

// Switches the four places that record the colour depth together; they must agree, because the
// buffers, the palette and the INIT message each read a different one. pgdiinfo and pdevinfo point
// into the FRAMESTATE tables, so later writes through them change those tables.
void SelectColour(VXINSTANCE* pvx, bool is256) {
  FRAMESTATE* pf = pvx->pFrame;
  pvx->vColorCaps = is256 ? Color_Cap_256 : Color_Cap_16;
  pvx->pgdiinfo = is256 ? &pf->gdiinfo256 : &pf->gdiinfo16;
  pvx->pdevinfo = is256 ? &pf->devinfo256 : &pf->devinfo16;
  pvx->VexlaneCaps.fColorCaps = is256 ? CCAPS_8_BIT : CCAPS_4_BIT;
}

// Decides on the persistent bitmap cache from the client's own copied block and records the answer
// twice: as the capability bit that INIT carries and as the flags in pvx->Dim. Both must change
// together. The block's length was checked by CheckBlock before the record was made.
void NegotiateDim(VXINSTANCE* pvx, const CONNECTION* pc) {
  VXDIMRESULTS& dim = pvx->Dim;
  const BYTE* block = reinterpret_cast<const BYTE*>(pc + 1);
  if ((ModeGraphicsCaps(pc->pVexlanePref) & VXGCAPS_DIM_CACHE) && pc->VersionH >= 3) {
    ULONG minSize = vx::GetLE32(block + C2H_DIM_MINBITMAP);
    // A smaller request, zero included, is raised to the floor, so the comparison with the cache
    // size below uses the raised value.
    if (minSize <= DIM_MIN_BITMAP_FLOOR) minSize = DIM_MIN_BITMAP_FLOOR;
    const ULONG cacheSize = vx::GetLE32(block + C2H_DIM_CACHESIZE);
    VXTrace(pvx, TT_DIM, "FindAppropriateMode: client signature level %lu",
            static_cast<unsigned long>(vx::GetLE32(block + C2H_DIM_SIGLEVEL)));
    dim.ulMinBitmapSize = minSize;
    dim.ulCacheSize = cacheSize;
    const ULONG overhead = vx::GetLE32(block + C2H_DIM_FSOVERHEAD);
    // A cache that can't hold even one bitmap of the smallest size is useless. With a minimum of
    // 4096, a cache of 4095 is denied and one of 4096 passes this part of the test.
    if (cacheSize == 0 || cacheSize < minSize || overhead > DIM_MAX_OVERHEAD) {
      pvx->VexlaneCaps.flGraphicsCaps &= ~VXGCAPS_DIM_CACHE;
      dim.fDimEnabled = FALSE;
      dim.fDimAllowed = FALSE;
      VXTrace(pvx, TT_DIM, "FindAppropriateMode: DimCache - enable persistent cache request denied");
    } else {
      pvx->VexlaneCaps.flGraphicsCaps |= VXGCAPS_DIM_CACHE;
      dim.ulFsOverhead = overhead;
      dim.fDimEnabled = TRUE;
      dim.fDimAllowed = TRUE;
      // The level the client sent is only traced. Level 0 is what gets stored, and SendInit passes
      // it back to the client.
      dim.ulSignatureLevel = 0;
      VXTrace(pvx, TT_DIM, "FindAppropriateMode: DimCache - ENABLED ");
      VXTrace(pvx, TT_DIM,
              "FindAppropriateMode: DimCache - MinBitmapSize(%lu) CacheSize(%lu) "
              "FsOverhead(%lu) SignatureLevel(%lu)",
              static_cast<unsigned long>(dim.ulMinBitmapSize),
              static_cast<unsigned long>(dim.ulCacheSize),
              static_cast<unsigned long>(dim.ulFsOverhead),
              static_cast<unsigned long>(dim.ulSignatureLevel));
    }
  } else {
    dim.fDimEnabled = FALSE;
    dim.fDimAllowed = FALSE;
    pvx->VexlaneCaps.flGraphicsCaps &= ~VXGCAPS_DIM_CACHE;
    VXTrace(pvx, TT_DIM, "FindAppropriateMode: Client disabled persistent (DIM) cache");
  }
  // Runs after each of the three outcomes, once the flags above have their final values.
  InitDimOnce(pvx);
}

}  // namespace

// Sends the negotiated mode as one complete packet. It must follow the reset of the protocol
// state, because the client starts over on receiving it. Clearing fInitOwed first settles the debt
// that DrvDisableSurface may have left.
void SendInit(VXINSTANCE* pvx) {
  pvx->pFrame->fInitOwed = FALSE;
  VXTrace(pvx, TT_CONNECT, "FindAppropriateMode: Sending INIT to client");
  BYTE body[sizeof(VEXLANECAPS) + 4];
  memcpy(body, &pvx->VexlaneCaps, sizeof(VEXLANECAPS));
  // The signature level is appended only when the capability bit is set, so the packet length and
  // the bit inside the packet always agree.
  if (pvx->VexlaneCaps.flGraphicsCaps & VXGCAPS_DIM_CACHE) {
    const ULONG level = pvx->Dim.ulSignatureLevel;
    // Least significant byte first, whatever the byte order of the machine: 0x01020304 goes out as
    // 04 03 02 01.
    for (ULONG i = 0; i < 4; ++i) body[sizeof(VEXLANECAPS) + i] = static_cast<BYTE>(level >> (8 * i));
    SubmitVXPacket(pvx, body, sizeof body, VX_PACKET_START | VX_PACKET_END, VXCMD_INIT);
    // DrvConnect and DrvEnableSurface hold the connection lock over this pause, so other
    // connection calls wait for it too.
    Sleep(pvx->pPlatform, VX_INIT_DIM_DELAY);
  } else {
    SubmitVXPacket(pvx, body, sizeof(VEXLANECAPS), VX_PACKET_START | VX_PACKET_END, VXCMD_INIT);
  }
}

// ---------------------------------------------------------------------------
// The connection list

CONNECTION* IsConnectionInList(VXINSTANCE* pvx, const void* pVXc2h) {
  // A client is identified by the address of the host's block, not by its contents. The address is
  // just compared and never read through here.
  for (CONNECTION* pc = pvx->pFrame->pConnections; pc; pc = pc->pNext) {
    if (pc->pVXc2h == pVXc2h) return pc;
  }
  return nullptr;
}

ULONG NumConnections(VXINSTANCE* pvx) {
  ULONG n = 0;
  for (CONNECTION* pc = pvx->pFrame->pConnections; pc; pc = pc->pNext) ++n;
  return n;
}

// Validates a client block, copies it and appends a record for it. NULL means refused with the
// list unchanged. The tests are ordered so that no byte is read before the length is known to
// cover it.
CONNECTION* AddToConnectionList(VXINSTANCE* pvx, const void* pVXc2h, ULONG cbVXc2h) {
  const auto* p = static_cast<const BYTE*>(pVXc2h);
  // At least one byte of the module name must be present, which also keeps the length given to
  // memchr above zero.
  if (p == nullptr || cbVXc2h <= C2H_HOSTMODULENAME) {
    VXTrace(pvx, TT_CONNECT_REFUSE, "AddToConnectionList: Error - client block of %lu bytes refused",
            static_cast<unsigned long>(cbVXc2h));
    return nullptr;
  }
  // The terminator has to lie inside the block, or the string compare below would run past its
  // end.
  const void* nul = memchr(p + C2H_HOSTMODULENAME, 0, cbVXc2h - C2H_HOSTMODULENAME);
  if (nul == nullptr) {
    VXTrace(pvx, TT_CONNECT_REFUSE,
            "AddToConnectionList: Error - client block has no terminated host module name");
    return nullptr;
  }
  const char* name = reinterpret_cast<const char*>(p + C2H_HOSTMODULENAME);
  if (strcasecmp(name, VX_HOST_MODULE) != 0) {
    VXTrace(pvx, TT_CONNECT_REFUSE, "AddToConnectionList: Error - client needs '%s' not '%s'", name,
            VX_HOST_MODULE);
    return nullptr;
  }
  // A second call with the same address returns the existing record and the copy taken the first
  // time; the new contents aren't taken over.
  if (CONNECTION* existing = IsConnectionInList(pvx, pVXc2h)) return existing;
  if (PCSTR problem = CheckBlock(p, cbVXc2h)) {
    VXTrace(pvx, TT_CONNECT_REFUSE, "AddToConnectionList: Error - client block refused: %s (%lu bytes)",
            problem, static_cast<unsigned long>(cbVXc2h));
    return nullptr;
  }
  // The record and the block copy share one allocation, the copy starting right behind the record,
  // so a single LocalFree releases both. LPTR zeroes the memory, which leaves pNext and pPrev null
  // for the list code below.
  auto* pc = static_cast<CONNECTION*>(
      LocalAlloc(pvx->pPlatform, LPTR, sizeof(CONNECTION) + cbVXc2h));
  if (pc == nullptr) {
    VXTrace(pvx, TT_ERROR, "AddToConnectionList: Error allocating connection record");
    return nullptr;
  }
  auto* copy = reinterpret_cast<BYTE*>(pc + 1);
  memcpy(copy, p, cbVXc2h);
  // The host's address is kept as the key for lookups. The mode pointers below lead into the copy,
  // so negotiation can reread them after the host's block is gone.
  pc->pVXc2h = pVXc2h;
  pc->cbCopy = cbVXc2h;
  pc->VersionL = copy[C2H_VERSIONL];
  pc->VersionH = copy[C2H_VERSIONH];
  pc->pVexlaneCaps = copy + C2H_CAPS;
  pc->pVexlanePref = copy + C2H_PREF;

  FRAMESTATE* pf = pvx->pFrame;
  if (pf->pConnections == nullptr) {
    pf->pConnections = pc;
    VXTrace(pvx, TT_CONNECT, "AddToConnectionList: Added (%08lX) to top (%08lX)", Addr(pVXc2h),
            Addr(nullptr));
  } else {
    // New records go to the end, so the head stays the oldest connection.
    CONNECTION* last = pf->pConnections;
    while (last->pNext) last = last->pNext;
    last->pNext = pc;
    pc->pPrev = last;
    VXTrace(pvx, TT_CONNECT, "AddToConnectionList: Added (%08lX) to end (%08lX)", Addr(pVXc2h),
            Addr(last->pVXc2h));
  }
  return pc;
}

CONNECTION* FreeConnection(VXINSTANCE* pvx, const void* pVXc2h) {
  CONNECTION* pc = IsConnectionInList(pvx, pVXc2h);
  if (pc == nullptr) return nullptr;
  FRAMESTATE* pf = pvx->pFrame;
  // A record without a predecessor is the head, so the list's own pointer moves on instead.
  if (pc->pPrev) pc->pPrev->pNext = pc->pNext;
  else pf->pConnections = pc->pNext;
  if (pc->pNext) pc->pNext->pPrev = pc->pPrev;
  VXTrace(pvx, TT_CONNECT, "FreeConnection: Free (%08lX) unlinked (%08lX)", Addr(pVXc2h), Addr(pc));
  LocalFree(pvx->pPlatform, pc);
  return pc;  // the removed record's address, no longer valid memory
}

// ---------------------------------------------------------------------------
// Negotiation

BOOL ValidMode(VXINSTANCE* pvx, const BYTE* pBlock, BOOL fPreference) {
  // The two kinds of block follow different rules: a preference must name exactly one usable size,
  // while a capability list passes as soon as one of its entries is within the limits.
  const ULONG count = ModeResCount(pBlock);
  if (count == 0) {
    VXTrace(pvx, TT_CONNECT_REFUSE, "ValidMode: No supported resolutions specified");
    return FALSE;
  }
  if (fPreference) {
    if (count != 1) {
      VXTrace(pvx, TT_CONNECT_REFUSE, "ValidMode: Mode preference can only contain one resolution");
      return FALSE;
    }
    const ULONG h = ModeHRes(pBlock, 0), v = ModeVRes(pBlock, 0);
    // A screen without pixels cannot be enabled: refuse it here, before INIT.
    if (h == 0 || v == 0 || h > VX_MAX_HRES || v > VX_MAX_VRES) {
      VXTrace(pvx, TT_CONNECT_REFUSE, "ValidMode: No valid mode for preferred mode (%u, %u)", h, v);
      return FALSE;
    }
    return TRUE;
  }
  // With this flag the list isn't held against the driver's limits; AdjustMode later treats its
  // first entry as the largest size the client takes.
  if (ModeGraphicsCaps(pBlock) & VXGCAPS_ANY_RESOLUTION) return TRUE;
  for (ULONG i = 0; i < count; ++i) {
    if (ModeHRes(pBlock, i) <= VX_MAX_HRES && ModeVRes(pBlock, i) <= VX_MAX_VRES) return TRUE;
  }
  VXTrace(pvx, TT_CONNECT_REFUSE, "ValidMode: No valid mode available for capability mode");
  return FALSE;
}

// Fits the running mode to the connected clients. A null pConnection means that one has left and
// only the common values are worked out again. The new values are gathered in locals and stored at
// the end, so a refusal here leaves the sizes, caches and flags in the mode as they were.
BOOL AdjustMode(VXINSTANCE* pvx, CONNECTION* pConnection) {
  VEXLANECAPS& mode = pvx->VexlaneCaps;
  if (pConnection) {
    const BYTE* caps = pConnection->pVexlaneCaps;
    if ((ModeColorCaps(caps) & mode.fColorCaps) == 0) {
      VXTrace(pvx, TT_CONNECT_REFUSE, "AdjustMode: ColorCaps(%04X) not compatible with existing (%04X)",
              ModeColorCaps(caps), mode.fColorCaps);
      return FALSE;
    }
    // With any-resolution, the first entry only has to be as large as the mode; otherwise one
    // entry must match exactly. In an 800x600 mode, a list holding just 1024x768 fits with the
    // flag and is refused without it.
    bool fits = (ModeGraphicsCaps(caps) & VXGCAPS_ANY_RESOLUTION) && ModeResCount(caps) >= 1 &&
                ModeHRes(caps, 0) >= mode.hRes && ModeVRes(caps, 0) >= mode.vRes;
    for (ULONG i = 0; !fits && i < ModeResCount(caps); ++i) {
      fits = ModeHRes(caps, i) == mode.hRes && ModeVRes(caps, i) == mode.vRes;
    }
    if (!fits) {
      VXTrace(pvx, TT_CONNECT_REFUSE, "AdjustMode: New connection doesn't support existing mode");
      return FALSE;
    }
  }
  // Both ends start at the running version, so the test below passes only if each client's range
  // contains it. With version 3, ranges 1-3 and 2-5 leave low and high at 3, while a range of 1-2
  // pulls high down to 2 and is refused.
  ULONG low = mode.Version, high = mode.Version;
  ULONG tiny = mode.TinyCache, large = mode.LargeCache;
  ULONG caps = mode.flGraphicsCaps;
  for (CONNECTION* pc = pvx->pFrame->pConnections; pc; pc = pc->pNext) {
    low = std::max<ULONG>(low, pc->VersionL);
    high = std::min<ULONG>(high, pc->VersionH);
    // Starting from the current sizes means the caches can shrink but not grow here, even after
    // the client with the smallest caches has left.
    tiny = std::min<ULONG>(tiny, ModeTinyCache(pc->pVexlaneCaps));
    large = std::min<ULONG>(large, ModeLargeCache(pc->pVexlaneCaps));
    caps &= ModeGraphicsCaps(pc->pVexlanePref) & ModeGraphicsCaps(pc->pVexlaneCaps);
  }
  if (high < low) {
    VXTrace(pvx, TT_CONNECT_REFUSE, "AdjustMode: Version not compatible with existing connections");
    return FALSE;
  }
  // The buffers were built for the old cache sizes and must go before the sizes change. The queue
  // is emptied and the generator waited for first, as both may still use them. fStateTouched tells
  // DrvConnect that a later refusal needs the full teardown.
  if (tiny != mode.TinyCache || large != mode.LargeCache) {
    DiscardQueuedCommands(pvx);
    WaitForNoOutstandingCommands(pvx);
    Free_VX_Dynamic(pvx, pvx->vpdsurf);
    pvx->pFrame->fStateTouched = TRUE;
  }
  // The persistent cache belongs to a lone client. The new connection is already in the list, so a
  // second client switches it off here.
  if (NumConnections(pvx) > 1) caps &= ~VXGCAPS_DIM_CACHE;
  mode.TinyCache = static_cast<USHORT>(tiny);
  mode.LargeCache = large;
  mode.flGraphicsCaps = caps;
  return TRUE;
}

void ResetProtocolState(VXINSTANCE* pvx) { VXRunResets(pvx); }

// Builds the generator, then the buffers, then resets the protocol state. If the buffers already
// exist, Allocate_VX_Dynamic returns at once and the screen contents survive. A failure of the
// buffers retires the generator again.
BOOL InitializeDynamic(VXINSTANCE* pvx) {
  VXTrace(pvx, TT_CONNECT, "InitializeDynamic: vfDynamicAlloc(%d)", pvx->vfDynamicAlloc);
  pvx->pFrame->fStateTouched = TRUE;
  if (!InitVXGen(pvx)) {
    VXTrace(pvx, TT_ERROR, "InitializeDynamic: InitVXGen() failed...aborting...");
    return FALSE;
  }
  if (!Allocate_VX_Dynamic(pvx, pvx->ppdev, pvx->vpdsurf)) {
    VXTrace(pvx, TT_ERROR, "InitializeDynamic: Allocate_VX_Dynamic failed...aborting...");
    RetireVXGen(pvx);
    return FALSE;
  }
  ResetProtocolState(pvx);
  return TRUE;
}

// Has three uses: the first client chooses the mode, a later client is fitted to the existing one,
// and a null pConnection recomputes it after a departure. Each successful path ends in one INIT.
// The connection must already be in the list, because the list is what gets negotiated.
BOOL FindAppropriateMode(VXINSTANCE* pvx, CONNECTION* pConnection, BOOL fFirst) {
  if (pConnection && (!ValidMode(pvx, pConnection->pVexlaneCaps, FALSE) ||
                      !ValidMode(pvx, pConnection->pVexlanePref, TRUE)))
    return FALSE;

  VEXLANECAPS& mode = pvx->VexlaneCaps;
  if (fFirst) {
    const CONNECTION* head = pvx->pFrame->pConnections;
    const BYTE* pref = head->pVexlanePref;
    // The preference serves as the template and the fields that follow are then corrected. The
    // size is read through the client's own list offset, since its list need not lie where the
    // fixed offset of 20 puts it.
    memcpy(&mode, pref, sizeof mode);
    mode.Version = std::min<BYTE>(head->VersionH, VX_MAX_VERSION);
    mode.ResolutionOffset = 20;
    mode.ResolutionCount = 1;
    mode.hRes = ModeHRes(pref, 0);
    mode.vRes = ModeVRes(pref, 0);

    // The preferred depth counts only if the client's capabilities back it. If nothing is left,
    // the capabilities alone decide, 256 colours before 16. A client that prefers 16 and can do
    // both gets 16.
    const USHORT colour = ModeColorCaps(pref) & 3 & ModeColorCaps(head->pVexlaneCaps);
    const USHORT own = pConnection ? ModeColorCaps(pConnection->pVexlaneCaps)
                                   : ModeColorCaps(head->pVexlaneCaps);
    if (colour & CCAPS_8_BIT) {
      SelectColour(pvx, true);
      VXTrace(pvx, TT_CONNECT, "FindAppropriateMode: pVexlanePref->fColorCaps - CCAPS_8_BIT");
    } else if (colour & CCAPS_4_BIT) {
      SelectColour(pvx, false);
    } else if (own & CCAPS_8_BIT) {
      SelectColour(pvx, true);
    } else if (own & CCAPS_4_BIT) {
      SelectColour(pvx, false);
    } else {
      // Neither 16 nor 256 colours on offer: no mode can be chosen.
      VXTrace(pvx, TT_CONNECT_REFUSE, "FindAppropriateMode: Client offers no supported colour depth");
      return FALSE;
    }
    // Has to follow SelectColour, because the value goes into the table that pgdiinfo now points
    // to.
    DWORD logPixels = 0;
    if (ReadLogPixels(pvx, &logPixels)) {
      pvx->pgdiinfo->ulLogPixelsX = logPixels;
      pvx->pgdiinfo->ulLogPixelsY = logPixels;
    }
    NegotiateDim(pvx, head);
  }

  // Only the low end of the range matters here: a client that also speaks higher versions can come
  // down to the driver's, but one that starts above them can't.
  if (pConnection && pConnection->VersionL > VX_MAX_VERSION) {
    VXTrace(pvx, TT_CONNECT_REFUSE, "DrvConnect: Client version(%d-%d) outside of supported range(0-%d)",
            pConnection->VersionL, pConnection->VersionH, VX_MAX_VERSION);
    return FALSE;
  }
  mode.flGraphicsCaps &= VXGCAPS_KEPT;

  if (fFirst) {
    // DrvEnablePDEV takes the screen size from these fields, so they must be set before the device
    // is created. No buffers are built on this path; they follow with the surface.
    pvx->pgdiinfo->ulHorzRes = mode.hRes;
    pvx->pgdiinfo->ulVertRes = mode.vRes;
    pvx->pgdiinfo->ulDesktopHorzRes = mode.hRes;
    pvx->pgdiinfo->ulDesktopVertRes = mode.vRes;
    VXTrace(pvx, TT_CONNECT, "FindAppropriateMode: First Connection");
  } else {
    if (!AdjustMode(pvx, pConnection)) return FALSE;
    VXTrace(pvx, TT_CONNECT, "FindAppropriateMode: Reconnect or shadow");
    // A client that reconnects alone negotiates the persistent cache as a
    // first client does, with an empty model: it reports its store anew.
    if (pConnection != nullptr && NumConnections(pvx) == 1) NegotiateDim(pvx, pConnection);
    // The generator may still be encoding queued commands: INIT and a
    // command's bytes must not interleave, and no memory may be reset under it.
    WaitForNoOutstandingCommands(pvx);
    if (pvx->vpdsurf != nullptr) {
      if (!InitializeDynamic(pvx)) return FALSE;
    } else {
      // No surface yet (or any more): its enable builds the per-connection state.
      VXTrace(pvx, TT_CONNECT, "FindAppropriateMode: no surface, buffers follow at surface enable");
    }
  }
  // A mode without the persistent cache switches it off until a lone client
  // negotiates it again; no message can switch it back on before.
  if (!(mode.flGraphicsCaps & VXGCAPS_DIM_CACHE)) DimModeLost(pvx);
  SendInit(pvx);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Host exports

BOOL DrvConnect(VXINSTANCE* pvx, const void* pVXc2h, ULONG cbVXc2h, const void* pVXHostPrefs,
                VEXLANECACHESTATS* pVexlaneCache) {
  VXLockConnections(pvx);
  VXTrace(pvx, TT_CONNECT_API, "DrvConnect: %s", VX_HOST_MODULE);
  VXTrace(pvx, TT_CONNECT_API, "DrvConnect: pVXc2h(%p) pVXHostPrefs(%p) pVexlaneCache(%p)", pVXc2h,
          pVXHostPrefs, static_cast<void*>(pVexlaneCache));
  FRAMESTATE* pf = pvx->pFrame;
  // Asked before the client is added, since AddToConnectionList returns a record for a known
  // client and a new one alike. A failed call for a known client leaves its record in place.
  const bool fKnown = IsConnectionInList(pvx, pVXc2h) != nullptr;
  BOOL fSuccess = FALSE;
  bool fShadow = false;
  VEXLANECACHESTATS* const pPrevCache = pvx->pVexlaneCache;
  CONNECTION* pc = AddToConnectionList(pvx, pVXc2h, cbVXc2h);
  if (pc != nullptr) {
    if (pvx->pColour) pvx->pColour->bFirstSetPalette = TRUE;
    const ULONG n = NumConnections(pvx);
    // Only the first connection of a session, before the device exists,
    // chooses the mode; a statistics block passed later changes nothing.
    const BOOL fFirst = pVexlaneCache != nullptr && n == 1 && !pf->fDeviceExists;
    if (pVexlaneCache != nullptr && fFirst) pvx->pVexlaneCache = pVexlaneCache;
    bool ready = true;
    // The first client opens the transmit buffer, which later ones share. For a later one,
    // ShadowDimIn must be matched by ShadowDimOut once it leaves or is refused.
    if (n == 1) {
      if (!TransmitOpen(pvx)) {
        VXTrace(pvx, TT_ERROR, "DrvConnect: Error allocating transmit buffer");
        ready = false;
      }
    } else {
      ShadowDimIn(pvx);
      fShadow = true;
    }
    // Cleared just before negotiation, so that afterwards it tells whether this attempt changed
    // state the other clients depend on.
    pf->fStateTouched = FALSE;
    fSuccess = ready && FindAppropriateMode(pvx, pc, fFirst);
  }
  if (!fSuccess && !fKnown) {
    // The host may free the statistics block of a refused client.
    pvx->pVexlaneCache = pPrevCache;
    if (fShadow && !pf->fStateTouched) {
      // A refused shadow that changed nothing leaves the others' state alone.
      FreeConnection(pvx, pVXc2h);
      ShadowDimOut(pvx);
    } else {
      // Takes the connection lock again while it is held here, so that lock has to nest. If the
      // block was refused there is no record, and the call returns without touching the buffers.
      DrvDisconnect(pvx, pVXc2h);
    }
  }
  VXTrace(pvx, TT_CONNECT_API, "DrvConnect exited fSuccess(%d)...", fSuccess);
  VXUnlockConnections(pvx);
  return fSuccess;
}

// Returns TRUE for an unknown client as well, so a repeated call does no harm. For a known one,
// everything built for the stream is dropped, then rebuilt for those who stay.
BOOL DrvDisconnect(VXINSTANCE* pvx, const void* pVXc2h) {
  VXLockConnections(pvx);
  if (FreeConnection(pvx, pVXc2h) == nullptr) {
    VXTrace(pvx, TT_CONNECT, "DrvDisconnect: DrvDisconnect called twice or on bogus connection");
    VXUnlockConnections(pvx);
    return TRUE;
  }
  // The order matters: queued commands and the generator may still use the buffers freed next.
  DiscardQueuedCommands(pvx);
  WaitForNoOutstandingCommands(pvx);
  Free_VX_Dynamic(pvx, pvx->vpdsurf);
  ResetDim(pvx);
  if (NumConnections(pvx) > 0) {
    ShadowDimOut(pvx);
    // Recomputes the common values from the remaining records, rebuilds the buffers if there is a
    // surface, and sends a fresh INIT.
    if (!FindAppropriateMode(pvx, nullptr, FALSE))
      VXTrace(pvx, TT_ERROR, "DrvDisconnect: rebuilding the remaining connections failed");
  } else {
    RetireVXGen(pvx);
    TransmitClose(pvx);
    DimModeLost(pvx);
    // With the device still there, the next client goes through AdjustMode, which can only clear
    // bits. Starting with all of them set leaves that client's own capabilities, cut to
    // VXGCAPS_KEPT, instead of what the last one had.
    pvx->VexlaneCaps.flGraphicsCaps = 0xFFFFFFFF;
  }
  VXUnlockConnections(pvx);
  return TRUE;
}
