// DrvStrokePath end to end: the engine strokes the shadow screen, the driver
// sends line packets, the reference client rebuilds and strokes the paths
// (or draws the clipped runs); every client screen must match the shadow
// screen. Each case runs in both colour modes, with queue and toss on and off.
#include "../replay_util.h"

#include <engine/path.h>
#include <vxinst/instance.h>
#include <vxgen/vxgen.h>
#include <vxlines/stroke.h>
#include <vxreplay/replay.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using eng::Fix;
using vx::test::TestName;

using vx::test::Mode;

struct Stroke {
  FLONG fl = 0;
  std::vector<FLOAT_LONG> style;
  FLOAT_LONG state = 0;
  MIX mix = R2_COPYPEN;
};

class LinesReplay : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ReplayOptions o;
    o.name = TestName();
    o.recordStreams = true;
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    vx::test::SetToss(r_->platform(), GetParam().toss);
    ASSERT_EQ(r_->Connect(PrefsFor(is256(), {640, 480})), 0);
    ASSERT_TRUE(r_->Enable());
  }

  bool is256() const { return GetParam().is256; }
  Replay& r() { return *r_; }
  ULONG Colour(ULONG i) const { return is256() ? (i * 37 + 11) % 256 : i % 16; }

  BOOL Draw(eng::Path& p, ULONG colour, const Stroke& s = {}, const eng::Clip* clip = nullptr) {
    eng::Brush b = eng::Brush::Solid(colour);
    eng::Clip trivial = eng::Clip::Trivial({0, 0, 640, 480});
    std::vector<FLOAT_LONG> style = s.style;
    LINEATTRS la = eng::LineAttrs(s.fl, style, s.state);
    POINTL org{0, 0};
    return r_->device().StrokePath(r_->surface(), p.get(), (clip ? *clip : trivial).get(),
                                   b.get(), &org, &la, s.mix);
  }
  BOOL Line(POINTFIX a, POINTFIX b, ULONG colour, const Stroke& s = {},
            const eng::Clip* clip = nullptr) {
    const POINTFIX pts[] = {a, b};
    eng::Path p = eng::Path::Polyline(pts);
    return Draw(p, colour, s, clip);
  }
  void Background() {
    eng::Brush b = eng::Brush::Solid(Colour(7));
    eng::Clip c = eng::Clip::Rect({0, 0, 640, 480});
    POINTL org{0, 0};
    ASSERT_TRUE(r_->device().Paint(r_->surface(), c.get(), b.get(), &org,
                                   R2_COPYPEN | (R2_COPYPEN << 8)));
  }
  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }
  std::vector<BYTE> Sent(const std::function<void()>& draw) {
    r_->Drain();
    const size_t before = r_->Stream(0).size();
    draw();
    r_->Drain();
    const std::vector<BYTE> all = r_->Stream(0);
    return std::vector<BYTE>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  uint64_t LineBytes() const { return r_->BytesSinceMark(0, 0x80) + r_->BytesSinceMark(0, 0x81); }
  BYTE PenByte(ULONG rop2, ULONG c) const { return static_cast<BYTE>(rop2 | (c << 4)); }
  std::vector<BYTE> Pen(ULONG rop2, ULONG c) const {
    if (is256()) return {static_cast<BYTE>(rop2), static_cast<BYTE>(c)};
    return {PenByte(rop2, c)};
  }

 private:
  std::unique_ptr<Replay> r_;
};

POINTFIX F(double x, double y) {
  return POINTFIX{static_cast<FIX>(x * 16), static_cast<FIX>(y * 16)};
}

