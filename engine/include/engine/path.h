// Paths and cosmetic line stroking: the engine's PATHOBJ with its sections,
// its enumeration, its clipped-line enumeration, EngStrokePath, and the
// host-side builder (polylines, polygons, Bezier curves, ellipses).
//
// Coordinates are POINTFIX: 28.4 fixed point, 16 units per pixel; pixel
// (x, y) sits at (16x, 16y). A cosmetic line from A to B lights one pixel per
// step of its major axis (x when |dx| >= |dy|): the pixels whose major
// coordinate m satisfies A < 16m <= B or A <= 16m < B (start included, last
// pixel excluded), the minor coordinate being the line's value there rounded
// to the nearest pixel (halves round up). Bezier curves are flattened by a
// fixed rule of their control points (FlattenBezier), so that anyone who
// holds the same points strokes the same pixels.
//
// Styles: a style position advances by one per pixel along the whole path.
// LA_ALTERNATE lights every other pixel (density 1); a style array of
// elements e0, e1, ... is dash, gap, dash, ... (gap first with
// LA_STARTGAP), each element covering e x 3 positions (density 3); an odd
// count repeats with the opposite sense. elStyleState holds the start
// position as high word x density + low word. A section with PD_RESETSTYLE
// starts again at position 0.
#pragma once
#include <engine/ddi.h>

#include <array>
#include <memory>
#include <span>
#include <vector>

using FIX = LONG;
struct POINTFIX {
  FIX x;
  FIX y;
  friend bool operator==(const POINTFIX&, const POINTFIX&) = default;
};
struct RECTFX {  // inclusive bounds
  FIX xLeft;
  FIX yTop;
  FIX xRight;
  FIX yBottom;
};

constexpr FLONG PD_BEGINSUBPATH = 0x0001;
constexpr FLONG PD_ENDSUBPATH = 0x0002;
constexpr FLONG PD_RESETSTYLE = 0x0004;
constexpr FLONG PD_CLOSEFIGURE = 0x0008;
constexpr FLONG PD_BEZIERS = 0x0010;

// One section of a path: count points of lines or of Bezier control points
// (three per curve). A section that begins a sub-path starts with the
// sub-path's first point; any other continues from the previous section's
// last point.
struct PATHDATA {
  FLONG flags;
  ULONG count;
  POINTFIX* pptfx;
};

constexpr FLONG PO_BEZIERS = 0x0001;
constexpr FLONG PO_ELLIPSE = 0x0002;  // the path's curves are ellipses (EllipseBeziers)

struct PATHOBJ {
  FLONG fl;
  ULONG cCurves;  // lines and curves in the path
  PVOID pvEngine = nullptr;
};

constexpr FLONG LA_GEOMETRIC = 0x0001;
constexpr FLONG LA_ALTERNATE = 0x0002;
constexpr FLONG LA_STARTGAP = 0x0004;
constexpr FLONG LA_STYLED = 0x0008;
constexpr ULONG STYLE_MAX_VALUE = 16383;
constexpr ULONG STYLE_DENSITY = 3;  // style positions per style unit of a style array

struct LINEATTRS {
  FLONG fl;
  ULONG iJoin;
  ULONG iEndCap;
  FLOAT_LONG elWidth;
  FLOAT_LONG eMiterLimit;
  ULONG cstyle;
  FLOAT_LONG* pstyle;  // cstyle elements, read as integers
  FLOAT_LONG elStyleState;
};

struct RUN {  // pixel indices along the line, both inclusive
  LONG iStart;
  LONG iStop;
};
// A clipped line: the segment A to B, the style state at A (high word x
// density + low word), and c visible runs. Buffers leave room for more runs.
struct CLIPLINE {
  POINTFIX ptfxA;
  POINTFIX ptfxB;
  LONG lStyleState;
  ULONG c;
  RUN arun[1];
};
constexpr ULONG CLIPLINE_RUNS = 20;  // runs per buffer of CLIPLINE_BUFFER bytes
constexpr ULONG CLIPLINE_BUFFER = offsetof(CLIPLINE, arun) + CLIPLINE_RUNS * sizeof(RUN);
static_assert(CLIPLINE_BUFFER == 184, "a clip-line buffer holds 20 runs");

