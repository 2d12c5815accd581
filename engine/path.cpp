// Path objects: the builder, sections, enumeration, bounds and the
// clipped-line enumeration.
#include <platform/platform.h>

#include "line.h"
#include "objects.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vx::eng::detail {

constexpr ULONG kPathMagic = 0x48545056;  // "VPTH"
// Longest run of points in one section; longer runs continue in further sections.
constexpr ULONG kMaxSectionPoints = 40;

// Holds no start point: a segment begins where the one before it ended, or at the figure's start.
// For a curve, pt holds the two control points and then the end.
struct Segment {
  bool bezier = false;
  POINTFIX pt[3]{};  // a line uses pt[0]
};
struct Figure {
  POINTFIX start{};
  std::vector<Segment> segs;
  bool closed = false;
  bool resetStyle = false;
};
// An index instead of a pointer, because points can reallocate while Build is still appending.
struct Section {
  FLONG flags = 0;
  size_t first = 0;  // index into points
  ULONG count = 0;
};
struct ClipLineOut {
  POINTFIX a{}, b{};
  LONG lStyleState = 0;
  std::vector<RUN> runs;
};

// The figures are the source; sections, points and the counts in po are derived from them by
// Build. Whatever changes the figures must set dirty, or the driver goes on seeing the old path.
struct PathRecord {
  PATHOBJ po{};
  ULONG magic = kPathMagic;
  std::vector<Figure> figures;
  bool allEllipse = true;  // every curve belongs to an ellipse
  bool dirty = true;
  std::vector<Section> sections;
  std::vector<POINTFIX> points;
  size_t pos = 0;
  // Clipped-line enumeration: the lines and where it stands.
  std::vector<ClipLineOut> clipLines;
  // clipRun is the next run within line clipLine, so that a line with more runs than the caller's
  // buffer holds can go on in the next call.
  size_t clipLine = 0, clipRun = 0;
};

namespace {

PathRecord* PathFromObj(PATHOBJ* ppo) {
  if (!ppo || !ppo->pvEngine) return nullptr;
  auto* r = static_cast<PathRecord*>(ppo->pvEngine);
  return r->magic == kPathMagic ? r : nullptr;
}

void AddSection(PathRecord* r, FLONG flags, const std::vector<POINTFIX>& pts) {
  // The start index has to be taken before the points are appended.
  r->sections.push_back({flags, r->points.size(), static_cast<ULONG>(pts.size())});
  r->points.insert(r->points.end(), pts.begin(), pts.end());
}

// Sections: one per run of lines or curves of a figure, cut at kMaxSectionPoints.
void Build(PathRecord* r) {
  // An unchanged path is left alone, which keeps point pointers already handed to a driver valid.
  if (!r->dirty) return;
  r->sections.clear();
  r->points.clear();
  ULONG cCurves = 0;
  bool anyBezier = false;
  for (const Figure& f : r->figures) {
    std::vector<POINTFIX> pts{f.start};
    FLONG flags = PD_BEGINSUBPATH | (f.resetStyle ? PD_RESETSTYLE : 0);
    bool bez = !f.segs.empty() && f.segs[0].bezier;
    for (const Segment& s : f.segs) {
      const ULONG n = s.bezier ? 3 : 1;
      // The figure's start counts towards the limit. A figure of 100 lines has 101 points and
      // becomes sections of 40, 40 and 21; a first section of curves holds 13, as 1 + 3 x 13 is
      // 40.
      if (s.bezier != bez || pts.size() + n > kMaxSectionPoints) {
        if (!pts.empty()) AddSection(r, flags | (bez ? PD_BEZIERS : 0), pts);
        pts.clear();
        // Only the first section of a figure begins a subpath or resets the style; later ones
        // carry on from the last point before them.
        flags = 0;
        bez = s.bezier;
      }
      pts.insert(pts.end(), s.pt, s.pt + n);
      ++cCurves;
      anyBezier |= s.bezier;
    }
    flags |= PD_ENDSUBPATH | (f.closed ? PD_CLOSEFIGURE : 0);
    // The closing line counts as a curve though no point is stored for it; PD_CLOSEFIGURE alone
    // tells the reader to add it.
    if (f.closed) ++cCurves;
    AddSection(r, flags | (bez ? PD_BEZIERS : 0), pts);
  }
  // Section pointers are handed out from points; they are stable until the next change.
  r->po.fl = (anyBezier ? PO_BEZIERS : 0) | (anyBezier && r->allEllipse ? PO_ELLIPSE : 0);
  r->po.cCurves = cCurves;
  r->dirty = false;
}

Figure& Current(PathRecord* r) {
  // Drawing without a MoveTo starts a figure at (0, 0).
  if (r->figures.empty()) r->figures.push_back(Figure{});
  return r->figures.back();
}

int64_t RoundDiv(int64_t n, int64_t d) {  // d > 0, halves up
  n += d / 2;
  // Division truncates towards zero, so negative values need their own way to floor. -3 / 2
  // becomes n = -2 and then -((2 + 1) / 2) = -1, which is -1.5 rounded up.
  return n >= 0 ? n / d : -((-n + d - 1) / d);
}

}  // namespace

