// Cosmetic line stroking: the pixels of a line, styles, mixes and clips.
#include <platform/platform.h>

#include "internal.h"
#include "line.h"

#include <algorithm>

namespace vx::eng::detail {

namespace {

// C++ division truncates toward zero, so a negative n is negated, rounded up and negated back:
// FloorDiv(-1, 16) is -((1 + 15) / 16) = -1, where plain division gives 0. Pixels left of or above
// the origin depend on this.
int64_t FloorDiv(int64_t n, int64_t d) {  // d > 0
  return n >= 0 ? n / d : -((-n + d - 1) / d);
}
int64_t CeilDiv(int64_t n, int64_t d) { return -FloorDiv(-n, d); }

}  // namespace

// Both limits are inclusive.
bool FixInRange(POINTFIX p) {
  return p.x >= -kMaxFix && p.x <= kMaxFix && p.y >= -kMaxFix && p.y <= kMaxFix;
}

// The axis with the larger extent is the major one, with ties going to x, and the line has one
// pixel for each whole major coordinate it covers. A zero-length line returns before anything is
// computed, so callers have to look at count() before using pixel().
LineRaster::LineRaster(POINTFIX a, POINTFIX b) {
  const int64_t dx = static_cast<int64_t>(b.x) - a.x, dy = static_cast<int64_t>(b.y) - a.y;
  if (dx == 0 && dy == 0) return;
  xMajor_ = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
  const int64_t ma = xMajor_ ? a.x : a.y, mb = xMajor_ ? b.x : b.y;
  const int64_t na = xMajor_ ? a.y : a.x, dm = mb - ma, dn = xMajor_ ? dy : dx;
  int64_t first, last;
  // Coordinates have 4 fraction bits, so 16 units make a pixel. The start is included and the end
  // left out: from 0 to 48 gives first 0, last 2 and three pixels.
  if (dm > 0) {  // A <= 16m < B
    first = CeilDiv(ma, 16);
    last = CeilDiv(mb, 16) - 1;
    step_ = 1;
    n_ = static_cast<LONG>(std::max<int64_t>(0, last - first + 1));
  } else {  // B < 16m <= A
    // Going down, the interval is still closed at the start and open at the end: from 48 to 0
    // gives first 3, last 1, thus pixels 3, 2, 1 and not 0.
    first = FloorDiv(ma, 16);
    last = FloorDiv(mb, 16) + 1;
    step_ = -1;
    n_ = static_cast<LONG>(std::max<int64_t>(0, first - last + 1));
  }
  mFirst_ = static_cast<LONG>(first);
  // Minor value at 16m: na + (16m - ma) * dn / dm, kept with a positive denominator.
  a0_ = ma;
  // When dm is negative both differences change sign, which keeps the slope and leaves d0_
  // positive, as FloorDiv needs for its divisor.
  a1_ = na;
  d0_ = dm < 0 ? -dm : dm;
  d1_ = dm < 0 ? -dn : dn;
}

// Computes pixel i directly from the exact line equation, so starting in the middle of a line
// gives the same pixels as walking it from the start. The 8 * d0_ term is half a pixel and makes
// ties round up: for (0,0) to (64,32), i = 1 gives num = 512 + 512 = 1024, and 1024 / 1024 is
// minor 1.
POINTL LineRaster::pixel(LONG i) const {
  const int64_t m = static_cast<int64_t>(mFirst_) + static_cast<int64_t>(step_) * i;
  const int64_t num = a1_ * d0_ + (16 * m - a0_) * d1_ + 8 * d0_;
  const LONG minor = static_cast<LONG>(FloorDiv(num, 16 * d0_));
  return xMajor_ ? POINTL{static_cast<LONG>(m), minor} : POINTL{minor, static_cast<LONG>(m)};
}

// Turns a rectangle into the inclusive index range whose major coordinate lies inside it. The
// minor coordinate is not considered, so callers must still test each pixel against the other two
// edges.
void LineRaster::Range(const RECTL& r, LONG* pFirst, LONG* pLast) const {
  const int64_t lo = xMajor_ ? r.left : r.top, hi = (xMajor_ ? r.right : r.bottom) - 1;
  int64_t i0, i1;
  if (step_ > 0) {
    i0 = lo - mFirst_;
    i1 = hi - mFirst_;
  } else {
    // Indices run against the coordinate here, so the high edge gives the first index: with
    // mFirst_ 3 and major values 1 to 2 inside, the range is 1 to 2.
    i0 = mFirst_ - hi;
    i1 = mFirst_ - lo;
  }
  // After these clamps a miss leaves the first index above the last, and the callers' loops run
  // zero times.
  i0 = std::max<int64_t>(i0, 0);
  i1 = std::min<int64_t>(i1, static_cast<int64_t>(n_) - 1);
  *pFirst = static_cast<LONG>(std::min<int64_t>(i0, n_));
  *pLast = static_cast<LONG>(std::max<int64_t>(i1, -1));
}

// Builds ends_, the running end position of each dash and gap, which Lit() searches. Returns false
// for an element below 1 or above STYLE_MAX_VALUE, and the object must not be used then.
bool StyleWalk::Init(const LINEATTRS& la) {
  startGap_ = (la.fl & LA_STARTGAP) != 0;
  ends_.clear();
  if (la.fl & LA_ALTERNATE) {
    solid_ = false;
    density_ = 1;
    ends_ = {1, 2};
    period_ = 2;
    return true;
  }
  if (la.pstyle == nullptr || la.cstyle == 0) {
    solid_ = true;
    density_ = 1;
    period_ = 0;
    return true;
  }
  solid_ = false;
  density_ = STYLE_DENSITY;
  uint64_t end = 0;
  // With one element of 3, the ends are 3 and 6 times the density, so a dash of 3 is followed by a
  // gap of 3.
  const ULONG rounds = (la.cstyle & 1) ? 2 : 1;  // an odd count repeats with the other sense
  for (ULONG r = 0; r < rounds; ++r) {
    for (ULONG i = 0; i < la.cstyle; ++i) {
      const LONG e = la.pstyle[i];
      if (e < 1 || static_cast<ULONG>(e) > STYLE_MAX_VALUE) return false;
      end += static_cast<uint64_t>(e) * density_;
      ends_.push_back(end);
    }
  }
  period_ = end;
  return true;
}

// Unpacks a style state, whole units in the high word and a fraction in the low word, into a
// position within the period. State() does the reverse. Solid styles return early because their
// period is 0.
uint64_t StyleWalk::Position(LONG s) const {
  if (solid_) return 0;
  const auto u = static_cast<ULONG>(s);
  return ((u >> 16) * static_cast<uint64_t>(density_) + (u & 0xFFFF)) % period_;
}

LONG StyleWalk::State(uint64_t pos) const {
  if (solid_) return 0;
  pos %= period_;
  return static_cast<LONG>(((pos / density_) << 16) | (pos % density_));
}

bool StyleWalk::Lit(uint64_t pos) const {
  if (solid_) return true;
  pos %= period_;
  // Counts the elements that end at or before pos. For the alternate style with ends {1, 2},
  // position 0 gives k = 0, a dash, and position 1 gives k = 1, a gap; startGap_ swaps the two.
  const size_t k = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), pos) - ends_.begin());
  return ((k & 1) == 0) != startGap_;  // even elements are dashes
}

