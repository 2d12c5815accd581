// Bitmaps as the driver describes them to the client: the source bitmap
// descriptor, its CRC key, the conversion of 8-bpp bitmaps onto the 16
// standard colours, and the colour map that a 4-bpp bitmap is drawn through
// in a 256-colour session.
#pragma once

#include <vxinst/instance.h>

// Pixel formats of a descriptor (ulBPP).
constexpr ULONG BMF_DS_1BPP = 0;
constexpr ULONG BMF_DS_4BPP = 1;
constexpr ULONG BMF_DS_8BPP = 2;

// The descriptor of a source bitmap that a bitmap sender builds.
struct DSBITMAP {
  ULONG ulBPP;         // BMF_DS_1BPP, BMF_DS_4BPP or BMF_DS_8BPP
  ULONG height;        // rows - 1
  ULONG width;         // pixels per row - 1
  ULONG xpxloffset;    // position of the first pixel in its byte
  ULONG diblinesize;   // bytes per row as sent
  ULONG ddblinesize;   // bytes per row as the client stores it
  ULONG firstmask;     // applied to the first byte of each row
  ULONG lastmask;      // applied to the last byte of each row
  PBYTE pfirstByte;    // the byte holding the first pixel of the top row
  LONG lDelta;         // bytes from one row to the next in the source
  ULONG PaletteCount;  // entries of pulXlatVector, 0 when there is none
  PULONG pulXlatVector;
};

// Colour map codes of a 4-bpp bitmap in a 256-colour session.
constexpr ULONG COLORMAP_DEFAULT = 0;  // drawn through DefaultColorMap16
constexpr ULONG COLORMAP_NEW = 1;      // a 16-byte map follows; it becomes the last map
constexpr ULONG COLORMAP_SAME = 2;     // drawn through the last map

// Palette positions of the 16 standard colours (pixel value to position).
inline constexpr ULONG DefaultColorMap16[16] = {0, 1,   2,   3,   4,   5,   6,   248,
                                                7, 249, 250, 251, 252, 253, 254, 255};

// Palette position to 4-bpp pixel value, the inverse of DefaultColorMap16;
// PALETTE_NOT_CONVERTIBLE for every other position.
constexpr BYTE PALETTE_NOT_CONVERTIBLE = 0xFF;
struct PALETTE256TO16 {
  BYTE v[256];
  constexpr BYTE operator[](ULONG i) const { return v[i]; }
};
constexpr PALETTE256TO16 MakePalette256To16() {
  PALETTE256TO16 t{};
  for (BYTE& b : t.v) b = PALETTE_NOT_CONVERTIBLE;
  for (ULONG i = 0; i < 16; ++i) t.v[DefaultColorMap16[i]] = static_cast<BYTE>(i);
  return t;
}
inline constexpr PALETTE256TO16 Palette256To16 = MakePalette256To16();

// The bitmap subsystem's per-instance state (pvx->pBitmap).
struct BITMAPSTATE {
  // The colour map the client last received with a 4-bpp bitmap (only the
  // low bytes travel). The client keeps the same memory.
  ULONG LastColorMap[16];
  // Copy taken when a command's generation begins, put back if it fails.
  ULONG SavedLastColorMap[16];
};

// Returns the memories of values last sent to their start values (16 zeros
// for LastColorMap); a reset run at every connection.
void BitmapResetProtocolState(VXINSTANCE* pvx);
// Registers the reset and the command hook; called once by the session
// object after pvx->pBitmap is set.
[[nodiscard]] BOOL BitmapAttach(VXINSTANCE* pvx);
extern const VXCMDHOOK BitmapCmdHook;

// crc1 of the bitmap a descriptor describes: for every row from the top,
// the first byte ANDed with firstmask, the middle bytes, and the last byte
// ANDed with lastmask (see VXCrc32 for the CRC itself).
ULONG BitmapCrc(const DSBITMAP* pdsbm);

// Converts an 8-bpp bitmap whose pixels all lie on the 16 standard palette
// positions to 4 bpp in pTrg (size bytes available; rows of (w + 1) / 2
// bytes without padding) and rewrites the descriptor to describe the copy.
// FALSE, with the descriptor unchanged, when the copy does not fit or a
// pixel is not convertible. The Crc variant also returns the copy's crc1.
BOOL Convert256to16Crc(VXINSTANCE* pvx, DSBITMAP* pdsbm, PULONG pcrc, PBYTE pTrg, ULONG size);
BOOL Convert256to16(VXINSTANCE* pvx, DSBITMAP* pdsbm, PBYTE pTrg, ULONG size);

// The colour map code of a 4-bpp descriptor in a 256-colour session (not
// one converted from 8 bpp); COLORMAP_NEW also updates LastColorMap, whose
// 16 low bytes then follow the code.
ULONG BitmapColorMapCode(VXINSTANCE* pvx, const DSBITMAP* pdsbm);