// Uses the path's own enumeration cursor, so it disturbs an enumeration in progress, and fn must
// not enumerate the same path. A section is range checked before any of its segments goes out, but
// segments of earlier sections have already reached fn when FALSE is returned.
bool WalkSegments(PATHOBJ* ppo, const SegmentFn& fn) {
  PATHOBJ_vEnumStart(ppo);
  PATHDATA pd{};
  POINTFIX cur{0, 0}, start{0, 0};
  bool more = true, reset = false;
  std::vector<POINTFIX> flat;
  while (more) {
    // The last section arrives together with FALSE, so it is handled before the loop ends. A count
    // of 0 means that nothing was delivered.
    more = PATHOBJ_bEnum(ppo, &pd) != FALSE;
    if (pd.count == 0) break;
    for (ULONG i = 0; i < pd.count; ++i)
      if (!FixInRange(pd.pptfx[i])) return false;
    ULONG i = 0;
    if (pd.flags & PD_BEGINSUBPATH) {
      cur = start = pd.pptfx[0];
      i = 1;
    }
    if (pd.flags & PD_RESETSTYLE) reset = true;
    auto line = [&](POINTFIX to) {
      // Only the first segment after the reset sees the flag. cur outlives the section, since a
      // continuing section does not repeat the point it starts from.
      fn(cur, to, reset);
      reset = false;
      cur = to;
    };
    if (pd.flags & PD_BEZIERS) {
      for (; i + 3 <= pd.count; i += 3) {
        flat.clear();
        FlattenBezier(cur, pd.pptfx[i], pd.pptfx[i + 1], pd.pptfx[i + 2], flat);
        for (const POINTFIX& p : flat) line(p);
      }
    } else {
      for (; i < pd.count; ++i) line(pd.pptfx[i]);
    }
    if (pd.flags & PD_CLOSEFIGURE) line(start);
  }
  // Rewinds, so that the next PATHOBJ_bEnum delivers the first section again.
  PATHOBJ_vEnumStart(ppo);
  return true;
}

void PathDeleter::operator()(PathRecord* r) const {
  if (!r) return;
  r->magic = kDeadMagic;
  delete r;
}

}  // namespace vx::eng::detail

using namespace vx::eng::detail;

void PATHOBJ_vEnumStart(PATHOBJ* ppo) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (PathRecord* r = PathFromObj(ppo)) {
    Build(r);
    r->pos = 0;
  }
}

// The result says whether more sections follow, not whether this one is valid: the last comes with
// FALSE and a non-zero count. pptfx points into the record and holds until the path is changed and
// rebuilt.
BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  PathRecord* r = PathFromObj(ppo);
  if (!ppd) return FALSE;
  *ppd = PATHDATA{0, 0, nullptr};
  if (!r) return FALSE;
  Build(r);
  if (r->pos >= r->sections.size()) return FALSE;
  const Section& s = r->sections[r->pos++];
  ppd->flags = s.flags;
  ppd->count = s.count;
  ppd->pptfx = r->points.data() + s.first;
  return r->pos < r->sections.size() ? TRUE : FALSE;
}