void PATHOBJ_vEnumStart(PATHOBJ* ppo);
// Fills *ppd with the next section; TRUE when more sections follow.
BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd);
void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx);
void PATHOBJ_vEnumStartClipLines(PATHOBJ* ppo, CLIPOBJ* pco, SURFOBJ* pso, LINEATTRS* pla);
// Fills the cb-byte buffer with the next clipped line (or the next runs of
// the same line); TRUE when more follow. The last call fills a buffer too.
BOOL PATHOBJ_bEnumClipLines(PATHOBJ* ppo, ULONG cb, CLIPLINE* pcl);
// Cosmetic lines only; pbo a solid colour (a pixel value of pso's format);
// the foreground ROP2 of mix on pixel values. pxo and pptlBrushOrg unused.
BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, void* pxo, BRUSHOBJ* pbo,
                   POINTL* pptlBrushOrg, LINEATTRS* pla, MIX mix);

namespace vx::eng {

namespace detail {
struct PathRecord;
struct PathDeleter { void operator()(PathRecord*) const; };
}  // namespace detail

// The 13 Bezier points of an ellipse (four curves, point 12 = point 0),
// determined by its corners and one control point: the client receives
// exactly these three. Point 0 is (right, cy), 3 (cx, top), 6 (left, cy),
// 9 (cx, bottom); 2 is `control` = (cx + ox, cy - oy) with cx, cy the
// corners' midpoints rounded down.
std::array<POINTFIX, 13> EllipseBeziers(POINTFIX topLeft, POINTFIX bottomRight, POINTFIX control);
// The control point of the ellipse in the box: the quarter-circle Bezier
// factor 0.5523 applied to each half-axis (rounded).
POINTFIX EllipseControl(POINTFIX topLeft, POINTFIX bottomRight);

// The flattened points of one cubic curve from p0, without p0 itself.
void FlattenBezier(POINTFIX p0, POINTFIX p1, POINTFIX p2, POINTFIX p3,
                   std::vector<POINTFIX>& out);

// Draws the pixels of the runs of the cosmetic line A to B (indices along
// the line), styled from lStyleState, with the solid colour and the mix;
// pixels outside pso are skipped. Runs beyond the line's end are ignored.
BOOL StrokeLineRuns(SURFOBJ* pso, POINTFIX a, POINTFIX b, std::span<const RUN> runs,
                    LONG lStyleState, const LINEATTRS& la, ULONG color, MIX mix);

// A path as the window system builds it (PATHOBJ).
class Path {
 public:
  Path();
  Path(Path&&) noexcept = default;
  Path& operator=(Path&&) noexcept = default;
  ~Path();
  explicit operator bool() const { return r_ != nullptr; }
  PATHOBJ* get() const;

  // Starts a new figure (sub-path); resetStyle gives its first section PD_RESETSTYLE.
  void MoveTo(POINTFIX p, bool resetStyle = false);
  void LineTo(POINTFIX p);
  void PolylineTo(std::span<const POINTFIX> pts);
  void BezierTo(POINTFIX c1, POINTFIX c2, POINTFIX end);
  void CloseFigure();  // the figure ends with a line back to its first point
  // A closed figure of four curves in the box (PO_ELLIPSE while every curve
  // of the path belongs to an ellipse).
  void AddEllipse(const RECTFX& box);
  void AddEllipseBeziers(const std::array<POINTFIX, 13>& pts);

  static Path Polyline(std::span<const POINTFIX> pts, bool closed = false);
  static Path Ellipse(const RECTFX& box);

 private:
  std::unique_ptr<detail::PathRecord, detail::PathDeleter> r_;
};

// Cosmetic line attributes: the flags, the style array (borrowed: it must
// outlive the result; empty for none) and the style state.
inline LINEATTRS LineAttrs(FLONG fl, std::span<FLOAT_LONG> style, FLOAT_LONG state) {
  LINEATTRS la{};
  la.fl = fl;
  la.cstyle = static_cast<ULONG>(style.size());
  la.pstyle = style.empty() ? nullptr : style.data();
  la.elStyleState = state;
  return la;
}

// Points in pixels (x16).
constexpr POINTFIX Fix(LONG x, LONG y) { return POINTFIX{x * 16, y * 16}; }

}  // namespace vx::eng