TEST_P(LinesReplay, EveryPointFormAndRecordType) {
  Background();
  r().MarkCounts();
  // Whole pixels, fractions, points off the screen to the left and top.
  std::vector<POINTFIX> poly;
  for (LONG i = 0; i < 30; ++i) poly.push_back(Fix(20 + i * 9, 30 + (i * i) % 40));
  eng::Path a = eng::Path::Polyline(poly);
  ASSERT_TRUE(Draw(a, Colour(1)));
  std::vector<POINTFIX> frac;
  for (LONG i = 0; i < 20; ++i) frac.push_back(F(20.5 + i * 13.25, 100.75 + (i % 3) * 7.5));
  eng::Path b = eng::Path::Polyline(frac);
  ASSERT_TRUE(Draw(b, Colour(2)));
  const POINTFIX neg[] = {Fix(-20, 150), Fix(60, 130), F(-3.5, -2.25), Fix(100, 200)};
  eng::Path c = eng::Path::Polyline(neg, true);
  ASSERT_TRUE(Draw(c, Colour(3)));
  // Two-point lines of every type, whole and fractional.
  ASSERT_TRUE(Line(Fix(300, 20), Fix(400, 20), Colour(4)));
  ASSERT_TRUE(Line(Fix(300, 30), Fix(300, 90), Colour(4)));
  ASSERT_TRUE(Line(F(310.5, 30), F(310.5, 90.25), Colour(5)));
  ASSERT_TRUE(Line(Fix(320, 30), Fix(380, 70), Colour(6)));
  ASSERT_TRUE(Line(F(320.25, 80), F(380, 40.5), Colour(6)));
  // Curves, an ellipse, a closed polygon with a curve in it.
  eng::Path d;
  d.MoveTo(Fix(420, 40));
  d.BezierTo(Fix(450, 0), Fix(500, 120), Fix(560, 60));
  d.LineTo(Fix(600, 100));
  d.BezierTo(F(580.5, 140), Fix(500, 150), Fix(430, 120));
  d.CloseFigure();
  ASSERT_TRUE(Draw(d, Colour(8)));
  eng::Path e = eng::Path::Ellipse({Fix(100, 250).x, Fix(100, 250).y, Fix(260, 330).x, F(0, 331.5).y});
  ASSERT_TRUE(Draw(e, Colour(9)));
  eng::Path tiny = eng::Path::Ellipse({Fix(300, 300).x, Fix(300, 300).y, Fix(303, 302).x, Fix(303, 302).y});
  ASSERT_TRUE(Draw(tiny, Colour(10)));
  ExpectMatch();
  EXPECT_GT(r().BytesSinceMark(0, 0x80), 0u);
  EXPECT_EQ(r().BytesSinceMark(0, 0x02), 0u);  // nothing went as a bitmap
}

TEST_P(LinesReplay, EveryStyleCodeOnEveryClipKind) {
  Background();
  const std::vector<Stroke> styles = {
      {},
      {LA_ALTERNATE, {}, 0},
      {LA_ALTERNATE | LA_STARTGAP, {}, 1},
      {0, {2, 2, 2, 2}, 0},
      {0, {1, 1, 1, 1, 1, 1, 1, 1}, (1 << 16) | 2},
      {0, {2, 1, 2, 3}, 5},
      {LA_STARTGAP, {1, 1, 1, 1, 1, 3}, 0},
      {0, {3, 2, 2, 1}, 7 << 16},
      {0, {1, 1}, 0},
      {LA_STARTGAP, {4, 1, 2}, 1},
  };
  const RECTL rs[] = {{0, 0, 200, 480}, {250, 0, 400, 200}, {250, 260, 640, 480}, {420, 0, 640, 120}};
  const eng::Clip region = eng::Clip::Region(rs);
  const eng::Clip rect = eng::Clip::Rect({30, 20, 600, 440});
  r().MarkCounts();
  for (size_t i = 0; i < styles.size(); ++i) {
    const LONG y = 20 + static_cast<LONG>(i) * 14;
    const POINTFIX pts[] = {Fix(5, y), Fix(630, y + 9), Fix(620, y + 150), F(10.5, y + 160.25)};
    eng::Path p = eng::Path::Polyline(pts);
    ASSERT_TRUE(Draw(p, Colour(static_cast<ULONG>(i) + 1), styles[i])) << i;
    eng::Path q = eng::Path::Polyline(pts);
    Stroke xr = styles[i];
    xr.mix = R2_XORPEN;
    ASSERT_TRUE(Draw(q, Colour(static_cast<ULONG>(i) + 3), xr, &rect)) << i;
    eng::Path s = eng::Path::Polyline(pts);
    ASSERT_TRUE(Draw(s, Colour(static_cast<ULONG>(i) + 5), styles[i], &region)) << i;
  }
  ExpectMatch();
  EXPECT_EQ(r().BytesSinceMark(0, 0x02), 0u);
}