void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (!prectfx) return;
  *prectfx = RECTFX{0, 0, -1, -1};
  PathRecord* r = PathFromObj(ppo);
  if (!r) return;
  Build(r);
  if (r->points.empty()) return;
  // Control points are included. A Bezier curve stays within the hull of its control points, so
  // the box surely holds the curve but may be larger than it.
  RECTFX b{r->points[0].x, r->points[0].y, r->points[0].x, r->points[0].y};
  for (const POINTFIX& p : r->points) {
    b.xLeft = std::min(b.xLeft, p.x);
    b.yTop = std::min(b.yTop, p.y);
    b.xRight = std::max(b.xRight, p.x);
    b.yBottom = std::max(b.yBottom, p.y);
  }
  *prectfx = b;
}

// Works out every line and its visible runs at once and stores them; PATHOBJ_bEnumClipLines merely
// reads them out.
void PATHOBJ_vEnumStartClipLines(PATHOBJ* ppo, CLIPOBJ* pco, SURFOBJ* pso, LINEATTRS* pla) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  PathRecord* r = PathFromObj(ppo);
  if (!r) return;
  Build(r);
  r->clipLines.clear();
  // Cleared before the style is checked, so a bad style array leaves an empty enumeration instead
  // of the previous one.
  r->clipLine = r->clipRun = 0;
  StyleWalk style;
  if (pla && !style.Init(*pla)) return;
  // Without a surface the bound must cut nothing: coordinates up to kMaxFix are below 2^23 pixels,
  // far inside 2^27.
  RECTL bound{-0x8000000, -0x8000000, 0x8000000, 0x8000000};
  if (pso) bound = RECTL{0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy};
  std::vector<RECTL> rects;
  ClipRects(pco, bound, rects);
  uint64_t pos = (pla && !style.solid()) ? style.Position(pla->elStyleState) : 0;
  WalkSegments(ppo, [&](POINTFIX a, POINTFIX b, bool reset) {
    if (reset) pos = 0;
    LineRaster lr(a, b);
    if (lr.count() == 0) return;  // lights nothing and moves no style
    ClipLineOut out;
    out.a = a;
    out.b = b;
    // Taken before pos advances: the state belongs to the line's first pixel, even where that
    // pixel is clipped away.
    out.lStyleState = style.solid() ? 0 : style.State(pos);
    // Visible indices from every rectangle's index range, then in order.
    std::vector<LONG> vis;
    for (const RECTL& rc : rects) {
      LONG i0 = 0, i1 = -1;
      lr.Range(rc, &i0, &i1);
      for (LONG i = i0; i <= i1; ++i) {
        const POINTL p = lr.pixel(i);
        // Range limits the major coordinate only, so the minor one still has to be tested for each
        // pixel.
        if (p.x >= rc.left && p.x < rc.right && p.y >= rc.top && p.y < rc.bottom) vis.push_back(i);
      }
    }
    // Indices come grouped by rectangle, which need not be the order along the line, and the runs
    // below can only grow from ascending, distinct ones. Indices 2, 3, 4, 8 give the runs {2, 4}
    // and {8, 8}.
    std::sort(vis.begin(), vis.end());
    vis.erase(std::unique(vis.begin(), vis.end()), vis.end());
    for (const LONG i : vis) {
      if (!out.runs.empty() && out.runs.back().iStop == i - 1) out.runs.back().iStop = i;
      else out.runs.push_back(RUN{i, i});
    }
    // A line with no visible pixel is kept too and is later delivered with c = 0.
    r->clipLines.push_back(std::move(out));
    // Clipped pixels use up style as well, so the pattern does not shift with the clip. With
    // period 12, position 5 and a line of 10 pixels, the next line starts at 3.
    if (!style.solid()) pos = (pos + static_cast<uint64_t>(lr.count())) % style.period();
  });
}