// rop2 - 1 is a 4-bit truth table: its upper two bits give the result where the pen bit is 1, its
// lower two where it is 0. R2_XORPEN is 7, so k = 6, and the parts are ~d and d, which together
// make p ^ d.
ULONG MixPixel(ULONG rop2, ULONG p, ULONG d, ULONG bpp) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for full-width pixels.
  const ULONG mask = bpp >= 32 ? 0xFFFFFFFFu : ((1u << bpp) - 1);
  const ULONG k = rop2 - 1;
  auto g = [d](ULONG idx) -> ULONG {
    switch (idx) {
      case 0: return 0;
      case 1: return ~d;
      case 2: return d;
      default: return 0xFFFFFFFFu;
    }
  };
  return ((p & g(k / 4)) | (~p & g(k % 4))) & mask;
}

namespace {

struct Pen {
  SURFOBJ* pso;
  ULONG rop2;
  ULONG color;
  ULONG bpp;
  void Plot(POINTL q) const {
    // StrokeLineRuns depends on this test, since it clips its index range on the major axis only.
    if (q.x < 0 || q.y < 0 || q.x >= pso->sizlBitmap.cx || q.y >= pso->sizlBitmap.cy) return;
    SetPixel(pso, q.x, q.y, MixPixel(rop2, color, GetPixel(pso, q.x, q.y), bpp));
  }
};

// Only the low byte of the mix is used. Run-length formats fail here because BitsPerPixel() gives
// 0 for them.
bool MakePen(SURFOBJ* pso, ULONG color, MIX mix, Pen* out) {
  const ULONG rop2 = mix & 0xFF;
  if (!pso || !IsValidFormat(pso->iBitmapFormat) || rop2 < R2_BLACK || rop2 > R2_WHITE)
    return false;
  *out = Pen{pso, rop2, color, BitsPerPixel(pso->iBitmapFormat)};
  return true;
}

}  // namespace

}  // namespace vx::eng::detail