TEST_P(LinesReplay, EveryMix) {
  Background();
  for (ULONG rop2 = R2_BLACK; rop2 <= R2_WHITE; ++rop2) {
    const LONG y = static_cast<LONG>(rop2) * 20;
    const POINTFIX pts[] = {Fix(10, y), Fix(300, y + 15), Fix(500, y)};
    eng::Path p = eng::Path::Polyline(pts);
    Stroke s;
    s.mix = rop2;
    ASSERT_TRUE(Draw(p, Colour(rop2 + 2), s)) << rop2;
    ASSERT_TRUE(Line(Fix(520, y), Fix(600, y), Colour(rop2), s)) << rop2;
  }
  ExpectMatch();
}

TEST_P(LinesReplay, PathsWithManySections) {
  Background();
  eng::Path p;
  for (LONG f = 0; f < 6; ++f) {
    p.MoveTo(Fix(10, 10 + f * 70));
    for (LONG i = 1; i < 120; ++i) p.LineTo(Fix(10 + i * 5, 10 + f * 70 + (i * 7) % 50));
    if (f % 2) p.CloseFigure();
  }
  ASSERT_TRUE(Draw(p, Colour(3), Stroke{0, {2, 1}, 0}));
  ExpectMatch();
}

// A horizontal line on a whole pixel row, and a line whose last pixel rounds
// down a row below its end point's row, must be covered by their command's
// area: a fill over the rows a rounded-up area would give must not toss them.
TEST_P(LinesReplay, AreasCoverEveryPixelOfTheLine) {
  Background();
  r().MarkCounts();
  ASSERT_TRUE(Line(Fix(10, 10), Fix(60, 10), Colour(2)));
  r().Drain();
  EXPECT_GT(LineBytes(), 0u);  // the horizontal line was sent, not dropped as empty
  ASSERT_TRUE(Line(Fix(100, 100), Fix(140, 120), Colour(3)));
  ExpectMatch();
  // Queued together: the fill covers [200,400) x [100,200), all but the last pixel's row.
  VXEnterQueueLock(r().instance());
  ASSERT_TRUE(Line(Fix(200, 100), Fix(400, 200), Colour(4)));  // pixel (399,200) lit
  eng::Brush b = eng::Brush::Solid(Colour(9));
  eng::Clip c = eng::Clip::Rect({200, 100, 400, 200});
  POINTL org{0, 0};
  ASSERT_TRUE(r().device().Paint(r().surface(), c.get(), b.get(), &org,
                                 R2_COPYPEN | (R2_COPYPEN << 8)));
  VXLeaveQueueLock(r().instance());
  ExpectMatch();
}