BOOL PATHOBJ_bEnumClipLines(PATHOBJ* ppo, ULONG cb, CLIPLINE* pcl) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  PathRecord* r = PathFromObj(ppo);
  if (!pcl || cb < offsetof(CLIPLINE, arun)) return FALSE;
  std::memset(pcl, 0, offsetof(CLIPLINE, arun));
  if (!r) return FALSE;
  // cb counts bytes, header included. With room for 3 runs, a line of 7 comes out in three calls
  // of 3, 3 and 1, each repeating the end points and the style state.
  const ULONG room = static_cast<ULONG>((cb - offsetof(CLIPLINE, arun)) / sizeof(RUN));
  if (r->clipLine >= r->clipLines.size()) return FALSE;
  const ClipLineOut& l = r->clipLines[r->clipLine];
  pcl->ptfxA = l.a;
  pcl->ptfxB = l.b;
  pcl->lStyleState = l.lStyleState;
  const size_t left = l.runs.size() - r->clipRun;
  const ULONG n = static_cast<ULONG>(std::min<size_t>(left, room));
  RUN* out = pcl->arun;  // the buffer continues past the declared array
  for (ULONG i = 0; i < n; ++i) std::memcpy(out + i, &l.runs[r->clipRun + i], sizeof(RUN));
  pcl->c = n;
  r->clipRun += n;
  // Without room for a single run the line is passed over, as a caller looping until FALSE would
  // otherwise never get past it.
  if (r->clipRun >= l.runs.size() || room == 0) {
    ++r->clipLine;
    r->clipRun = 0;
  }
  return r->clipLine < r->clipLines.size() ? TRUE : FALSE;
}

namespace vx::eng {

// Four curves sharing their end points, from the rightmost point over the top, left and bottom
// back to the start. c is the control corner of the upper right quarter; its distances from the
// centre are mirrored into the other three.
std::array<POINTFIX, 13> EllipseBeziers(POINTFIX tl, POINTFIX br, POINTFIX c) {
  const FIX l = tl.x, t = tl.y, r = br.x, b = br.y;
  // Summed in 64 bits, because the sum of two coordinates can overflow FIX.
  const FIX cx = static_cast<FIX>((static_cast<int64_t>(l) + r) >> 1);
  const FIX cy = static_cast<FIX>((static_cast<int64_t>(t) + b) >> 1);
  const FIX ox = c.x - cx, oy = cy - c.y;
  return {POINTFIX{r, cy},      POINTFIX{r, cy - oy}, POINTFIX{cx + ox, t}, POINTFIX{cx, t},
          POINTFIX{cx - ox, t}, POINTFIX{l, cy - oy}, POINTFIX{l, cy},      POINTFIX{l, cy + oy},
          POINTFIX{cx - ox, b}, POINTFIX{cx, b},      POINTFIX{cx + ox, b}, POINTFIX{r, cy + oy},
          POINTFIX{r, cy}};
}

POINTFIX EllipseControl(POINTFIX tl, POINTFIX br) {
  const int64_t cx = (static_cast<int64_t>(tl.x) + br.x) >> 1;
  const int64_t cy = (static_cast<int64_t>(tl.y) + br.y) >> 1;
  // The usual ratio of handle length to radius for a quarter circle drawn as one cubic. For a box
  // from (0, 0) to (200, 200) the offset is 55 each way, so the control corner is (155, 45).
  constexpr int64_t kFactor = 36195;  // 0.55228 x 65536
  const int64_t ox = RoundDiv((br.x - cx) * kFactor, 65536);
  const int64_t oy = RoundDiv((cy - tl.y) * kFactor, 65536);
  return POINTFIX{static_cast<FIX>(cx + ox), static_cast<FIX>(cy - oy)};
}

void FlattenBezier(POINTFIX p0, POINTFIX p1, POINTFIX p2, POINTFIX p3,
                   std::vector<POINTFIX>& out) {
  // Pieces: 2^k with k the smallest keeping the curve within a quarter pixel
  // of its chords (error ~ 3/4 of the largest second difference / N^2).
  auto dd = [](FIX a, FIX b, FIX c) {
    const int64_t v = static_cast<int64_t>(a) - 2 * static_cast<int64_t>(b) + c;
    return v < 0 ? -v : v;
  };
  const int64_t d = std::max({dd(p0.x, p1.x, p2.x), dd(p0.y, p1.y, p2.y), dd(p1.x, p2.x, p3.x),
                              dd(p1.y, p2.y, p3.y)});
  // Coordinates are sixteenths of a pixel, so 4 is the quarter pixel. For d = 100 the estimate
  // goes 75, 18, 4 and stops at k = 2, four pieces; k never passes 6, which caps a curve at 64.
  int k = 0;
  while (k < 6 && ((d * 3) >> (2 * k + 2)) > 4) ++k;
  const int64_t n = int64_t{1} << k, n3 = n * n * n;
  // Starts at 1, so p0 is not put out and the caller must already have it. At i = n only w3 is
  // left and equals n3, so the last point is exactly p3.
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t u = n - i;
    // The Bernstein weights at i / n, scaled by n^3 to stay whole numbers. They sum to n3, and a
    // single rounded division per point keeps errors from building up along the curve.
    const int64_t w0 = u * u * u, w1 = 3 * u * u * i, w2 = 3 * u * i * i, w3 = i * i * i;
    const int64_t x = w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x;
    const int64_t y = w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y;
    out.push_back(POINTFIX{static_cast<FIX>(RoundDiv(x, n3)), static_cast<FIX>(RoundDiv(y, n3))});
  }
}

