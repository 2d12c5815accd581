// The palette: the default 256-colour palette, the client's copy of it,
// DrvSetPalette and the SETPALETTE command.
#include <vxcolour/palette.h>

#include <vxcache/cache.h>
#include <vxinst/gate.h>
#include <vxgen/vxgen.h>
#include <vxtx/transmit.h>

#include <bit>
#include <cstring>

#include <vxcache/crc32.h>

static_assert(std::endian::native == std::endian::little,
              "PALOBJ_cGetColors fills 0x00BBGGRR values that are read as PALETTEENTRY");
// DrvSetPalette and ResendLostPalette both copy up to 256 entries, 1024 bytes, into this buffer.
static_assert(SETPALETTE_COLOR_BYTES >= VX_PALETTE_ENTRIES * sizeof(PALETTEENTRY_VX),
              "the colour buffer holds a whole palette");

namespace {

// The 20 static colours of 256-colour mode at 0..9 and 246..255, 0x00BBGGRR.
constexpr ULONG kStaticLow[10] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000,
                                  0x800080, 0x808000, 0xC0C0C0, 0xC0DCC0, 0xF0CAA6};
constexpr ULONG kStaticHigh[10] = {0xF0FBFF, 0xA4A0A0, 0x808080, 0x0000FF, 0x00FF00,
                                   0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};

// Red steps by 8 and repeats every 32 entries, green steps by 8 every 8 entries, and blue by 16
// every 64. Entry 100 becomes red 32, green 96, blue 16, or 0x00106020.
void DefaultEntries(ULONG* pul) {
  for (ULONG i = 0; i < VX_PALETTE_ENTRIES; ++i) {
    const ULONG red = (8 * i) % 256, green = (8 * (i / 8)) % 256, blue = 16 * (i / 64);
    pul[i] = red | (green << 8) | (blue << 16);
  }
  // The static colours overwrite both ends, so the computed ramp survives only in entries 10 to
  // 245.
  for (ULONG i = 0; i < 10; ++i) {
    pul[i] = kStaticLow[i];
    pul[246 + i] = kStaticHigh[i];
  }
}

void ResetPaletteOnConnect(VXINSTANCE* pvx) {
  if (pvx->pColour) pvx->pColour->bFirstSetPalette = TRUE;
}

SetPaletteData* Data(VXCOMMAND* pCmd) { return VXOpData<SetPaletteData>(pCmd); }

// peFlags is left out because it never travels to the client; a difference there alone must not
// cause a send.
bool SameColour(const PALETTEENTRY_VX& a, const PALETTEENTRY_VX& b) {
  return a.peRed == b.peRed && a.peGreen == b.peGreen && a.peBlue == b.peBlue;
}

// A palette change the client never received (its command could not be had,
// or failed twice): a SETPALETTE of the run of entries, reserved ones left
// out, where the device palette and the client's differ. Runs on the thread
// that generates, which owns ShadowPalette, under the queue lock.
BOOL ResendLostPalette(VXINSTANCE* pvx, VXCOMMAND** ppCmd) {
  *ppCmd = nullptr;
  const COLOURSTATE* pc = pvx->pColour;
  if (pvx->vColorCaps != Color_Cap_256) return TRUE;
  ULONG first = 0, last = 0;
  bool any = false;
  // The loop covers 1 to 254, and equal entries between the first and last difference are sent
  // too, because the command describes one run. Differences at 10 and 20 give 11 entries.
  for (ULONG i = 1; i + 1 < VX_PALETTE_ENTRIES; ++i) {
    if (SameColour(pc->DevicePalette[i], pc->ShadowPalette[i])) continue;
    if (!any) first = i;
    any = true;
    last = i;
  }
  if (!any) return TRUE;
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  auto* pColors = static_cast<PALETTEENTRY_VX*>(
      pCmd ? VXAllocMem(pvx, 0, SETPALETTE_COLOR_BYTES, VX_TAG) : nullptr);
  if (pColors == nullptr) {
    FreeVXCommand(pvx, pCmd);
    return FALSE;
  }
  // The whole palette is copied, so buffer index and palette index coincide and iStart and
  // iClutStart are both set to first.
  memcpy(pColors, pc->DevicePalette, sizeof pc->DevicePalette);
  pCmd->CmdID = VXCOMMAND_SETPALETTE;
  pCmd->Flags = VXG_NOTVISIBLE;
  SetPaletteData* pd = Data(pCmd);
  pd->pColors = pColors;
  pd->iStart = first;
  pd->iClutStart = first;
  pd->cEntries = last - first + 1;
  *ppCmd = pCmd;
  return TRUE;
}

}  // namespace

