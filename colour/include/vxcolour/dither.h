// Colour dithering: a solid RGB colour as an 8 x 8 pattern of a few of the 16
// standard colours, for the engine (DrvDitherColor) and for brush
// realization (RB_DITHERCOLOR).
//
// The colour is decomposed into at most four weighted vertices among the 16
// standard colours; the vertex colours are placed on the pattern in the order
// of the standard 8 x 8 ordered-dither (Bayer) matrix.
#pragma once

#include <engine/ddi.h>

#include <array>

// One vertex: the number of pattern pixels and a standard 16-colour index.
struct DITHERVERTEX {
  ULONG cPixels;
  ULONG iColor;
};
constexpr ULONG DITHER_MAX_VERTICES = 4;
constexpr ULONG DITHER_PIXELS = 64;

// The 64 pattern positions (y * 8 + x) by increasing matrix value.
extern const std::array<BYTE, DITHER_PIXELS> BayerOrder;

// Decomposes rgb (red bits 0-7, green 8-15, blue 16-23) into vertices in
// emission order, zero counts left out; returns their number (1..4).
ULONG DitherVertices(ULONG rgb, DITHERVERTEX* pVertices);

// The index of the vertex whose colour forms the pattern's background.
ULONG DitherBackground(const DITHERVERTEX* pVertices, ULONG cVertices);

// The 8 x 8 pattern of the vertices as 64 colour codes (row by row).
void DitherPixels(const DITHERVERTEX* pVertices, ULONG cVertices, BYTE* pjPixels);

// 16-colour pattern: 32 bytes, 4 per row, left pixel in the high nibble.
// DM_MONOCHROME gives the monochrome pattern instead: 8 rows of 32 bits, the
// pixels in the low byte of each row, leftmost in bit 7, 1 bits for light.
void DrvDitherColor_16(ULONG iMode, ULONG rgb, ULONG* pul);

// 256-colour pattern: 64 bytes of palette indices. In realize mode one vertex
// writes nothing, two vertices write 8 one-bit rows (1 bits for the minority
// colour) and more vertices the ordinary 64 bytes. *pcVertices gets the
// number of vertices; *pjColor1 the minority colour and *pjColor2 the
// background colour (both the colour with one vertex), as palette indices.
void DrvDitherColor_256(ULONG rgb, PVOID pvOut, BOOL bRealize, ULONG* pcVertices, BYTE* pjColor1,
                        BYTE* pjColor2);

// The engine's entry point: DCR_DRIVER with the pattern in pul.
ULONG DrvDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
