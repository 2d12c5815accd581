// Private interface between the engine's object code and its raster code.
#pragma once
#include <engine/ddi.h>

#include <cstdint>
#include <vector>

namespace vx::eng::detail {

ULONG BitsPerPixel(ULONG iFormat);  // 1,4,8,16,24,32; 0 for RLE or unknown
bool IsValidFormat(ULONG iFormat);  // BMF_1BPP..BMF_32BPP (not RLE)
// Raw value (index, or packed 16/24/32-bit value); 0 outside the surface.
ULONG GetPixel(const SURFOBJ* pso, LONG x, LONG y);
void SetPixel(SURFOBJ* pso, LONG x, LONG y, ULONG v);  // ignored outside the surface
// n raw values from (x,y) rightwards; the caller keeps the run inside the surface.
void ReadRow(const SURFOBJ* pso, LONG x, LONG y, ULONG n, ULONG* out);
void WriteRow(SURFOBJ* pso, LONG x, LONG y, ULONG n, const ULONG* in);
void Touch(SURFOBJ* pso);  // give the surface a new iUniq after its pixels changed
bool IsRle(const SURFOBJ* pso);
// Decodes a BMF_4RLE / BMF_8RLE surface: width*height raw index values, top row first, and
// a parallel mask (1 = the code stream set this pixel; pixels skipped by delta/end codes are 0
// and are left untouched by copies). false on a malformed stream.
bool DecodeRle(const SURFOBJ* pso, std::vector<ULONG>& pixels, std::vector<uint8_t>& defined);
// The brush as destination pixel values: solid, or a cx*cy pattern (row-major, row 0 = pattern row 0)
// already translated to the target's format. The brush origin is applied by the caller:
// pixel (x,y) uses px[((y - org.y) mod cy) * cx + ((x - org.x) mod cx)].
struct BrushPixels {
  bool solid = true;
  ULONG color = 0;
  ULONG cx = 0, cy = 0;
  std::vector<ULONG> px;
};
bool BrushForTarget(BRUSHOBJ* pbo, const SURFOBJ* psoTarget, BrushPixels* out);
// Rectangles of the clip intersected with bound, none empty; pco NULL or DC_TRIVIAL gives bound itself.
void ClipRects(CLIPOBJ* pco, const RECTL& bound, std::vector<RECTL>& out);

}  // namespace vx::eng::detail
