// Private interface of the engine's line code: one cosmetic line's pixels,
// the style walk, the pixel mix, and the walk over a path's segments.
#pragma once
#include <engine/path.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace vx::eng::detail {

// Largest coordinate magnitude the line code accepts (28.4 keeps 27 bits of pixels).
constexpr FIX kMaxFix = (1 << 27) - 1;
bool FixInRange(POINTFIX p);

// The pixels of the line A to B: n of them, pixel i on major coordinate
// mFirst + step * i.
class LineRaster {
 public:
  LineRaster(POINTFIX a, POINTFIX b);
  LONG count() const { return n_; }
  POINTL pixel(LONG i) const;
  // The index range [*pFirst, *pLast] whose major coordinates lie in [lo, hi); empty when
  // *pFirst > *pLast.
  void Range(const RECTL& r, LONG* pFirst, LONG* pLast) const;

 private:
  bool xMajor_ = true;
  LONG mFirst_ = 0, step_ = 1, n_ = 0;
  int64_t a0_ = 0, a1_ = 0, d0_ = 0, d1_ = 0;  // major and minor start, deltas (d0 > 0)
};

// Which style positions are lit.
class StyleWalk {
 public:
  StyleWalk() = default;
  // FALSE for a style array with elements outside 1..STYLE_MAX_VALUE.
  bool Init(const LINEATTRS& la);
  bool solid() const { return solid_; }
  ULONG density() const { return density_; }
  uint64_t period() const { return period_; }  // positions; 0 when solid
  // The position of a style state, reduced to one period.
  uint64_t Position(LONG lStyleState) const;
  LONG State(uint64_t pos) const;  // back to high word x density + low word
  bool Lit(uint64_t pos) const;

 private:
  bool solid_ = true;
  bool startGap_ = false;
  ULONG density_ = 1;
  uint64_t period_ = 0;
  std::vector<uint64_t> ends_;  // cumulative end position of each element over one period
};

// The ROP2 (R2_BLACK .. R2_WHITE) of pen p on destination d, in bpp bits.
ULONG MixPixel(ULONG rop2, ULONG p, ULONG d, ULONG bpp);

// Calls fn for each line segment of the path in order (curves flattened,
// closing lines added); reset is true for the first segment after a section
// with PD_RESETSTYLE. FALSE when a point is out of range.
using SegmentFn = std::function<void(POINTFIX a, POINTFIX b, bool reset)>;
bool WalkSegments(PATHOBJ* ppo, const SegmentFn& fn);

}  // namespace vx::eng::detail
