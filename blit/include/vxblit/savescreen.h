// Saved screen areas: DrvSaveScreenBits and the SAVESCREENBITS command.
//
// On save the client copies the area from its own screen into objects of its
// large cache; on restore it copies it back. No pixels travel. The driver
// keeps the saved pixels in an engine bitmap too, so that the shadow screen
// can be restored, and falls back to sending the area from the shadow screen
// when the client's copy is gone.
#pragma once

#include <engine/ddi.h>
#include <vxinst/device.h>
#include <vxgen/vxgen.h>

#include <mutex>


constexpr BYTE VXCMD_SAVESCREEN = 0x07;
constexpr BYTE VXCMD_RESTORESCREEN = 0x08;
constexpr ULONG SSB_CRC2 = 0x80000000;   // cache type 4, saved screen areas
constexpr ULONG SSB_HEADER = 32;         // bytes before the rows in the client's copy
constexpr ULONG SSB_MAX_ROW = 4064;      // longest row the client stores
constexpr FLONG SSB_BUILTIN = 0x2;       // the device's built-in record

// One saved area.
struct SAVEDBITS {
  FLONG flags;      // SSB_BUILTIN for the device's built-in record, else 0
  ULONG size;       // bytes of the client's copy, header included
  HSURF hsurf;      // the engine bitmap holding the saved pixels
  SURFOBJ* pso;     // that bitmap, locked
  SHORT xSaved;     // where the area was saved from
  SHORT ySaved;
  ULONG handle;     // the client object of its first 2K chunk
  SAVEDBITS* next;  // the device surface's list, newest first
  ULONG ident;      // unique non-zero identifier, the object's crc1
  ULONG cChunks;    // 2K chunks of the client's copy (set when generated)
  RECTL rcl;        // the saved rectangle
  // Under the list lock: the save's command is not freed yet, and the area
  // was given up meanwhile (a restore tossed or failed), so the save's
  // clean-up releases the record.
  BOOL fSavePending;
  BOOL fReleaseOwed;
};

// The operation data of a SAVESCREENBITS command.
struct SaveScreenBitsData {
  ULONG mode;         // SS_SAVE, SS_RESTORE or SS_FREE
  ULONG ident;
  RECTL rcl;          // where the area is saved from or restored to
  SAVEDBITS* pssb;    // NULL for SS_FREE
  BOOL fReleased;     // the record was given back
};

// The per-instance state of saved screen areas (inside BLITSTATE).
struct SAVESCREENSTATE {
  std::mutex ListLock;     // the device surface's list: engine threads and the generator
  ULONG* pChunkHandles;    // handles of a chain's additional chunks (only grows)
  ULONG cChunkHandles;
  // Statistics.
  ULONG cSaves;
  ULONG cRestores;
  ULONG cFallbacks;        // restores whose client copy was gone
};

// How the client stores a w x h area at (left, top) in the current mode:
// its row bytes, its size and its 2K chunks. FALSE for a row that is too long.
[[nodiscard]] BOOL SsbLayout(VXINSTANCE* pvx, const RECTL& rcl, ULONG* pRow, ULONG* pSize, ULONG* pChunks);

// The generator (VXCOMMAND_SAVESCREENBITS) and the command's clean-up, which
// gives back the record of a restore or free however the command ends.
BOOL pgDrvSaveScreenBits(VXINSTANCE* pvx, VXCOMMAND* pCmd);
void SaveScreenBitsCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd);
extern const VXCOMMANDKIND SaveScreenBitsCommandKind;
// Frees every saved area and the chunk table (surface disable).
void SaveScreenFreeList(VXINSTANCE* pvx, DEVSURF* pdsurf);

ULONG_PTR DrvSaveScreenBits(SURFOBJ* pso, ULONG iMode, ULONG_PTR ident, RECTL* prcl);
