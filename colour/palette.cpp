// Default palette set-up and release.
#include <vxcolour/palette.h>

#include <cstring>

namespace {

// The default 256-entry palette: 0x00BBGGRR entries, the 16 standard colours
// first, the rest a 3-3-2 cube.
void DefaultEntries(ULONG* pul) {
  static constexpr ULONG kFirst16[16] = {
      0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080,
      0xC0C0C0, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
  for (ULONG i = 0; i < VX_PALETTE_ENTRIES; ++i) {
    ULONG r = ((i >> 5) & 7) * 255 / 7, g = ((i >> 2) & 7) * 255 / 7, b = (i & 3) * 255 / 3;
    pul[i] = r | (g << 8) | (b << 16);
  }
  memcpy(pul, kFirst16, sizeof kFirst16);
}

}  // namespace

BOOL bInitPaletteInfo(VXINSTANCE* pvx, PDEV* ppdev, DEVINFO* pdi) {
  auto* pul = static_cast<ULONG*>(
      VXAllocMem(pvx, VX_ALLOC_ZEROINIT, VX_PALETTE_ENTRIES * sizeof(ULONG), VX_TAG));
  if (pul == nullptr) return FALSE;
  DefaultEntries(pul);
  HPALETTE hpal = EngCreatePalette(PAL_INDEXED, VX_PALETTE_ENTRIES, pul, 0, 0, 0);
  if (hpal == nullptr) {
    VXTrace(pvx, TT_ERROR, "bInitPaletteInfo: EngCreatePalette failed");
    VXFreeMem(pvx, pul);
    return FALSE;
  }
  ppdev->hpalDefault = hpal;
  ppdev->pPalEntries = pul;
  pdi->hpalDefault = hpal;
  return TRUE;
}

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
  memset(pc->ShadowPalette, 0, sizeof pc->ShadowPalette);
  const auto* pul = static_cast<const ULONG*>(ppdev->pPalEntries);
  if (pul == nullptr) return;
  for (ULONG i = 0; i < VX_PALETTE_ENTRIES; ++i) {
    pc->ShadowPalette[i] = {static_cast<BYTE>(pul[i]), static_cast<BYTE>(pul[i] >> 8),
                            static_cast<BYTE>(pul[i] >> 16), 0};
  }
}
