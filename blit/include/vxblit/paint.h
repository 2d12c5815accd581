// Pattern fills: DrvPaint, the PATBLT command (also queued by DrvBitBlt for
// raster operations without a source) and its generator, and the raster
// operation classes the fills and blits share.
#pragma once

#include <engine/ddi.h>
#include <vxblit/brush.h>
#include <vxcolour/brush.h>
#include <vxgen/vxgen.h>

// ROP3 classes, by nibbles (low nibble: the result for pattern 0, high: 1).
// The result depends on the pattern.
constexpr BOOL IsPatternROP(ULONG rop3) { return ((rop3 >> 4) & 0xF) != (rop3 & 0xF); }
// The result depends on the source.
constexpr BOOL IsSourceROP(ULONG rop3) {
  auto src = [](ULONG n) { return n != 0x0 && n != 0x5 && n != 0xA && n != 0xF; };
  return src((rop3 >> 4) & 0xF) || src(rop3 & 0xF);
}
// The result depends on the destination.
constexpr BOOL IsDestROP(ULONG rop3) {
  auto dst = [](ULONG n) { return n != 0x0 && n != 0x3 && n != 0xC && n != 0xF; };
  return dst((rop3 >> 4) & 0xF) || dst(rop3 & 0xF);
}

// The engine's foreground ROP2 as a ROP3, indexed by mix AND 15 (R2_WHITE,
// 16, at index 0).
extern const BYTE MixToRop3[16];

constexpr BYTE PATBLT_PACKET = 0x03;       // no clip list
constexpr BYTE PATBLT_CLIP_PACKET = 0x06;  // with a clip list

// The operation data of a PATBLT command. The command's arena begins after it.
struct PatBltData {
  ULONG ROP;              // ROP3 in the low byte; never a source ROP
  ULONG RequiresPattern;  // IsPatternROP(ROP)
  POINTL ptlBrushOrg;     // set only when a pattern is required
  CMDBRUSHOBJ BrushObj;   // set only when a pattern is required
  RBRUSH Rbrush;          // the realized brush; BrushObj.pvRbrush points here
};

// The PATBLT generator (command kind VXCOMMAND_PATBLT).
BOOL GeneratePatBlt(VXINSTANCE* pvx, VXCOMMAND* pCmd);

// PATBLT: the fill's generator, the brush memory's reset and command hook;
// long clips go in runs of the client's clip list.
extern const VXCOMMANDKIND PatBltCommandKind;

// The engine's entry point.
BOOL DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