Path::Path() : r_(new (std::nothrow) PathRecord) {
  // The PATHOBJ functions get back to the record through this pointer. If the allocation failed,
  // r_ is null and the building methods do nothing.
  if (r_) r_->po.pvEngine = r_.get();
}
Path::~Path() = default;

PATHOBJ* Path::get() const {
  if (!r_) return nullptr;
  // Brings po.fl and po.cCurves up to date before the driver can read them; call get again after
  // changing the path.
  Build(r_.get());
  return &r_->po;
}

void Path::MoveTo(POINTFIX p, bool resetStyle) {
  if (!r_) return;
  r_->figures.push_back(Figure{p, {}, false, resetStyle});
  r_->dirty = true;
}

void Path::LineTo(POINTFIX p) {
  if (!r_) return;
  Segment s;
  s.pt[0] = p;
  Current(r_.get()).segs.push_back(s);
  r_->dirty = true;
}

void Path::PolylineTo(std::span<const POINTFIX> pts) {
  for (const POINTFIX& p : pts) LineTo(p);
}

void Path::BezierTo(POINTFIX c1, POINTFIX c2, POINTFIX end) {
  if (!r_) return;
  Segment s;
  s.bezier = true;
  s.pt[0] = c1;
  s.pt[1] = c2;
  s.pt[2] = end;
  Current(r_.get()).segs.push_back(s);
  // A curve counts as a free one unless AddEllipseBeziers puts the flag back afterwards.
  r_->allEllipse = false;
  r_->dirty = true;
}

void Path::CloseFigure() {
  if (!r_ || r_->figures.empty()) return;
  // Starts no new figure: a LineTo without a MoveTo still adds to this one, and the closing line
  // comes after it.
  r_->figures.back().closed = true;
  r_->dirty = true;
}

void Path::AddEllipseBeziers(const std::array<POINTFIX, 13>& pts) {
  if (!r_) return;
  const bool wasAll = r_->allEllipse;
  MoveTo(pts[0]);
  for (size_t i = 1; i + 2 < pts.size(); i += 3) BezierTo(pts[i], pts[i + 1], pts[i + 2]);
  CloseFigure();
  // BezierTo has cleared the flag for each of the four curves. Restoring the earlier value, not
  // true, keeps PO_ELLIPSE off for a path that already holds a free curve.
  r_->allEllipse = wasAll;
}

void Path::AddEllipse(const RECTFX& box) {
  const POINTFIX tl{box.xLeft, box.yTop}, br{box.xRight, box.yBottom};
  AddEllipseBeziers(EllipseBeziers(tl, br, EllipseControl(tl, br)));
}

Path Path::Polyline(std::span<const POINTFIX> pts, bool closed) {
  Path p;
  // No points give a path without figures, which enumerates nothing; the test also guards pts[0]
  // and subspan(1).
  if (pts.empty()) return p;
  p.MoveTo(pts[0]);
  p.PolylineTo(pts.subspan(1));
  if (closed) p.CloseFigure();
  return p;
}

Path Path::Ellipse(const RECTFX& box) {
  Path p;
  p.AddEllipse(box);
  return p;
}

}  // namespace vx::eng