TEST_P(LinesReplay, ComplexClipKeepsEveryLineAfterAnEmptySegment) {
  Background();
  // Segments 2 and 4 lie wholly in the hidden band; segment 3 starts where 2 ended.
  const RECTL rs[] = {{0, 0, 640, 100}, {0, 200, 640, 480}};
  const eng::Clip region = eng::Clip::Region(rs);
  const POINTFIX pts[] = {Fix(10, 20),  Fix(300, 120), Fix(320, 150), Fix(600, 300),
                          Fix(600, 140), Fix(20, 160),  Fix(30, 400)};
  eng::Path p = eng::Path::Polyline(pts);
  r().MarkCounts();
  ASSERT_TRUE(Draw(p, Colour(5), {}, &region));
  // The same again: its first point is the last one sent.
  eng::Path q = eng::Path::Polyline(std::vector<POINTFIX>{Fix(30, 400), Fix(300, 50)});
  ASSERT_TRUE(Draw(q, Colour(6), {}, &region));
  // A path that ends in the hidden band still ends its packet.
  eng::Path t = eng::Path::Polyline(std::vector<POINTFIX>{Fix(10, 20), Fix(300, 50), Fix(310, 150)});
  ASSERT_TRUE(Draw(t, Colour(7), {}, &region));
  // A path all of whose segments are hidden sends nothing.
  r().Drain();
  const uint64_t before = LineBytes();
  eng::Path hidden = eng::Path::Polyline(std::vector<POINTFIX>{Fix(10, 120), Fix(600, 180)});
  ASSERT_TRUE(Draw(hidden, Colour(6), {}, &region));
  r().Drain();
  EXPECT_EQ(LineBytes(), before);
  ExpectMatch();
}

TEST_P(LinesReplay, OnePointSubPathAtTheLastPoint) {
  Background();
  eng::Path p;
  p.MoveTo(Fix(10, 10));
  p.LineTo(Fix(100, 40));
  p.MoveTo(Fix(100, 40));  // a sub-path of one point where the last record ended
  p.MoveTo(Fix(100, 60));
  p.LineTo(Fix(200, 60));
  ASSERT_TRUE(Draw(p, Colour(4)));
  ExpectMatch();
  EXPECT_FALSE(r().decoder(0).error().has_value());
}

TEST_P(LinesReplay, XorRubberBandDrawnTwiceLeavesNothing) {
  Background();
  ASSERT_TRUE(Line(Fix(0, 200), Fix(640, 210), Colour(3)));
  r().Drain();
  auto band = [&](LONG x0, LONG y0, LONG x1, LONG y1) {
    const POINTFIX pts[] = {Fix(x0, y0), Fix(x1, y0), Fix(x1, y1), Fix(x0, y1)};
    eng::Path p = eng::Path::Polyline(pts, true);
    Stroke s{LA_ALTERNATE, {}, 0, R2_NOT};
    return Draw(p, Colour(15), s);
  };
  for (LONG i = 0; i < 12; ++i) {
    ASSERT_TRUE(band(50, 50, 120 + i * 30, 90 + i * 20));
    ExpectMatch();
    ASSERT_TRUE(band(50, 50, 120 + i * 30, 90 + i * 20));
  }
  ExpectMatch();
}

TEST_P(LinesReplay, CoordinatesAtAndBeyondTheLimit) {
  Background();
  r().MarkCounts();
  ASSERT_TRUE(Line(POINTFIX{32767, 100 * 16}, Fix(100, 110), Colour(2)));
  ASSERT_TRUE(Line(POINTFIX{-32768, 120 * 16}, Fix(100, 130), Colour(2)));
  r().Drain();
  EXPECT_EQ(r().BytesSinceMark(0, 0x02), 0u);
  r().MarkCounts();
  ASSERT_TRUE(Line(Fix(2048, 200), Fix(100, 210), Colour(3)));  // 2048 pixels: out of range
  const RECTL rs[] = {{0, 0, 300, 300}, {400, 0, 640, 480}};
  const eng::Clip region = eng::Clip::Region(rs);
  ASSERT_TRUE(Line(Fix(-2049, 250), Fix(620, 260), Colour(4), {}, &region));
  r().Drain();
  EXPECT_EQ(LineBytes(), 0u);
  EXPECT_GT(r().BytesSinceMark(0, 0x02), 0u);  // sent as bitmaps of their bounds
  ExpectMatch();
}

TEST_P(LinesReplay, CurvesUnderAComplexClipAreRefused) {
  Background();
  r().Drain();
  r().MarkCounts();
  const RECTL rs[] = {{0, 0, 100, 100}, {200, 0, 300, 100}};
  const eng::Clip region = eng::Clip::Region(rs);
  eng::Path p;
  p.MoveTo(Fix(10, 10));
  p.BezierTo(Fix(50, 90), Fix(150, 90), Fix(250, 10));
  EXPECT_FALSE(Draw(p, Colour(2), {}, &region));
  ExpectMatch();
  EXPECT_EQ(r().TotalBytesSinceMark(0), 0u);
}

