// Brush realization: every brush the engine hands the driver is reduced to
// the smallest of four kinds (a solid colour, a two-colour, a 16-colour or a
// 256-colour 8 x 8 pattern), each pattern kind with a CRC identity, so that
// the brush stream sends it in as few bytes as possible and the client cache
// recognises it when it comes back.
#pragma once

#include <engine/ddi.h>

#include <array>
#include <cstddef>

// Brush kinds (iBrushType).
constexpr USHORT RB_TYPE_MONO = 4;     // two-colour pattern, rows in pjMono
constexpr USHORT RB_TYPE_16COLOR = 5;  // 16-colour pattern, 32 bytes of ajPattern
constexpr USHORT RB_TYPE_256COLOR = 8; // 256-colour pattern, 64 bytes of ajPattern
constexpr USHORT RB_TYPE_SOLID = 9;    // one colour, jBkColor (= jFgColor)

// crc2 of each pattern kind.
constexpr ULONG RB_CRC2_MONO = 0x60000000;
constexpr ULONG RB_CRC2_16COLOR = 0x60000001;
constexpr ULONG RB_CRC2_256COLOR = 0x60000002;

// The realized brush, in memory the engine owns (BRUSHOBJ_pvAllocRbrush).
struct RBRUSH {
  BYTE ajPattern[64];    // 8 rows: 4 bytes (two pixels, left in the high nibble) or 8 bytes
  BYTE ajMono[8];        // one byte per row of a two-colour pattern, leftmost pixel in bit 7
  USHORT iBrushType;     // RB_TYPE_*
  BYTE jFgColor;         // colour of the 1 bits; equals jBkColor for a solid brush
  BYTE jBkColor;         // colour of the 0 bits; the colour of a solid brush
  const BYTE* pjMono;    // the 8 rows of a two-colour pattern: ajMono or a HatchPatterns entry
  ULONG crc1;            // identity of the pattern in the client cache
  ULONG crc2;            // RB_CRC2_* of the pattern kind
};
// The size handed to BRUSHOBJ_pvAllocRbrush (at least the record).
constexpr ULONG RBRUSH_ALLOC_SIZE = sizeof(RBRUSH) > 124 ? sizeof(RBRUSH) : 124;

// The six hatch patterns, one byte per row, 1 bits on the hatch lines,
// indexed by hatch style.
extern const std::array<std::array<BYTE, 8>, HS_DDI_MAX> HatchPatterns;
// Standard 16-colour index to 256-colour palette index, and back (0xFF: the
// 256-colour index is no standard colour).
extern const std::array<BYTE, 16> Xlate16To256;
extern const std::array<BYTE, 256> Xlate256To16;

// The engine's entry point. psoMask is not used.
BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask,
                     XLATEOBJ* pxlo, ULONG iHatch);

// The 16-colour dithered brush of an RGB value.
void vRealizeDitherPattern(RBRUSH* prb, ULONG rgb);
