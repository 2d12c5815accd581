// Colour translation of bitmaps: the 8-bpp to 4-bpp conversion onto the 16
// standard palette positions, the colour map codes of 4-bpp bitmaps and the
// memory of the map last sent; and the bitmap CRC.
#include <vxbmp/bitmap.h>
#include <vxcache/crc32.h>

#include <cstring>

namespace {

BITMAPSTATE* Bmp(VXINSTANCE* pvx) { return pvx->pBitmap; }

void BitmapCmdBegin(VXINSTANCE* pvx) {
  BITMAPSTATE* p = Bmp(pvx);
  std::memcpy(p->SavedLastColorMap, p->LastColorMap, sizeof p->LastColorMap);
}
void BitmapCmdCommit(VXINSTANCE*) {}
void BitmapCmdAbort(VXINSTANCE* pvx) {
  BITMAPSTATE* p = Bmp(pvx);
  std::memcpy(p->LastColorMap, p->SavedLastColorMap, sizeof p->LastColorMap);
}

// The conversion proper; the CRC of the output when pcrc is given.
BOOL Convert(VXINSTANCE* pvx, DSBITMAP* pdsbm, PULONG pcrc, PBYTE pTrg, ULONG size) {
  VXASSERT(pvx, pdsbm->ulBPP == BMF_DS_8BPP && pdsbm->xpxloffset == 0);
  if (pdsbm->ulBPP != BMF_DS_8BPP) return FALSE;
  const ULONG w = pdsbm->width + 1;  // the descriptor's fields are 12 and 11 bits wide
  const ULONG h = pdsbm->height + 1;
  const ULONG cbRow = (w + 1) >> 1;
  if (static_cast<unsigned long long>(cbRow) * h > size || w == 0 || h == 0) {
    VXTrace(pvx, TT_CACHE, "Convert256to16 FALSE because buffer not big enough");
    return FALSE;
  }
  const BYTE* t = Palette256To16.v;
  const BYTE* pSrcRow = pdsbm->pfirstByte;
  BYTE* pOut = pTrg;
  ULONG crc = VX_CRC_PRESET;
  for (ULONG y = 0; y < h; ++y, pSrcRow += pdsbm->lDelta) {
    const BYTE* s = pSrcRow;
    BYTE* o = pOut;
    // Converted values are 0..15; any non-convertible pixel sets the high
    // bits of the OR of all values looked up.
    ULONG bad = 0;
    for (ULONG x = 0; x + 1 < w; x += 2, s += 2) {
      const BYTE a = t[s[0]];
      const BYTE b = t[s[1]];
      bad |= a | b;
      *o++ = static_cast<BYTE>(a << 4 | (b & 0xF));
    }
    if (w & 1) {
      const BYTE a = t[s[0]];
      bad |= a;
      *o++ = static_cast<BYTE>(a << 4);
    }
    if (bad & 0xF0) return FALSE;
    if (pcrc) crc = VXCrc32(crc, pOut, cbRow);
    pOut = o;
  }

  pdsbm->ulBPP = BMF_DS_4BPP;
  pdsbm->diblinesize = cbRow;
  pdsbm->ddblinesize = (cbRow + 3) & ~3u;
  pdsbm->lastmask = (w & 1) ? 0xF0 : 0xFF;
  if (cbRow == 1) pdsbm->firstmask &= pdsbm->lastmask;
  pdsbm->pfirstByte = pTrg;
  pdsbm->lDelta = static_cast<LONG>(cbRow);
  if (pcrc) *pcrc = crc;
  return TRUE;
}

}  // namespace

const VXCMDHOOK BitmapCmdHook = {BitmapCmdBegin, BitmapCmdCommit, BitmapCmdAbort};

void BitmapResetProtocolState(VXINSTANCE* pvx) {
  BITMAPSTATE* p = Bmp(pvx);
  std::memset(p->LastColorMap, 0, sizeof p->LastColorMap);
}

BOOL BitmapAttach(VXINSTANCE* pvx) {
  return VXRegisterReset(pvx, BitmapResetProtocolState) && VXRegisterCmdHook(pvx, &BitmapCmdHook);
}

ULONG BitmapCrc(const DSBITMAP* pdsbm) {
  ULONG crc = VX_CRC_PRESET;
  const ULONG cb = pdsbm->diblinesize;
  if (cb == 0) return crc;
  const BYTE* row = pdsbm->pfirstByte;
  for (ULONG y = 0; y <= pdsbm->height; ++y, row += pdsbm->lDelta) {
    crc = VXCrc32Byte(crc, static_cast<BYTE>(row[0] & pdsbm->firstmask));
    if (cb >= 2) {
      crc = VXCrc32(crc, row + 1, cb - 2);
      crc = VXCrc32Byte(crc, static_cast<BYTE>(row[cb - 1] & pdsbm->lastmask));
    }
  }
  return crc;
}

BOOL Convert256to16Crc(VXINSTANCE* pvx, DSBITMAP* pdsbm, PULONG pcrc, PBYTE pTrg, ULONG size) {
  VXASSERT(pvx, pcrc != nullptr);
  ULONG crc = 0;
  if (!Convert(pvx, pdsbm, &crc, pTrg, size)) return FALSE;
  if (pcrc) *pcrc = crc;
  return TRUE;
}

BOOL Convert256to16(VXINSTANCE* pvx, DSBITMAP* pdsbm, PBYTE pTrg, ULONG size) {
  return Convert(pvx, pdsbm, nullptr, pTrg, size);
}

ULONG BitmapColorMapCode(VXINSTANCE* pvx, const DSBITMAP* pdsbm) {
  BITMAPSTATE* p = Bmp(pvx);
  ULONG map[16];
  if (pdsbm->PaletteCount != 0) {
    if (pdsbm->pulXlatVector == nullptr) {
      VXASSERT(pvx, pdsbm->pulXlatVector != nullptr);
      VXTrace(pvx, TT_ERROR, "pulXlatVector is null");
      return COLORMAP_DEFAULT;
    }
    const ULONG n = pdsbm->PaletteCount < 16 ? pdsbm->PaletteCount : 16;
    for (ULONG i = 0; i < 16; ++i) map[i] = i < n ? pdsbm->pulXlatVector[i] : 0;
    if (std::memcmp(map, DefaultColorMap16, sizeof map) == 0) return COLORMAP_DEFAULT;
  } else {
    // Without a translation the pixel values are palette positions.
    for (ULONG i = 0; i < 16; ++i) map[i] = i;
  }
  if (std::memcmp(map, p->LastColorMap, sizeof map) == 0) return COLORMAP_SAME;
  std::memcpy(p->LastColorMap, map, sizeof map);
  return COLORMAP_NEW;
}