TEST_P(LinesReplay, ReaderInsidePendingShadowCommandQueuesNothing) {
  if (!GetParam().toss) GTEST_SKIP() << "without queue and toss nothing stays pending";
  Background();
  r().Drain();
  r().MarkCounts();
  VXINSTANCE* pvx = r().instance();
  const RECTL area{100, 100, 300, 250};
  VXEnterQueueLock(pvx);
  ASSERT_TRUE(SubmitBitBltTrick(pvx, &area));
  Stroke x;
  x.mix = R2_XORPEN;
  ASSERT_TRUE(Line(Fix(110, 110), Fix(290, 240), Colour(3), x));
  ASSERT_TRUE(Line(Fix(110, 240), Fix(290, 110), Colour(4)));  // copy pen: queued
  VXLeaveQueueLock(pvx);
  r().Drain();
  EXPECT_GT(r().BytesSinceMark(0, 0x02), 0u);
  ExpectMatch();
}

// A command that fails after its generator changed the stroke memory leaves
// the memory as the client has it.
TEST_P(LinesReplay, FailedCommandRestoresTheStrokeMemory) {
  Background();
  ASSERT_TRUE(Line(Fix(10, 10), Fix(200, 12), Colour(2)));
  r().Drain();
  VXINSTANCE* pvx = r().instance();
  const STROKESTATE before = pvx->pLines->StrokeState;
  VXCmdBegin(pvx);
  pvx->pLines->StrokeState.ulLastRop2 = R2_XORPEN;
  pvx->pLines->StrokeState.cbLastPoint = 0;
  VXCmdAbort(pvx);
  EXPECT_EQ(pvx->pLines->StrokeState.ulLastRop2, before.ulLastRop2);
  EXPECT_EQ(pvx->pLines->StrokeState.cbLastPoint, before.cbLastPoint);
  // The next line still goes as a straight line with the remembered pen.
  r().MarkCounts();
  ASSERT_TRUE(Line(Fix(10, 30), Fix(200, 30), Colour(2)));
  r().Drain();
  EXPECT_GT(r().BytesSinceMark(0, 0x81), 0u);
  ExpectMatch();
}

TEST_P(LinesReplay, ReconnectionInTheMiddle) {
  Background();
  ASSERT_TRUE(Line(Fix(10, 10), Fix(200, 10), Colour(2)));
  ASSERT_TRUE(Line(Fix(200, 10), Fix(200, 100), Colour(2)));
  ExpectMatch();
  ASSERT_TRUE(r().Disconnect(0));
  const int c = r().Connect(PrefsFor(is256(), {640, 480}));
  ASSERT_EQ(c, 1);
  ExpectMatch();
  // Neither the pen nor the last point survives the connection.
  r().MarkCounts();
  ASSERT_TRUE(Line(Fix(200, 100), Fix(10, 100), Colour(2)));
  r().Drain();
  EXPECT_EQ(r().BytesSinceMark(c, 0x81), 0u);
  EXPECT_GT(r().BytesSinceMark(c, 0x80), 0u);
  ExpectMatch();
}

