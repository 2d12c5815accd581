// Strings and fonts as a display driver sees them: the string object with its
// glyph positions, the font object, the one-bit glyph images, and the engine
// services that enumerate a string and draw it.
#pragma once

#include <engine/ddi.h>

#include <cstddef>

using HGLYPH = ULONG;

// A one-bit glyph image: cy rows of cx pixels, most significant bit leftmost,
// each row padded to a whole byte. The bitmap's top-left pixel lies at the
// glyph's reference point plus ptlOrigin.
struct GLYPHBITS {
  POINTL ptlOrigin;
  SIZEL sizlBitmap;
  BYTE aj[4];
};
constexpr size_t GLYPHBITS_HEADER = offsetof(GLYPHBITS, aj);
static_assert(GLYPHBITS_HEADER == 16, "GLYPHBITS header is 16 bytes");
// The rows of a glyph image: aj declares only its first bytes.
inline BYTE* GlyphRows(GLYPHBITS* pgb) { return reinterpret_cast<BYTE*>(pgb) + GLYPHBITS_HEADER; }
inline const BYTE* GlyphRows(const GLYPHBITS* pgb) {
  return reinterpret_cast<const BYTE*>(pgb) + GLYPHBITS_HEADER;
}

union GLYPHDEF {
  GLYPHBITS* pgb;
  PATHOBJ* ppo;
};

struct GLYPHPOS {
  HGLYPH hg;
  GLYPHDEF* pgdf;
  POINTL ptl;  // the glyph's reference point on the baseline
};

// STROBJ::flAccel
constexpr FLONG SO_FLAG_DEFAULT_PLACEMENT = 0x00000001;
constexpr FLONG SO_HORIZONTAL = 0x00000002;
constexpr FLONG SO_VERTICAL = 0x00000004;
constexpr FLONG SO_REVERSED = 0x00000008;
constexpr FLONG SO_ZERO_BEARINGS = 0x00000010;
constexpr FLONG SO_CHAR_INC_EQUAL_BM_BASE = 0x00000020;
constexpr FLONG SO_MAXEXT_EQUAL_BM_SIDE = 0x00000040;

struct STROBJ {
  ULONG cGlyphs;
  FLONG flAccel;
  ULONG ulCharInc;     // fixed advance, 0 for proportional strings
  RECTL rclBkGround;   // the string's background box
  GLYPHPOS* pgp;       // NULL: the glyphs are enumerated with STROBJ_bEnum
  WCHAR* pwszOrg;      // cGlyphs character codes
  PVOID pvEngine = nullptr;  // the engine's own record; NULL in a record the engine did not make
};

// FONTOBJ::flFontType
constexpr FLONG FO_TYPE_RASTER = 0x00000001;
constexpr FLONG FO_TYPE_TRUETYPE = 0x00000004;

struct FONTOBJ {
  ULONG iUniq;         // the realized font's identity, never 0
  ULONG iFace;
  ULONG cxMax;         // widest glyph bitmap
  FLONG flFontType;
  ULONG_PTR iTTUniq;
  ULONG_PTR iFile;
  SIZEL sizLogResPpi;  // the resolution the font was realized for
  ULONG ulStyleSize;   // the size in points
  PVOID pvConsumer;
  PVOID pvProducer;
  PVOID pvEngine = nullptr;
};

// Restarts the enumeration of a string's glyphs.
void STROBJ_vEnumStart(STROBJ* pstro);
// The next batch of glyph positions (each pgdf points at the glyph's image);
// TRUE when more batches follow. A string with pgp set returns it whole.
BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, GLYPHPOS** ppgpos);

// Draws a string: the opaque rectangle with pboOpaque, then the glyphs and
// the extra rectangles (prclExtra, ended by an all-zero rectangle) with
// pboFore under the foreground mix, all under the clip.
BOOL EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                MIX mix);

using PFN_DrvTextOut = BOOL (*)(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco,
                                RECTL* prclExtra, RECTL* prclOpaque, BRUSHOBJ* pboFore,
                                BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);