using namespace vx::eng::detail;

BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, void* /*pxo*/, BRUSHOBJ* pbo,
                   POINTL* /*pptlBrushOrg*/, LINEATTRS* pla, MIX mix) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (!ppo || !pbo || !pla || (pla->fl & LA_GEOMETRIC) || pbo->iSolidColor == 0xFFFFFFFF)
    return FALSE;
  Pen pen{};
  if (!MakePen(pso, pbo->iSolidColor, mix, &pen)) return FALSE;
  StyleWalk style;
  if (!style.Init(*pla)) return FALSE;
  std::vector<RECTL> rects;
  ClipRects(pco, RECTL{0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy}, rects);
  uint64_t pos = style.Position(pla->elStyleState);
  std::vector<LONG> lit;
  const bool ok = WalkSegments(ppo, [&](POINTFIX a, POINTFIX b, bool reset) {
    if (reset) pos = 0;
    LineRaster lr(a, b);
    if (lr.count() == 0) return;
    // Each rectangle is stroked on its own, so the rectangles must not overlap: a pixel in two of
    // them would be mixed twice, and an XOR would cancel itself.
    for (const RECTL& rc : rects) {
      LONG i0 = 0, i1 = -1;
      lr.Range(rc, &i0, &i1);
      for (LONG i = i0; i <= i1; ++i) {
        const POINTL q = lr.pixel(i);
        if (q.x < rc.left || q.x >= rc.right || q.y < rc.top || q.y >= rc.bottom) continue;
        if (style.Lit(pos + static_cast<uint64_t>(i))) pen.Plot(q);
      }
    }
    // The position moves on by the full pixel count, clipped pixels included, so the dash pattern
    // does not shift with the clip. Solid styles are skipped because their period of 0 cannot be a
    // divisor.
    if (!style.solid()) pos = (pos + static_cast<uint64_t>(lr.count())) % style.period();
  });
  if (!ok) return FALSE;
  Touch(pso);
  return TRUE;
}

namespace vx::eng {

// Draws only the given runs of one line. The indices in a run are inclusive and count from the
// line's first pixel, and lStyleState is the style at that pixel, not at the start of a run, so
// dashes stay aligned however the line is cut up.
BOOL StrokeLineRuns(SURFOBJ* pso, POINTFIX a, POINTFIX b, std::span<const RUN> runs,
                    LONG lStyleState, const LINEATTRS& la, ULONG color, MIX mix) {
  Pen pen{};
  if (!MakePen(pso, color, mix, &pen) || !FixInRange(a) || !FixInRange(b)) return FALSE;
  StyleWalk style;
  if (!style.Init(la)) return FALSE;
  const uint64_t pos = style.Position(lStyleState);
  LineRaster lr(a, b);
  LONG s0 = 0, s1 = -1;
  lr.Range(RECTL{0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy}, &s0, &s1);
  for (const RUN& r : runs) {
    const LONG i0 = std::max(r.iStart, s0), i1 = std::min(r.iStop, s1);
    for (LONG i = i0; i <= i1; ++i)
      if (style.Lit(pos + static_cast<uint64_t>(i))) pen.Plot(lr.pixel(i));
  }
  Touch(pso);
  return TRUE;
}

}  // namespace vx::eng