// Byte-exact packets.
TEST_P(LinesReplay, StraightLineAndLinePacketBytes) {
  Background();
  const ULONG col = Colour(4);
  ASSERT_TRUE(Line(Fix(300, 300), Fix(310, 305), col));  // sets the pen
  // Pen unchanged, start not the last point: 0x81, UNSIGN start with type 1, x = 100 << 3.
  EXPECT_EQ(Sent([&] { ASSERT_TRUE(Line(Fix(10, 20), Fix(100, 20), col)); }),
            (std::vector<BYTE>{0x81, 0x52, 0x00, 0x05, 0x20, 0x03}));
  // From the last point: fSame, one 16-bit value (y = 50 pixels, type 2).
  EXPECT_EQ(Sent([&] { ASSERT_TRUE(Line(Fix(100, 20), Fix(100, 50), col)); }),
            (std::vector<BYTE>{0x81, 0x95, 0x01}));
  // A changed pen: the line packet with the pen, one sub-path of type 1.
  std::vector<BYTE> want{0x80, 0x80};
  for (BYTE b : Pen(R2_COPYPEN, Colour(5))) want.push_back(b);
  for (BYTE b : {0x31, 0x56, 0x00, 0x05, 0x40, 0x06}) want.push_back(b);
  EXPECT_EQ(Sent([&] { ASSERT_TRUE(Line(Fix(10, 20), Fix(100, 20), Colour(5))); }), want);
  // A polyline whose second figure starts at the last point: fSame, no first point.
  eng::Path p;
  p.MoveTo(Fix(1, 2));
  p.LineTo(Fix(3, 2));
  p.LineTo(Fix(3, 4));
  p.MoveTo(Fix(3, 4));
  p.LineTo(F(5.5, 6));
  const std::vector<BYTE> got = Sent([&] { ASSERT_TRUE(Draw(p, Colour(5))); });
  // 0x80, pen unchanged (0xC0); record 1: type 0, new start, points (1,2) (3,2) (3,4);
  // record 2: last, same, new start, type 3, only (5.5, 6) in FIX form.
  EXPECT_EQ(got, (std::vector<BYTE>{0x80, 0xC0, 0x10, 0x0A, 0x80, 0x00, 0x1A, 0x80, 0x00,
                                    0x1E, 0x00, 0x01, 0x73, 0xC4, 0x02, 0x80, 0x01}));
}

// A closed two-point figure also draws its way back, so both end points:
// the straight-line packet, which ends before its end point, cannot carry it.
TEST_P(LinesReplay, ClosedTwoPointFigureIsNoStraightLine) {
  Background();
  const ULONG col = Colour(4);
  ASSERT_TRUE(Line(Fix(300, 300), Fix(310, 305), col));  // sets the pen
  struct Case {
    POINTFIX a, b;
  };
  for (const Case& k : {Case{Fix(20, 40), Fix(200, 90)}, Case{Fix(20, 100), Fix(120, 100)},
                        Case{Fix(30, 120), Fix(30, 220)}}) {
    eng::Path p;
    p.MoveTo(k.a);
    p.LineTo(k.b);
    p.CloseFigure();
    const std::vector<BYTE> got = Sent([&] { ASSERT_TRUE(Draw(p, col)); });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], 0x80) << k.b.x / 16 << "," << k.b.y / 16;
    ExpectMatch();
  }
}

