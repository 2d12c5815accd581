// The palette: the default palettes of the device, the client's copy of the
// palette (ShadowPalette) and the flag that makes the next change go out whole.
//
// This is the interface the frame needs at enable and connection time; the
// palette generator and DrvSetPalette complete it.
#pragma once

#include <engine/ddi.h>
#include <vxdrv/device.h>
#include <vxdrv/instance.h>

constexpr ULONG VX_PALETTE_ENTRIES = 256;

struct PALETTEENTRY_VX {
  BYTE peRed;
  BYTE peGreen;
  BYTE peBlue;
  BYTE peFlags;
};

struct COLOURSTATE {
  // Set by every connection: the next palette change is sent for its whole
  // range instead of as a difference from ShadowPalette.
  BOOL bFirstSetPalette;
  // The palette as the client holds it.
  PALETTEENTRY_VX ShadowPalette[VX_PALETTE_ENTRIES];
};

// 256 colours: creates the default palette and stores it as hpalDefault of
// the device-information block and in the PDEV. TRUE on success.
BOOL bInitPaletteInfo(VXINSTANCE* pvx, PDEV* ppdev, DEVINFO* pdi);
// Releases the palette state of the PDEV.
BOOL bDisablePalette(VXINSTANCE* pvx, PDEV* ppdev);
// Fills ShadowPalette from the default palette (flags bytes cleared).
void vInitShadowPalette(VXINSTANCE* pvx, PDEV* ppdev);