BOOL ColourAttach(VXINSTANCE* pvx) {
  if (pvx == nullptr || pvx->pColour == nullptr) return FALSE;
  pvx->pColour->bFirstSetPalette = TRUE;
  return TRUE;
}

// Ties the palette code to the command queue: the generator, the clean-up that frees the colour
// buffer, the connection reset and the builder for lost changes.
const VXCOMMANDKIND SetPaletteCommandKind = {
    VXCOMMAND_SETPALETTE,  GenerateSetPalette, SetPaletteCleanup, sizeof(SetPaletteData),
    ResetPaletteOnConnect, nullptr,            ResendLostPalette, 0};

// ---------------------------------------------------------------------------
// Default palette

BOOL bInitDefaultPalette(VXINSTANCE* pvx, PDEV* ppdev, DEVINFO* pdi) {
  auto* pul = static_cast<ULONG*>(
      VXAllocMem(pvx, 0, VX_PALETTE_ENTRIES * sizeof(ULONG), VX_TAG));
  if (pul == nullptr) {
    VXDebugPrint(pvx, "Couldn't allocate default palette\n");
    DebugBreak(pvx->pPlatform);
    return FALSE;
  }
  // The entries stay allocated after the engine palette exists, because vInitShadowPalette reads
  // them through pPalEntries. On success the PDEV owns both and bDisablePalette releases them; on
  // failure the PDEV is left untouched.
  DefaultEntries(pul);
  HPALETTE hpal = EngCreatePalette(PAL_INDEXED, VX_PALETTE_ENTRIES, pul, 0, 0, 0);
  if (hpal == nullptr) {
    VXDebugPrint(pvx, "Couldn't create default palette\n");
    DebugBreak(pvx->pPlatform);
    VXFreeMem(pvx, pul);
    return FALSE;
  }
  ppdev->hpalDefault = hpal;
  ppdev->pPalEntries = pul;
  if (pdi) pdi->hpalDefault = hpal;
  return TRUE;
}

BOOL bInitPaletteInfo(VXINSTANCE* pvx, PDEV* ppdev, DEVINFO* pdi) {
  return bInitDefaultPalette(pvx, ppdev, pdi);
}

// Both fields are cleared after release, so a second call finds nothing to free.
BOOL bDisablePalette(VXINSTANCE* pvx, PDEV* ppdev) {
  if (ppdev->hpalDefault) EngDeletePalette(ppdev->hpalDefault);
  ppdev->hpalDefault = nullptr;
  if (ppdev->pPalEntries) VXFreeMem(pvx, ppdev->pPalEntries);
  ppdev->pPalEntries = nullptr;
  return TRUE;
}

void vInitShadowPalette(VXINSTANCE* pvx, PDEV* ppdev) {
  COLOURSTATE* pc = pvx->pColour;
  if (pc == nullptr) return;
  // Clearing first leaves an all-black shadow when the PDEV has no default entries; DevicePalette
  // is then left as it was.
  memset(pc->ShadowPalette, 0, sizeof pc->ShadowPalette);
  const auto* pul = static_cast<const ULONG*>(ppdev->pPalEntries);
  if (pul == nullptr) return;
  for (ULONG i = 0; i < VX_PALETTE_ENTRIES; ++i) {
    // Red is the low byte: 0x00F0CAA6 becomes red 0xA6, green 0xCA, blue 0xF0.
    pc->ShadowPalette[i] = {static_cast<BYTE>(pul[i]), static_cast<BYTE>(pul[i] >> 8),
                            static_cast<BYTE>(pul[i] >> 16), 0};
  }
  // Starting both copies equal means ResendLostPalette finds no difference until the engine sets a
  // colour.
  memcpy(pc->DevicePalette, pc->ShadowPalette, sizeof pc->DevicePalette);
}

// ---------------------------------------------------------------------------
// DrvSetPalette