TEST_P(LinesReplay, StyleAndClipHeaderBytes) {
  Background();
  const ULONG col = Colour(6);
  ASSERT_TRUE(Line(Fix(300, 300), Fix(310, 305), col));  // sets the pen
  auto header = [&](const Stroke& s, const eng::Clip* clip) {
    const std::vector<BYTE> got = Sent([&] { ASSERT_TRUE(Line(Fix(10, 30), Fix(90, 33), col, s, clip)); });
    return got;
  };
  // (1 x 8): code 3, no mask, StyleState 2 + 1 x 3.
  std::vector<BYTE> a = header({0, {1, 1, 1, 1, 1, 1, 1, 1}, (1 << 16) | 2}, nullptr);
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[1], 0x80 | 0x40 | (3 << 2));
  EXPECT_EQ(a[2], 5);
  // (3, 2, 2, 1): code 6, mask 0x98, with the start gap.
  std::vector<BYTE> b = header({LA_STARTGAP, {3, 2, 2, 1}, 0}, nullptr);
  EXPECT_EQ(b[1], 0x80 | 0x40 | 0x20 | (6 << 2));
  EXPECT_EQ(b[2], 0x98);
  EXPECT_EQ(b[3], 0);
  // (1, 1) adds up to 2: a general array.
  std::vector<BYTE> c = header({0, {1, 1}, 0}, nullptr);
  EXPECT_EQ(c[1], 0x80 | 0x40 | (7 << 2));
  EXPECT_EQ((std::vector<BYTE>(c.begin() + 2, c.begin() + 8)),
            (std::vector<BYTE>{0x00, 0x02, 0x01, 0x00, 0x01, 0x00}));
  // A 100 x 20 rectangle clip: bounds with size code 7 (W 99, H 19).
  const eng::Clip rect = eng::Clip::Rect({5, 25, 105, 45});
  std::vector<BYTE> d = header({}, &rect);
  const ULONG pos = 7 | 5 << 3 | 25 << 14;
  EXPECT_EQ(d[1], 0x80 | 0x40 | 1);
  EXPECT_EQ((std::vector<BYTE>(d.begin() + 2, d.begin() + 7)),
            (std::vector<BYTE>{static_cast<BYTE>(pos), static_cast<BYTE>(pos >> 8),
                               static_cast<BYTE>(pos >> 16), 99, 19}));
  // A complex clip cutting the line into two runs: one record, two run records.
  const RECTL rs[] = {{0, 0, 30, 480}, {50, 0, 640, 480}};
  const eng::Clip region = eng::Clip::Region(rs);
  std::vector<BYTE> e = header({}, &region);
  // 0x80, flags, record byte (last, type 3), A (10,30) UNSIGN, B (90,33) UNSIGN, two runs.
  ASSERT_EQ(e.size(), 3u + 3 + 3 + 8);
  EXPECT_EQ(e[1], 0x80 | 0x40 | 2);
  EXPECT_EQ(e[2], 0x61);
  const ULONG run1 = 0 << 2 | 19u << 17, run2 = 1 | 40u << 2 | 79u << 17;
  EXPECT_EQ((std::vector<BYTE>(e.begin() + 9, e.end())),
            (std::vector<BYTE>{static_cast<BYTE>(run1), static_cast<BYTE>(run1 >> 8),
                               static_cast<BYTE>(run1 >> 16), static_cast<BYTE>(run1 >> 24),
                               static_cast<BYTE>(run2), static_cast<BYTE>(run2 >> 8),
                               static_cast<BYTE>(run2 >> 16), static_cast<BYTE>(run2 >> 24)}));
  ExpectMatch();
}

// Styles the packet cannot carry exactly reach the client as bitmaps: more
// elements than cData holds, a style state beyond the StyleState byte, a
// restart of the style on a later figure.
TEST_P(LinesReplay, StylesThePacketCannotCarryGoAsBitmaps) {
  Background();
  r().Drain();
  // A restart on the first figure is the header's state.
  eng::Path first;
  first.MoveTo(Fix(10, 20), true);
  first.LineTo(Fix(300, 30));
  r().MarkCounts();
  ASSERT_TRUE(Draw(first, Colour(2), Stroke{0, {2, 1}, (1 << 16) | 1}));
  r().Drain();
  EXPECT_GT(r().BytesSinceMark(0, 0x80), 0u);
  EXPECT_EQ(r().BytesSinceMark(0, 0x02), 0u);

  Stroke many;
  many.style.assign(300, 1);
  Stroke far{0, {200, 100}, 90 << 16};  // 270 style positions in
  eng::Path again;
  again.MoveTo(Fix(10, 100));
  again.LineTo(Fix(300, 110));
  again.MoveTo(Fix(10, 120), true);
  again.LineTo(Fix(300, 130));
  const POINTFIX pts[] = {Fix(10, 60), Fix(600, 70)};
  eng::Path a = eng::Path::Polyline(pts), b = eng::Path::Polyline(pts);
  r().MarkCounts();
  ASSERT_TRUE(Draw(a, Colour(3), many));
  ASSERT_TRUE(Draw(b, Colour(4), far));
  ASSERT_TRUE(Draw(again, Colour(5), Stroke{0, {1, 1}, 0}));
  r().Drain();
  EXPECT_EQ(LineBytes(), 0u);
  EXPECT_GT(r().BytesSinceMark(0, 0x02), 0u);
  ExpectMatch();
}

