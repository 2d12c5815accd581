// Paths and cosmetic lines: hand-checked pixels, styles, mixes, formats,
// clips, and clipped-line runs that agree with the stroking.
#include <engine/engine.h>
#include <engine/path.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace vx::eng {
namespace {

using Pixels = std::set<std::pair<LONG, LONG>>;

// Pixel coordinates to 28.4 fixed point, 16 steps a pixel: F(1.5, 2) is (24, 32). The cast
// truncates, so only multiples of 1/16 convert exactly.
POINTFIX F(double x, double y) {
  return POINTFIX{static_cast<FIX>(x * 16), static_cast<FIX>(y * 16)};
}

// Lit means not 0, so a test has to stroke a nonzero colour over a zeroed bitmap. The set drops
// drawing order and repeats; a pixel drawn twice looks the same as one drawn once.
Pixels Lit(const Bitmap& b) {
  Pixels out;
  for (LONG y = 0; y < b.height(); ++y)
    for (LONG x = 0; x < b.width(); ++x)
      if (b.get(x, y) != 0) out.insert({x, y});
  return out;
}

// la is taken by value, so the engine gets the address of a copy and the caller's attributes stay
// as they were. The null brush origin is enough because the brush is solid.
BOOL Stroke(Bitmap& b, Path& p, CLIPOBJ* pco, LINEATTRS la, ULONG color = 1,
            MIX mix = R2_COPYPEN) {
  Brush br = Brush::Solid(color);
  return EngStrokePath(b.so(), p.get(), pco, nullptr, br.get(), nullptr, &la, mix);
}

struct LineCase {
  const char* name;
  std::vector<POINTFIX> pts;
  bool closed;
  Pixels want;
};

// A line lights its start pixel but not its end pixel: (1,1) to (5,1) gives x 1 to 4. Halves on
// the minor axis round up in both directions, so (0,0) to (4,1) and its reverse both light (2,1),
// where y is 0.5. With sub-pixel ends only the pixel centres from the start up to, but not
// including, the end count: 1.5 to 4.5 gives 2, 3, 4, and 1.25 to 1.75 holds none. In the closed
// triangle each corner is lit by the side that starts there.
TEST(Stroke, HandCheckedLines) {
  const std::vector<LineCase> cases = {
      {"horizontal", {F(1, 1), F(5, 1)}, false, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {"horizontal leftwards", {F(5, 1), F(1, 1)}, false, {{5, 1}, {4, 1}, {3, 1}, {2, 1}}},
      {"vertical", {F(2, 1), F(2, 4)}, false, {{2, 1}, {2, 2}, {2, 3}}},
      {"vertical upwards", {F(2, 4), F(2, 1)}, false, {{2, 4}, {2, 3}, {2, 2}}},
      {"diagonal", {F(0, 0), F(3, 3)}, false, {{0, 0}, {1, 1}, {2, 2}}},
      {"anti-diagonal", {F(3, 0), F(0, 3)}, false, {{3, 0}, {2, 1}, {1, 2}}},
      {"shallow, halves round up", {F(0, 0), F(4, 1)}, false, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"shallow reversed", {F(4, 1), F(0, 0)}, false, {{4, 1}, {3, 1}, {2, 1}, {1, 0}}},
      {"steep", {F(0, 0), F(1, 4)}, false, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
      {"steep reversed", {F(1, 4), F(0, 0)}, false, {{1, 4}, {1, 3}, {1, 2}, {0, 1}}},
      {"sub-pixel ends", {F(1.5, 2), F(4.5, 2)}, false, {{2, 2}, {3, 2}, {4, 2}}},
      {"sub-pixel minor", {F(0, 0.5), F(4, 0.5)}, false, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {"one pixel", {F(3, 3), F(4, 3)}, false, {{3, 3}}},
      {"zero length", {F(3, 3), F(3, 3)}, false, {}},
      {"between pixel centres", {F(1.25, 1), F(1.75, 1)}, false, {}},
      {"closed triangle",
       {F(1, 1), F(4, 1), F(1, 4)},
       true,
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {3, 2}, {2, 3}, {1, 4}, {1, 3}, {1, 2}}},
      {"ends off the surface", {F(-3, 2), F(3, 2)}, false, {{0, 2}, {1, 2}, {2, 2}}},
  };
  for (const LineCase& c : cases) {
    Bitmap b = Bitmap::Create(8, 8, BMF_8BPP);
    Path p = Path::Polyline(c.pts, c.closed);
    // Lines that light nothing, such as the zero length one, still have to report success.
    EXPECT_TRUE(Stroke(b, p, nullptr, LINEATTRS{})) << c.name;
    EXPECT_EQ(Lit(b), c.want) << c.name;
  }
}

TEST(Stroke, ClipKinds) {
  const POINTFIX pts[] = {F(0, 1), F(7, 1)};
  Path p = Path::Polyline(pts);
  Bitmap b = Bitmap::Create(8, 8, BMF_8BPP);
  Clip rect = Clip::Rect({2, 0, 4, 8});
  Stroke(b, p, rect.get(), LINEATTRS{});
  // The right edge of a clip is exclusive: 2 to 4 lets x 2 and 3 through.
  EXPECT_EQ(Lit(b), (Pixels{{2, 1}, {3, 1}}));

  Bitmap c = Bitmap::Create(8, 8, BMF_8BPP);
  const RECTL rs[] = {{0, 0, 2, 8}, {5, 1, 6, 2}};
  Clip region = Clip::Region(rs);
  Stroke(c, p, region.get(), LINEATTRS{});
  EXPECT_EQ(Lit(c), (Pixels{{0, 1}, {1, 1}, {5, 1}}));
}

// state goes into the line attributes as the starting style position, whole style units in the
// high word and single pixels in the low word.
struct StyleCase {
  const char* name;
  FLONG fl;
  std::vector<FLOAT_LONG> style;
  FLOAT_LONG state;
  std::vector<POINTFIX> pts;
  std::set<LONG> wantX;  // lit pixels of row 0
};

// An array entry of 1 lasts three pixels, while LA_ALTERNATE switches at each pixel. With style
// {1, 1} a state of 2 starts two pixels into the first dash: x 0 is its last pixel, 1 to 3 are the
// gap and 4 to 6 the next dash. An odd array swaps dash and gap on each repeat, so {1} draws the
// same as {1, 1}.
TEST(Stroke, Styles) {
  const std::vector<StyleCase> cases = {
      {"alternate", LA_ALTERNATE, {}, 0, {F(0, 0), F(6, 0)}, {0, 2, 4}},
      {"alternate, start gap", LA_ALTERNATE | LA_STARTGAP, {}, 0, {F(0, 0), F(6, 0)}, {1, 3, 5}},
      {"array 1,1 (3 pixels a unit)", 0, {1, 1}, 0, {F(0, 0), F(12, 0)}, {0, 1, 2, 6, 7, 8}},
      {"array, start gap", LA_STARTGAP, {1, 1}, 0, {F(0, 0), F(9, 0)}, {3, 4, 5}},
      {"style state one unit in", 0, {1, 1}, 1 << 16, {F(0, 0), F(9, 0)}, {3, 4, 5}},
      {"style state low word", 0, {1, 1}, 2, {F(0, 0), F(9, 0)}, {0, 4, 5, 6}},
      {"carried across segments", 0, {1, 1}, 0, {F(0, 0), F(2, 0), F(9, 0)}, {0, 1, 2, 6, 7, 8}},
      {"odd count repeats inverted", 0, {1}, 0, {F(0, 0), F(12, 0)}, {0, 1, 2, 6, 7, 8}},
      {"uneven dashes", 0, {2, 1}, 0, {F(0, 0), F(12, 0)}, {0, 1, 2, 3, 4, 5, 9, 10, 11}},
  };
  for (const StyleCase& c : cases) {
    Bitmap b = Bitmap::Create(16, 2, BMF_8BPP);
    Path p = Path::Polyline(c.pts);
    // The attributes refer to the style array through a pointer, so this copy has to live until
    // the stroke is done.
    std::vector<FLOAT_LONG> style = c.style;
    LINEATTRS la = vx::eng::LineAttrs(c.fl, style, c.state);
    EXPECT_TRUE(Stroke(b, p, nullptr, la)) << c.name;
    std::set<LONG> got;
    for (const auto& [x, y] : Lit(b)) got.insert(x);
    EXPECT_EQ(got, c.wantX) << c.name;
  }
}

TEST(Stroke, ResetStyleStartsAgainAtEachMarkedFigure) {
  Path p;
  p.MoveTo(F(0, 0));
  p.LineTo(F(4, 0));
  // The second argument marks the figure for a style restart. Were the count to run on from 4, x 0
  // and 1 of row 1 would fall in the gap and x 2 and 3 would be lit.
  p.MoveTo(F(0, 1), true);
  p.LineTo(F(4, 1));
  FLOAT_LONG style[] = {1, 1};
  LINEATTRS la{};
  la.cstyle = 2;
  la.pstyle = style;
  Bitmap b = Bitmap::Create(8, 2, BMF_8BPP);
  Stroke(b, p, nullptr, la);
  // Row 0: positions 0-3 (3 is a gap); row 1 starts again at 0.
  EXPECT_EQ(Lit(b), (Pixels{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
}

// 0x35 and 0x5C together hold all four pairs of pen and surface bit, so each of the 16 mixes gives
// a different byte and no two can be confused. The line from x 1 to 2 lights just x 1, the same
// pixel the clip leaves to EngPaint; comparing whole bitmaps also checks the neighbours.
TEST(Stroke, EveryMixMatchesThePaintOfTheSamePixel) {
  for (ULONG rop2 = R2_BLACK; rop2 <= R2_WHITE; ++rop2) {
    Bitmap a = Bitmap::Create(4, 1, BMF_8BPP), b = Bitmap::Create(4, 1, BMF_8BPP);
    a.fill(0x35);
    b.fill(0x35);
    const POINTFIX pts[] = {F(1, 0), F(2, 0)};
    Path p = Path::Polyline(pts);
    ASSERT_TRUE(Stroke(a, p, nullptr, LINEATTRS{}, 0x5C, rop2));
    Brush br = Brush::Solid(0x5C);
    Clip clip = Clip::Rect({1, 0, 2, 1});
    POINTL org{0, 0};
    ASSERT_TRUE(EngPaint(b.so(), clip.get(), br.get(), &org, rop2 | (rop2 << 8)));
    EXPECT_EQ(a.pixels(), b.pixels()) << "rop2 " << rop2;
  }
}

TEST(Stroke, EveryFormat) {
  const struct {
    ULONG format;
    ULONG color;
  } formats[] = {{BMF_1BPP, 1},        {BMF_4BPP, 0xA},         {BMF_8BPP, 0xC3},
                 {BMF_16BPP, 0x7ABC},  {BMF_24BPP, 0x123456},   {BMF_32BPP, 0x89ABCDEF}};
  for (const auto& f : formats) {
    Bitmap b = Bitmap::Create(9, 5, f.format);
    const POINTFIX pts[] = {F(0, 0), F(8, 4)};
    Path p = Path::Polyline(pts);
    ASSERT_TRUE(Stroke(b, p, nullptr, LINEATTRS{}, f.color)) << f.format;
    for (LONG y = 0; y < 5; ++y)
      for (LONG x = 0; x < 9; ++x) {
        // The line runs to x 8, which is left out as its end pixel. At x 1 the formula gives 5 / 4
        // = 1, the 0.5 rounded up; at x 2 it gives 7 / 4 = 1.
        const bool on = x < 8 && y == (2 * x + 3) / 4;  // y = x / 2 rounded, halves up
        EXPECT_EQ(b.get(x, y), on ? f.color : 0u) << f.format << " at " << x << "," << y;
      }
    // XOR twice leaves the surface as it was.
    ASSERT_TRUE(Stroke(b, p, nullptr, LINEATTRS{}, f.color, R2_XORPEN));
    // The first stroke copied the colour onto 0, so one XOR with the same colour clears it. A
    // pixel missed or visited twice by the second stroke would stay lit.
    for (ULONG v : b.pixels()) EXPECT_EQ(v, 0u) << f.format;
  }
}

// The refusals share one bitmap, so the final check shows that none of them drew anything before
// failing. A zero style entry is refused even when it follows a valid one.
TEST(Stroke, RefusesWhatItCannotDraw) {
  Bitmap b = Bitmap::Create(4, 4, BMF_8BPP);
  const POINTFIX pts[] = {F(0, 0), F(3, 0)};
  Path p = Path::Polyline(pts);
  LINEATTRS geometric{};
  geometric.fl = LA_GEOMETRIC;
  EXPECT_FALSE(Stroke(b, p, nullptr, geometric));
  FLOAT_LONG bad[] = {1, 0};
  LINEATTRS zero{};
  zero.cstyle = 2;
  zero.pstyle = bad;
  EXPECT_FALSE(Stroke(b, p, nullptr, zero));
  Brush pattern = Brush::Hatch(HS_CROSS, 1, 0);
  LINEATTRS la{};
  EXPECT_FALSE(EngStrokePath(b.so(), p.get(), nullptr, nullptr, pattern.get(), nullptr, &la,
                             R2_COPYPEN));
  EXPECT_FALSE(Stroke(b, p, nullptr, la, 1, 0));  // no ROP2
  EXPECT_EQ(Lit(b), Pixels{});
}

TEST(Path, SectionsEnumerateTheSameEveryTime) {
  std::vector<POINTFIX> pts;
  for (LONG i = 0; i < 100; ++i) pts.push_back(F(i, i % 7));
  Path p = Path::Polyline(pts, true);
  auto walk = [&] {
    std::vector<std::pair<FLONG, std::vector<POINTFIX>>> out;
    PATHOBJ_vEnumStart(p.get());
    PATHDATA pd{};
    BOOL more = TRUE;
    while (more) {
      // The return value tells whether more sections follow, so the last one arrives together with
      // FALSE and must be stored before the loop ends. The points are copied because pd is
      // refilled by the next call.
      more = PATHOBJ_bEnum(p.get(), &pd);
      out.push_back({pd.flags, std::vector<POINTFIX>(pd.pptfx, pd.pptfx + pd.count)});
    }
    return out;
  };
  const auto first = walk();
  EXPECT_EQ(first, walk());
  // At least three sections are needed for a middle one to exist, which must carry neither the
  // begin nor the end flags.
  ASSERT_GT(first.size(), 2u);
  size_t total = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    const FLONG fl = first[i].first;
    EXPECT_EQ((fl & PD_BEGINSUBPATH) != 0, i == 0);
    EXPECT_EQ((fl & (PD_ENDSUBPATH | PD_CLOSEFIGURE)) != 0, i + 1 == first.size());
    total += first[i].second.size();
  }
  // Closing the figure adds a line but no point: the start is not repeated at the end.
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(p.get()->cCurves, 100u);  // 99 lines and the closing one
  EXPECT_EQ(p.get()->fl, 0u);

  RECTFX bounds{};
  PATHOBJ_vGetBounds(p.get(), &bounds);
  EXPECT_EQ(bounds.xLeft, 0);
  EXPECT_EQ(bounds.xRight, 99 * 16);
  EXPECT_EQ(bounds.yTop, 0);
  // i % 7 peaks at 6, and the bounds stop exactly at the outermost points, not one step beyond
  // them.
  EXPECT_EQ(bounds.yBottom, 6 * 16);
}

TEST(Path, EllipseRebuildsFromItsThreePoints) {
  const RECTFX boxes[] = {{0, 0, 160, 96}, {17, 3, 250, 91}, {-40, -40, 41, 40}, {5, 5, 6, 6}};
  for (const RECTFX& box : boxes) {
    Path p = Path::Ellipse(box);
    EXPECT_EQ(p.get()->fl, PO_BEZIERS | PO_ELLIPSE);
    PATHOBJ_vEnumStart(p.get());
    PATHDATA pd{};
    // FALSE on the first call means the whole ellipse came in one section: a start point and four
    // curves of three points each.
    EXPECT_FALSE(PATHOBJ_bEnum(p.get(), &pd));
    ASSERT_EQ(pd.count, 13u);
    EXPECT_EQ(pd.flags, PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE | PD_BEZIERS);
    const POINTFIX* q = pd.pptfx;
    // Six coordinates fix all 13 points: the left and top edges, the right and bottom edges, and
    // the control point position q[2].x, q[1].y. The odd, negative and one-step boxes show that
    // rounding does not break the match.
    const auto rebuilt = EllipseBeziers({q[5].x, q[3].y}, {q[0].x, q[8].y}, {q[2].x, q[1].y});
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(rebuilt[i], q[i]) << i;
    EXPECT_EQ(q[5].x, box.xLeft);
    EXPECT_EQ(q[3].y, box.yTop);
    EXPECT_EQ(q[0].x, box.xRight);
    EXPECT_EQ(q[8].y, box.yBottom);
  }
  Path mixed = Path::Ellipse({0, 0, 64, 64});
  mixed.MoveTo(F(0, 0));
  mixed.BezierTo(F(1, 3), F(2, 3), F(3, 0));
  EXPECT_EQ(mixed.get()->fl, PO_BEZIERS);  // not every curve is an ellipse's
}

TEST(Path, BezierFlatteningEndsOnTheCurve) {
  std::vector<POINTFIX> flat;
  FlattenBezier(F(0, 0), F(10, 20), F(30, 20), F(40, 0), flat);
  ASSERT_GT(flat.size(), 4u);
  EXPECT_EQ(flat.back(), F(40, 0));
  // Only the ends of the pieces are stored, not the start point, so a straight curve gives a
  // single entry. The vector is emptied first so that the count is this curve's alone.
  flat.clear();
  FlattenBezier(F(0, 0), F(1, 0), F(2, 0), F(3, 0), flat);  // straight: one piece
  EXPECT_EQ(flat.size(), 1u);
}

// Drawing the enumerated runs of every clipped line gives exactly the pixels
// of stroking the path with that clip.
TEST(Path, ClipLineRunsAgreeWithStroking) {
  std::mt19937 rng(7);
  // Coordinates reach from -2.5 to 40 pixels, so some lines can leave the surface at the left and
  // top.
  std::uniform_int_distribution<FIX> coord(-40, 40 * 16);
  const RECTL rs[] = {{2, 2, 10, 30}, {14, 2, 38, 9}, {14, 20, 20, 21}, {0, 33, 40, 40}};
  Clip clip = Clip::Region(rs);
  FLOAT_LONG style[] = {2, 1, 1};
  for (int round = 0; round < 40; ++round) {
    std::vector<POINTFIX> pts;
    for (int i = 0; i < 6; ++i) pts.push_back({coord(rng), coord(rng)});
    Path p = Path::Polyline(pts, round % 2 == 0);
    // Closing alternates every round and the style changes in steps of three, so the 40 rounds
    // cover all six combinations. The dashed rounds start one unit and two pixels into the style.
    LINEATTRS la{};
    if (round % 3 == 1) la.fl = LA_ALTERNATE;
    if (round % 3 == 2) {
      la.cstyle = 3;
      la.pstyle = style;
      la.elStyleState = (1 << 16) | 2;
    }
    Bitmap want = Bitmap::Create(40, 40, BMF_8BPP), got = Bitmap::Create(40, 40, BMF_8BPP);
    // Under XOR a pixel drawn twice goes out again, so the comparison also catches runs that
    // overlap or repeat.
    ASSERT_TRUE(Stroke(want, p, clip.get(), la, 1, R2_XORPEN));
    PATHOBJ_vEnumStartClipLines(p.get(), clip.get(), got.so(), &la);
    // A CLIPLINE is followed by a varying number of runs, so it lives in a byte buffer, which
    // needs the alignment of the type it is cast to.
    alignas(CLIPLINE) BYTE buf[CLIPLINE_BUFFER];
    auto* cl = reinterpret_cast<CLIPLINE*>(buf);
    BOOL more = TRUE;
    while (more) {
      more = PATHOBJ_bEnumClipLines(p.get(), sizeof(buf), cl);
      ASSERT_LE(cl->c, CLIPLINE_RUNS);
      // Each buffer brings the style state for its line, so its runs can be drawn without
      // replaying the lines before it. Colour and mix must equal those of the reference stroke.
      ASSERT_TRUE(StrokeLineRuns(got.so(), cl->ptfxA, cl->ptfxB,
                                 std::span<const RUN>(cl->arun, cl->c), cl->lStyleState, la, 1,
                                 R2_XORPEN));
    }
    EXPECT_EQ(got.pixels(), want.pixels()) << "round " << round;
  }
}

TEST(Path, LongClippedLinesContinueInFurtherBuffers) {
  std::vector<RECTL> comb;
  // One-pixel teeth at the even x positions cut the line into 50 separate runs, more than one
  // buffer holds.
  for (LONG x = 0; x < 100; x += 2) comb.push_back({x, 0, x + 1, 4});
  Clip clip = Clip::Region(comb);
  const POINTFIX pts[] = {F(0, 1), F(100, 1)};
  Path p = Path::Polyline(pts);
  Bitmap b = Bitmap::Create(100, 4, BMF_8BPP);
  LINEATTRS la{};
  PATHOBJ_vEnumStartClipLines(p.get(), clip.get(), b.so(), &la);
  alignas(CLIPLINE) BYTE buf[CLIPLINE_BUFFER];
  auto* cl = reinterpret_cast<CLIPLINE*>(buf);
  std::vector<ULONG> counts;
  BOOL more = TRUE;
  while (more) {
    more = PATHOBJ_bEnumClipLines(p.get(), sizeof(buf), cl);
    counts.push_back(cl->c);
    // A continued buffer still names the start of the whole line, not the point where its own runs
    // begin.
    EXPECT_EQ(cl->ptfxA, F(0, 1));
  }
  EXPECT_EQ(counts, (std::vector<ULONG>{20, 20, 10}));
}

}  // namespace
}  // namespace vx::eng
