// Source rows of one pixel format converted into another, through a
// converter chosen once per blit from a table indexed by source format,
// destination format and translation kind. Pairs without an entry take the
// generic path of the raster code (read, translate, pack).
#pragma once
#include <engine/ddi.h>

#include <cstddef>
#include <cstdint>

namespace vx::eng::detail {
struct XlateRecord;
}

namespace vx::eng::convert {

enum class Kind {
  kTrivial,    // values copied as they are
  kTable,      // an indexed source through its lookup table (every index covered)
  kToIndexed,  // an RGB source to an indexed destination through the inverse colour map
  kCount
};

struct Params {
  const ULONG* lut = nullptr;             // kTable: 1 << source bpp entries
  detail::XlateRecord* xlate = nullptr;   // kToIndexed
};

// Writes n destination pixels, the first at bit offset `bit` of out (other
// bits of partly written bytes are kept), from n source pixels starting at
// pixel x of the source row.
using RowFn = void (*)(const Params& p, const BYTE* row, int64_t x, size_t n, BYTE* out, size_t bit);

// The converter for the pair and kind, or nullptr for the generic path.
RowFn Choose(ULONG srcFormat, ULONG dstFormat, Kind kind);

}  // namespace vx::eng::convert
