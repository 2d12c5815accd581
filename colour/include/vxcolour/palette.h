// The palette: the default palettes of the device, the client's copy of the
// palette (ShadowPalette), the flag that makes the next change go out whole,
// DrvSetPalette and the SETPALETTE command with its generator.
//
// In 256-colour mode the engine sets palette entries through DrvSetPalette;
// the driver sends only the contiguous run of entries that changed against
// ShadowPalette, never the reserved entries 0 and 255, and keeps palettes of
// more than 8 entries as objects in the client cache so that a palette that
// comes back costs five bytes.
#pragma once

#include <engine/ddi.h>
#include <vxinst/device.h>
#include <vxinst/instance.h>

struct VXCOMMAND;

constexpr ULONG VX_PALETTE_ENTRIES = 256;
constexpr ULONG PALETTE_SIZE = VX_PALETTE_ENTRIES;

// The engine's PALETTEENTRY: one byte each, the layout of a 0x00BBGGRR value.
struct PALETTEENTRY_VX {
  BYTE peRed;
  BYTE peGreen;
  BYTE peBlue;
  BYTE peFlags;
};
static_assert(sizeof(PALETTEENTRY_VX) == 4, "PALETTEENTRY is 4 bytes");

// The colour buffer of a SETPALETTE command: room for 258 entries.
constexpr ULONG SETPALETTE_COLOR_BYTES = 1032;
constexpr BYTE SETPALETTE_PACKET = 0x87;
// Bits of the SETPALETTE head word.
constexpr USHORT SETPALETTE_CREATED = 0x4000;  // stored in the client cache, entries follow
constexpr USHORT SETPALETTE_CACHED = 0x8000;   // the client holds it, no entries follow
constexpr USHORT SETPALETTE_CHUNK_2K = 2;      // chunk kind of the handle word
// crc2 of a palette object: cache type 5, plus the number of entries - 1.
constexpr ULONG PALETTE_CRC2_BASE = 0xA0020000;
// Palettes of at most this many entries always travel uncached.
constexpr ULONG PALETTE_MIN_CACHED = 8;

// The operation data of a SETPALETTE command.
struct SetPaletteData {
  ULONG cEntries;            // entries to send (0: nothing to send)
  ULONG iStart;              // palette index of the first entry sent
  ULONG iClutStart;          // index in pColors of the first entry sent
  PALETTEENTRY_VX* pColors;  // SETPALETTE_COLOR_BYTES, owned by the command
};

struct COLOURSTATE {
  // Set by every connection: the next palette change is sent for its whole
  // range instead of as a difference from ShadowPalette.
  BOOL bFirstSetPalette;
  // The palette as the client holds it (written by the generator thread).
  PALETTEENTRY_VX ShadowPalette[VX_PALETTE_ENTRIES];
  // The device palette as the engine last set it, so that a change whose
  // command was lost can be sent again (written under the queue lock).
  PALETTEENTRY_VX DevicePalette[VX_PALETTE_ENTRIES];
};

// Sets up the palette state. Called once by the session object after
// pvx->pColour is set.
[[nodiscard]] BOOL ColourAttach(VXINSTANCE* pvx);
// SETPALETTE: the generator and clean-up, the connection reset, and the
// builder that sends a palette change whose command was lost again.
struct VXCOMMANDKIND;
extern const VXCOMMANDKIND SetPaletteCommandKind;

// 256 colours: creates the default palette and stores it as hpalDefault of
// the device-information block and in the PDEV. TRUE on success.
[[nodiscard]] BOOL bInitPaletteInfo(VXINSTANCE* pvx, PDEV* ppdev, DEVINFO* pdi);
// Builds the 256 default entries (0x00BBGGRR) and their engine palette.
[[nodiscard]] BOOL bInitDefaultPalette(VXINSTANCE* pvx, PDEV* ppdev, DEVINFO* pdi);
// Releases the palette state of the PDEV.
BOOL bDisablePalette(VXINSTANCE* pvx, PDEV* ppdev);
// Fills ShadowPalette from the default palette (flags bytes cleared).
void vInitShadowPalette(VXINSTANCE* pvx, PDEV* ppdev);

// The engine's entry point.
BOOL DrvSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG fl, ULONG iStart, ULONG cColors);

// The number of entries of pColors[*piClutStart .. iClutStop) to send, from
// the first that differs from ShadowPalette (at palette index *piStart on)
// to the last; moves *piClutStart and *piStart to the first one.
ULONG cGetContiguousEntries(VXINSTANCE* pvx, ULONG* piClutStart, ULONG iClutStop, ULONG* piStart,
                            const PALETTEENTRY_VX* pColors);

// The SETPALETTE generator and its clean-up (command kind 7).
[[nodiscard]] BOOL GenerateSetPalette(VXINSTANCE* pvx, VXCOMMAND* pCmd);
void SetPaletteCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd);