TEST_P(LinesReplay, StyleArrayIsCopiedAtTheCall) {
  Background();
  eng::Brush b = eng::Brush::Solid(Colour(3));
  const POINTFIX pts[] = {Fix(10, 300), Fix(600, 320)};
  eng::Path p = eng::Path::Polyline(pts);
  FLOAT_LONG style[] = {3, 1, 2};
  LINEATTRS la{};
  la.cstyle = 3;
  la.pstyle = style;
  eng::Clip trivial = eng::Clip::Trivial({0, 0, 640, 480});
  POINTL org{0, 0};
  VXEnterQueueLock(r().instance());  // keep the command queued while the array changes
  ASSERT_TRUE(r().device().StrokePath(r().surface(), p.get(), trivial.get(), b.get(), &org, &la,
                                      R2_COPYPEN));
  style[0] = 1;
  style[2] = 5;
  VXLeaveQueueLock(r().instance());
  ExpectMatch();
}

// A seeded mix of everything: paths of lines, curves and ellipses with
// whole and fractional points, on and off the screen, every style, mix and
// clip kind, paths that start where the last one ended.
TEST_P(LinesReplay, SeededMixOfEverything) {
  Background();
  std::mt19937 rng(1234);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto coord = [&](int range) {
    const int v = pick(range * 16 + 600) - 300;
    return pick(3) == 0 ? v : v - v % 16;
  };
  const std::vector<Stroke> styles = {{},
                                      {LA_ALTERNATE, {}, 0},
                                      {0, {1, 1, 1, 1, 1, 1, 1, 1}, 2},
                                      {LA_STARTGAP, {3, 2, 2, 1}, 1 << 16},
                                      {0, {5, 2, 1}, 4}};
  const RECTL rs[] = {{0, 0, 200, 300}, {260, 40, 640, 200}, {100, 330, 500, 480}};
  const eng::Clip region = eng::Clip::Region(rs);
  const eng::Clip rect = eng::Clip::Rect({40, 30, 600, 400});
  POINTFIX last = Fix(10, 10);
  r().Drain();
  r().MarkCounts();
  for (int i = 0; i < 240; ++i) {
    eng::Path p;
    const int clipKind = pick(3);
    const bool curves = clipKind != 2 && pick(3) == 0;
    p.MoveTo(pick(3) == 0 ? last : POINTFIX{coord(640), coord(480)});
    const int n = 1 + pick(6);
    for (int k = 0; k < n; ++k) {
      if (curves && pick(2) == 0)
        p.BezierTo({coord(640), coord(480)}, {coord(640), coord(480)}, {coord(640), coord(480)});
      else
        p.LineTo(last = POINTFIX{coord(640), coord(480)});
    }
    if (pick(4) == 0) p.CloseFigure();
    if (clipKind != 2 && pick(6) == 0) p.AddEllipse({coord(600), coord(440), coord(600) + 200, coord(440) + 120});
    Stroke s = styles[static_cast<size_t>(pick(static_cast<int>(styles.size())))];
    s.mix = pick(3) == 0 ? static_cast<MIX>(1 + pick(16)) : R2_COPYPEN;
    const eng::Clip* clip = clipKind == 1 ? &rect : clipKind == 2 ? &region : nullptr;
    ASSERT_TRUE(Draw(p, Colour(static_cast<ULONG>(pick(16))), s, clip)) << i;
    if (i % 60 == 59) ExpectMatch();
  }
  ExpectMatch();
  EXPECT_GT(LineBytes(), 240u * 8);
  EXPECT_EQ(r().BytesSinceMark(0, 0x02), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinesReplay, vx::test::AllModes(), vx::test::ModeName);

}  // namespace
}  // namespace vx::client
