// Private interface of the engine's raster code: the ROP3 row combiners.
#pragma once
#include <engine/ddi.h>

#include <cstddef>

namespace vx::eng::raster {

// A ROP3 is a truth table over pattern P, source S and destination D: the result bit for
// operand bits (p, s, d) is bit (p << 2 | s << 1 | d) of the code.
constexpr bool RopUsesPattern(ULONG rop3) { return ((rop3 >> 4) & 0x0F) != (rop3 & 0x0F); }
constexpr bool RopUsesSource(ULONG rop3) { return ((rop3 >> 2) & 0x33) != (rop3 & 0x33); }
constexpr bool RopReadsDest(ULONG rop3) { return ((rop3 >> 1) & 0x55) != (rop3 & 0x55); }

// Combines n bytes of a destination row in place with the matching bytes of a source row
// and a pattern row, all three packed in the destination's pixel format. s or p may be
// null when the ROP does not use that operand. s and p do not overlap d (only the plain
// copy, which is a memmove, allows it).
using RopRowFn = void (*)(BYTE* d, const BYTE* s, const BYTE* p, size_t n);

// The combiner for one ROP3, from a table built at compile time.
RopRowFn RopRow(ULONG rop3);

}  // namespace vx::eng::raster