ULONG cGetContiguousEntries(VXINSTANCE* pvx, ULONG* piClutStart, ULONG iClutStop, ULONG* piStart,
                            const PALETTEENTRY_VX* pColors) {
  COLOURSTATE* pc = pvx->pColour;
  // The flag works once: this call returns the full range with both start indices unmoved, and
  // later calls compare against ShadowPalette again.
  if (pc->bFirstSetPalette) {
    pc->bFirstSetPalette = FALSE;
    return iClutStop - *piClutStart;
  }
  ULONG first = 0, last = 0;
  bool found = false;
  ULONG p = *piStart;
  // u indexes the caller's colours and p the palette; they advance together, as the colours may
  // start at any palette index.
  for (ULONG u = *piClutStart; u < iClutStop && p < VX_PALETTE_ENTRIES; ++u, ++p) {
    const PALETTEENTRY_VX& a = pColors[u];
    const PALETTEENTRY_VX& b = pc->ShadowPalette[p];
    if (a.peRed == b.peRed && a.peGreen == b.peGreen && a.peBlue == b.peBlue) continue;
    if (!found) {
      found = true;
      first = u;
      *piStart = p;
    }
    last = u;
  }
  if (!found) return 0;
  *piClutStart = first;
  // If only colours 3 and 7 differ, the result is 5 and both start indices move to the entry of
  // colour 3.
  return last - first + 1;
}

BOOL DrvSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG /*fl*/, ULONG iStart, ULONG cColors) {
  VXINSTANCE* pvx = VXInstanceFromPdev(dhpdev);
  VXEntryGate gate(pvx);
  if (!gate) return TRUE;

  // Every earlier palette change has been generated: ShadowPalette is current.
  WaitForNoOutstandingCommands(pvx);

  // iStart is checked first so that the subtraction can't wrap below zero.
  if (cColors == 0 || iStart > PALETTE_SIZE || cColors > PALETTE_SIZE - iStart) {
    VXTrace(pvx, TT_PALETTE, "DrvSetPalette: invalid palette index, iStart %d, cColors %d",
            static_cast<int>(iStart), static_cast<int>(cColors));
    return FALSE;
  }
  PALETTEENTRY_VX got[VX_PALETTE_ENTRIES];
  // The colours go to a local array first, so a short read returns before DevicePalette is
  // changed.
  if (PALOBJ_cGetColors(ppalo, iStart, cColors, reinterpret_cast<ULONG*>(got)) != cColors) {
    VXTrace(pvx, TT_PALETTE, "DrvSetPalette failed PALOBJ_cGetColors");
    return FALSE;
  }
  COLOURSTATE* pc = pvx->pColour;
  VXEnterQueueLock(pvx);
  // Recorded before the command is allocated: if that fails, the difference from ShadowPalette is
  // what ResendLostPalette later works from. The lock is the one under which that function reads
  // DevicePalette.
  memcpy(&pc->DevicePalette[iStart], got, cColors * sizeof got[0]);
  VXLeaveQueueLock(pvx);
  if (cColors == 1 && (iStart == 0 || iStart == PALETTE_SIZE - 1)) {
    // The reserved entries never change on the client.
    VXTrace(pvx, TT_PALETTE, "DrvSetPalette: reserved entry %u alone, nothing to send", iStart);
    return TRUE;
  }

  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  auto* pColors = static_cast<PALETTEENTRY_VX*>(
      pCmd ? VXAllocMem(pvx, 0, SETPALETTE_COLOR_BYTES, VX_TAG) : nullptr);
  if (pColors == nullptr) {
    FreeVXCommand(pvx, pCmd);
    // The engine holds the palette: the client gets it after the next
    // command that succeeds.
    VXDebugPrint(pvx, "Allocation failed in DrvSetPalette() - Telling GDI it worked\n");
    VXGenKeepLostState(pvx);
    return TRUE;
  }
  pCmd->CmdID = VXCOMMAND_SETPALETTE;
  pCmd->Flags = VXG_NOTVISIBLE;
  SetPaletteData* pd = Data(pCmd);
  pd->pColors = pColors;
  memcpy(pColors, got, cColors * sizeof got[0]);

  // Trims the reserved ends. A full palette (iStart 0, 256 colours) ends with iStart and
  // iClutStart at 1 and iClutStop at 255, leaving 254 entries.
  ULONG iClutStart = 0, iClutStop = cColors, remaining = cColors;
  if (iStart == 0) {
    iClutStart = 1;
    iStart = 1;
    remaining--;
  }
  if (iStart + remaining == PALETTE_SIZE) iClutStop--;

  pd->cEntries = cGetContiguousEntries(pvx, &iClutStart, iClutStop, &iStart, pColors);
  // Stored only after cGetContiguousEntries, which moves both indices to the first changed entry.
  // A count of 0 is still submitted, and the generator then succeeds without sending.
  pd->iStart = iStart;
  pd->iClutStart = iClutStart;
  VXTrace(pvx, TT_PALETTE, "DrvSetPalette: %u entries from %u", pd->cEntries, pd->iStart);
  SubmitVXCommand(pvx, pCmd);
  return TRUE;
}

// ---------------------------------------------------------------------------
// SETPALETTE generator

BOOL GenerateSetPalette(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  const SetPaletteData* pd = Data(pCmd);
  const ULONG cEntries = pd->cEntries;
  if (cEntries == 0) return TRUE;
  // The limits keep the run from reaching palette entry 255 and keep reads inside the 256 copied
  // colours.
  if (pd->pColors == nullptr || cEntries > VX_PALETTE_ENTRIES - 2 ||
      pd->iStart + cEntries > VX_PALETTE_ENTRIES - 1 ||
      pd->iClutStart + cEntries > VX_PALETTE_ENTRIES) {
    VXTrace(pvx, TT_ERROR, "SETPALETTE: bad command, %u entries from %u", cEntries, pd->iStart);
    return FALSE;
  }
  TRANSMITSTATE* ptx = pvx->pTransmit;
  if (ptx == nullptr || ptx->ptransmit_buffer == nullptr) return FALSE;

  BYTE colours[3 * VX_PALETTE_ENTRIES];
  const PALETTEENTRY_VX* pe = pd->pColors + pd->iClutStart;
  // Only three bytes per entry are packed. The CRC is taken over these bytes, so palettes that
  // differ only in peFlags share one cache identity.
  for (ULONG i = 0; i < cEntries; ++i) {
    colours[3 * i] = pe[i].peRed;
    colours[3 * i + 1] = pe[i].peGreen;
    colours[3 * i + 2] = pe[i].peBlue;
  }
  const ULONG cbColours = 3 * cEntries;

  ULONG result = RETURN_CACHE_NONE;
  ULONG object = 0;
  // With 8 entries or fewer, result stays RETURN_CACHE_NONE and the colours go out without a
  // handle: 8 entries take 28 bytes.
  if (cEntries > PALETTE_MIN_CACHED) {
    const ULONG crc1 = VXCrc32(VX_CRC_PRESET, colours, cbColours);
    const ULONG crc2 = PALETTE_CRC2_BASE + (cEntries - 1);
    result = Cache_FindObject(pvx, crc1, crc2, _2K, TRUE, CACHE_LOCK_2K, &object);
  }

  BYTE* p = ptx->ptransmit_buffer;
  ULONG cb = 0;
  USHORT head = static_cast<USHORT>(pd->iStart & 0xFF);
  const bool cached = result == RETURN_CACHE_MATCH || result == RETURN_CACHE_CREATED;
  if (result == RETURN_CACHE_MATCH) head |= SETPALETTE_CACHED;
  if (result == RETURN_CACHE_CREATED) head |= SETPALETTE_CREATED;
  p[cb++] = SETPALETTE_PACKET;
  p[cb++] = static_cast<BYTE>(head);
  p[cb++] = static_cast<BYTE>(head >> 8);
  if (cached) {
    // The object number fills the upper 12 bits and the chunk kind the low 4, so object 5 gives
    // 0x0052.
    const USHORT handle = static_cast<USHORT>(SETPALETTE_CHUNK_2K | ((object & 0xFFF) << 4));
    p[cb++] = static_cast<BYTE>(handle);
    p[cb++] = static_cast<BYTE>(handle >> 8);
  }
  if (result != RETURN_CACHE_MATCH) {
    // The count is stored less one. On a cache match both count and colours are omitted, which
    // leaves the five bytes written so far.
    p[cb++] = static_cast<BYTE>(cEntries - 1);
    memcpy(p + cb, colours, cbColours);
    cb += cbColours;
  }
  const BOOL sent = Send_Transmit_Buffer(pvx, p, cb, TRUE);
  // Unlocking comes before the test of sent, so the failure path releases the 2K cache as well.
  if (cached) Cache_2KUnlock(pvx);
  if (!sent) return FALSE;

  // ShadowPalette changes only after a successful send. After a failure the entries still differ
  // from DevicePalette, which is how ResendLostPalette finds them.
  memcpy(&pvx->pColour->ShadowPalette[pd->iStart], pe, cEntries * sizeof(PALETTEENTRY_VX));
  return TRUE;
}

// Frees the colour buffer that DrvSetPalette or ResendLostPalette attached, and clears the pointer
// so that a repeated call does nothing.
void SetPaletteCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  SetPaletteData* pd = Data(pCmd);
  if (pd->pColors) VXFreeMem(pvx, pd->pColors);
  pd->pColors = nullptr;
}
