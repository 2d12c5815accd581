// DrvPaint end to end: the engine paints the shadow screen, the driver sends
// PATBLT packets, the reference client decodes them and fills its own screen
// through the engine; every client screen must match the shadow screen. Each
// case runs in both colour modes, with queue and toss on and off.
#include "../replay_util.h"

#include <vxblit/bbtrick.h>
#include <vxblit/clipsplit.h>
#include <vxblit/paint.h>
#include <vxreplay/replay.h>
#include <vxcolour/brush.h>
#include <vxinst/device.h>
#include <vxinst/instance.h>
#include <vxgen/vxgen.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::TestName;
using vx::test::Visible;

constexpr char kTrickTrace[] = "paint test: trick";

using vx::test::Mode;

bool operator==(const RECTL& a, const RECTL& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Stands in for the shadow-buffer command's generator: it names the area it
// was asked to send in a trace line and sends nothing.
BOOL TrickSpy(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  const RECTL& r = pCmd->AffectsRect;
  VXTrace(pvx, TT_ERROR, "%s %d %d %d %d", kTrickTrace, r.left, r.top, r.right, r.bottom);
  return TRUE;
}

// A hand-realized brush: what the driver's realization gives for the
// patterns these tests draw, so that the stream and the client are tested on
// their own.
struct Realized {
  RBRUSH rb{};
};

ULONG Fnv(const BYTE* p, size_t n) {
  ULONG h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

class PaintReplay : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ReplayOptions o;
    o.name = TestName();
    o.recordStreams = true;
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    vx::test::SetToss(r_->platform(), GetParam().toss);
    ASSERT_TRUE(VXGenRegister(r_->instance(), VXCOMMAND_BITBLTTRICK, TrickSpy, nullptr));
    ASSERT_EQ(r_->Connect(PrefsFor(is256(), {640, 480})), 0);
    ASSERT_TRUE(r_->Enable());
  }

  bool is256() const { return GetParam().is256; }
  Replay& r() { return *r_; }

  BOOL Paint(const eng::Clip& clip, const eng::Brush& brush, POINTL org, ULONG rop2) {
    return r_->device().Paint(r_->surface(), clip.get(), brush.get(), &org, rop2 | (rop2 << 8));
  }
  BOOL Fill(const RECTL& rc, const eng::Brush& brush, ULONG rop2 = R2_COPYPEN,
            POINTL org = {0, 0}) {
    return Paint(eng::Clip::Rect(rc), brush, org, rop2);
  }

  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  // The areas the shadow-buffer command was asked for, in order.
  std::vector<RECTL> Tricks() {
    r_->Drain();
    std::vector<RECTL> out;
    for (const TraceLine& l : r_->platform().CapturedTraces()) {
      const size_t at = l.text.find(kTrickTrace);
      if (at == std::string::npos) continue;
      RECTL rc{};
      if (std::sscanf(l.text.c_str() + at + sizeof(kTrickTrace), "%d %d %d %d", &rc.left, &rc.top,
                      &rc.right, &rc.bottom) == 4)
        out.push_back(rc);
    }
    return out;
  }

  // The bytes client 0 receives while `draw` runs and the queue drains.
  std::vector<BYTE> Sent(const std::function<void()>& draw) {
    r_->Drain();
    const size_t before = r_->Stream(0).size();
    draw();
    r_->Drain();
    const std::vector<BYTE> all = r_->Stream(0);
    return std::vector<BYTE>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  // A palette index that exists in the session.
  ULONG Colour(ULONG i) const { return is256() ? (i * 37 + 11) % 256 : i % 16; }

  // Brushes with their realization installed.
  eng::Brush Install(eng::Brush b, Realized& rz) {
    r_->device().RealizeBrush(b.get());  // binds the brush to the device
    b.get()->pvRbrush = &rz.rb;
    return b;
  }
  eng::Brush Hatch(ULONG style, ULONG fg, ULONG bk, Realized& rz) {
    rz.rb = RBRUSH{};
    rz.rb.iBrushType = RB_TYPE_MONO;
    rz.rb.pjMono = eng::kHatchRows[style].data();
    rz.rb.jFgColor = static_cast<BYTE>(fg);
    rz.rb.jBkColor = static_cast<BYTE>(bk);
    rz.rb.crc1 = Fnv(rz.rb.pjMono, 8);
    rz.rb.crc2 = RB_CRC2_MONO;
    return Install(eng::Brush::Hatch(style, fg, bk), rz);
  }
  eng::Brush Mono(const std::array<BYTE, 8>& rows, ULONG fg, ULONG bk, Realized& rz) {
    eng::Bitmap pat = eng::Bitmap::Create(8, 8, BMF_1BPP);
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) pat.set(x, y, (rows[static_cast<size_t>(y)] >> (7 - x)) & 1);
    rz.rb = RBRUSH{};
    std::memcpy(rz.rb.ajMono, rows.data(), 8);
    rz.rb.pjMono = rz.rb.ajMono;
    rz.rb.iBrushType = RB_TYPE_MONO;
    rz.rb.jFgColor = static_cast<BYTE>(fg);
    rz.rb.jBkColor = static_cast<BYTE>(bk);
    rz.rb.crc1 = Fnv(rows.data(), 8);
    rz.rb.crc2 = RB_CRC2_MONO;
    const ULONG table[2] = {bk, fg};
    return Install(eng::Brush::Pattern(pat, eng::Xlate::Table(table)), rz);
  }
  // A 16-colour pattern (standard colours; in 256 colours at their places
  // among the static colours).
  eng::Brush Colour16(BYTE seed, Realized& rz) {
    eng::Bitmap pat = eng::Bitmap::Create(8, 8, is256() ? BMF_8BPP : BMF_4BPP);
    rz.rb = RBRUSH{};
    for (ULONG i = 0; i < 64; ++i) {
      const BYTE v = static_cast<BYTE>((seed + i * 5 + i / 8) & 15);
      pat.set(static_cast<LONG>(i % 8), static_cast<LONG>(i / 8), is256() ? Xlate16To256[v] : v);
      rz.rb.ajPattern[i / 2] |= static_cast<BYTE>((i & 1) ? v : v << 4);
    }
    rz.rb.iBrushType = RB_TYPE_16COLOR;
    rz.rb.crc1 = Fnv(rz.rb.ajPattern, 32);
    rz.rb.crc2 = RB_CRC2_16COLOR;
    return Install(eng::Brush::Pattern(pat, eng::Xlate::Identity()), rz);
  }
  eng::Brush Colour256(BYTE seed, Realized& rz) {
    eng::Bitmap pat = eng::Bitmap::Create(8, 8, BMF_8BPP);
    rz.rb = RBRUSH{};
    for (ULONG i = 0; i < 64; ++i) {
      const BYTE v = static_cast<BYTE>(seed + i * 13);
      pat.set(static_cast<LONG>(i % 8), static_cast<LONG>(i / 8), v);
      rz.rb.ajPattern[i] = v;
    }
    rz.rb.iBrushType = RB_TYPE_256COLOR;
    rz.rb.crc1 = Fnv(rz.rb.ajPattern, 64);
    rz.rb.crc2 = RB_CRC2_256COLOR;
    return Install(eng::Brush::Pattern(pat, eng::Xlate::Identity()), rz);
  }

  // A picture to draw over, so that the mixes that read the screen matter.
  void Background() {
    for (LONG i = 0; i < 8; ++i)
      ASSERT_TRUE(Fill({i * 80, 0, i * 80 + 80, 480}, eng::Brush::Solid(Colour(i + 1))));
    for (LONG i = 0; i < 6; ++i)
      ASSERT_TRUE(Fill({0, i * 80 + 20, 640, i * 80 + 40}, eng::Brush::Solid(Colour(i + 9))));
  }

 private:
  std::unique_ptr<Replay> r_;
};

TEST_P(PaintReplay, SolidFillsUnderEveryMix) {
  Background();
  for (ULONG rop2 = R2_BLACK; rop2 <= R2_WHITE; ++rop2) {
    const LONG x = static_cast<LONG>((rop2 - 1) % 4) * 150 + 10;
    const LONG y = static_cast<LONG>((rop2 - 1) / 4) * 110 + 15;
    ASSERT_TRUE(Fill({x, y, x + 130, y + 90}, eng::Brush::Solid(Colour(rop2 + 3)), rop2));
  }
  ExpectMatch();
  EXPECT_TRUE(Tricks().empty());
}

TEST_P(PaintReplay, MixWithoutPatternSendsNoBrush) {
  Background();
  r().MarkCounts();
  ASSERT_TRUE(Fill({5, 5, 105, 55}, eng::Brush::Solid(Colour(3)), R2_NOT));
  ExpectMatch();
  EXPECT_EQ(r().BytesSinceMark(0, 0x03), 2u + 3 + 2);  // code, ROP, position, size code 5
}

using Bytes = std::vector<BYTE>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Whole packets against their hand-made bytes: the rectangle forms of code 3
// with the size memory, a mix without a pattern leaving the brush memory
// alone, and the clip list of code 6.
TEST_P(PaintReplay, PacketBytes) {
  const ULONG red = is256() ? 249 : 9;
  const Bytes redBrush = is256() ? Bytes{0x83} : Bytes{0x09};
  const eng::Brush solid = eng::Brush::Solid(red);
  // R2_COPYPEN over a rectangle: position (100, 50), 300 x 100 with size code 6.
  EXPECT_EQ(Sent([&] { ASSERT_TRUE(Fill({100, 50, 400, 150}, solid)); }),
            Cat({{0x03, 0xF0}, redBrush, {0x90, 0xC1, 0x32, 0x2B, 0xC7}}));
  // R2_NOT needs no pattern: no brush; the same size again: size code 0.
  EXPECT_EQ(Sent([&] { ASSERT_TRUE(Fill({100, 50, 400, 150}, solid, R2_NOT)); }),
            (Bytes{0x03, 0x55, 0x90, 0x01, 0x32}));
  // A complex clip of one rectangle reaching off the screen: code 3 with the
  // part on the screen (600, 400) 40 x 80; the brush is the last one again.
  const std::vector<RECTL> one = {{600, 400, 700, 500}};
  EXPECT_EQ(Sent([&] { ASSERT_TRUE(Paint(eng::Clip::Region(one), solid, {0, 0}, R2_COPYPEN)); }),
            (Bytes{0x03, 0xF0, 0x8E, 0x61, 0xA9, 0x90, 0x27, 0x4F}));
  // A trivial clip fills the whole screen: 640 x 480 with size code 7.
  EXPECT_EQ(Sent([&] { ASSERT_TRUE(Paint(eng::Clip::Trivial(), solid, {0, 0}, R2_COPYPEN)); }),
            (Bytes{0x03, 0xF0, 0x8E, 0x00, 0xE0, 0x00, 0x7F, 0xDF, 0x21}));
  // Three rectangles: code 6, then a clip stream whose first record is the
  // top left rectangle in full.
  const std::vector<RECTL> three = {{10, 10, 60, 40}, {100, 10, 150, 40}, {10, 200, 300, 260}};
  const Bytes list =
      Sent([&] { ASSERT_TRUE(Paint(eng::Clip::Region(three), solid, {0, 0}, R2_COPYPEN)); });
  ASSERT_GT(list.size(), 9u);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), (Bytes{0x06, 0xF0, 0x8E, 0x28}));
  EXPECT_EQ(list[4] & 0x1F, 0x00);
  EXPECT_EQ(Bytes(list.begin() + 5, list.begin() + 9), (Bytes{0x0A, 0x31, 0x1D, 0x00}));
  ExpectMatch();
}

// A fill that does not read the screen is opaque and tosses an older fill it
// covers; one that reads it (R2_NOT) is not, and tosses nothing. The queue
// lock keeps the generator away while the four fills are queued.
TEST_P(PaintReplay, OnlyOpaqueFillsToss) {
  const ULONG c = Colour(1);
  const Bytes brush = is256() && c > 9 && c < 246 ? Bytes{0x8D, static_cast<BYTE>(c)}
                                                  : Bytes{static_cast<BYTE>(c)};
  const eng::Brush solid = eng::Brush::Solid(c);
  const Bytes sent = Sent([&] {
    // EXPECT, not ASSERT: the lock must be left whatever happens.
    VXEnterQueueLock(r().instance());
    EXPECT_TRUE(Fill({0, 0, 100, 100}, solid));
    EXPECT_TRUE(Fill({0, 0, 200, 200}, solid));
    EXPECT_TRUE(Fill({300, 0, 400, 100}, solid));
    EXPECT_TRUE(Fill({290, 0, 410, 110}, solid, R2_NOT));
    VXLeaveQueueLock(r().instance());
  });
  const Bytes big = {0x00, 0xA0, 0x00, 0xC7, 0xC7};  // (0, 0) 200 x 200
  const Bytes right = {0x03, 0xF0, 0x8E, 0xB0, 0xA4, 0x00, 0x63, 0x63, 0x03, 0x55,
                       0x88, 0xA4, 0x00, 0x77, 0x6D};
  if (GetParam().toss) {
    EXPECT_EQ(sent, Cat({{0x03, 0xF0}, brush, big, right}));
  } else {
    EXPECT_EQ(sent, Cat({{0x03, 0xF0}, brush, {0x00, 0xA0, 0x00, 0x63, 0x63, 0x03, 0xF0, 0x8E},
                         big, right}));
  }
  ExpectMatch();
}

TEST_P(PaintReplay, PatternBrushesAtSeveralOrigins) {
  Background();
  std::vector<Realized> rz(12);
  std::vector<eng::Brush> brushes;
  for (ULONG s = 0; s < HS_DDI_MAX; ++s)
    brushes.push_back(Hatch(s, Colour(s + 2), Colour(s + 7), rz[s]));
  brushes.push_back(Mono({0xAA, 0x55, 0xAA, 0x55, 0xF0, 0x0F, 0xF0, 0x0F}, Colour(4),
                         Colour(12), rz[6]));
  brushes.push_back(Colour16(3, rz[7]));
  brushes.push_back(Colour16(9, rz[8]));
  if (is256()) {
    brushes.push_back(Colour256(17, rz[9]));
    brushes.push_back(Colour256(200, rz[10]));
  }
  const POINTL origins[] = {{0, 0}, {3, 2}, {7, 5}, {-3, 9}, {12, 1}};
  LONG x = 0, y = 0;
  for (size_t b = 0; b < brushes.size(); ++b) {
    for (const POINTL& org : origins) {
      ASSERT_TRUE(Fill({x, y, x + 29, y + 23}, brushes[b], R2_COPYPEN, org));
      ASSERT_TRUE(Fill({x + 5, y + 5, x + 25, y + 20}, brushes[b], R2_XORPEN, org));
      x += 32;
      if (x + 32 > 640) {
        x = 0;
        y += 26;
      }
    }
  }
  ExpectMatch();
  EXPECT_TRUE(Tricks().empty());
  EXPECT_EQ(r().Bytes(0, 0x02), 0u);
}

TEST_P(PaintReplay, TrivialRectangleAndComplexClips) {
  Background();
  Realized rz;
  const eng::Brush hatch = Hatch(HS_DIAGCROSS, Colour(5), Colour(2), rz);
  // A window partly covered by two others.
  const std::vector<RECTL> visible =
      Visible({100, 80, 500, 400}, {{60, 40, 220, 180}, {300, 250, 600, 330}, {420, 90, 460, 120}});
  ASSERT_TRUE(Paint(eng::Clip::Region(visible), hatch, {0, 0}, R2_COPYPEN));
  ASSERT_TRUE(Paint(eng::Clip::Region(visible), eng::Brush::Solid(Colour(6)), {0, 0}, R2_XORPEN));
  ASSERT_TRUE(Paint(eng::Clip::Rect({30, 300, 90, 470}), hatch, {1, 2}, R2_MERGEPEN));
  ExpectMatch();
  EXPECT_GT(r().Bytes(0, 0x06), 0u);
  ASSERT_TRUE(Paint(eng::Clip::Trivial(), eng::Brush::Solid(Colour(1)), {0, 0}, R2_NOTXORPEN));
  ExpectMatch();
  EXPECT_TRUE(Tricks().empty());
}

// After the first fill, the same size and brush at another position costs
// the code, the ROP, 0x8E and the position with size code 0.
TEST_P(PaintReplay, RepeatedFillsCostSixBytes) {
  Realized rz;
  const eng::Brush hatch = Hatch(HS_CROSS, Colour(3), Colour(9), rz);
  const eng::Brush solid = eng::Brush::Solid(Colour(5));
  LONG y = 20;
  for (const eng::Brush* b : {&solid, &hatch}) {
    ASSERT_TRUE(Fill({10, y, 40, y + 30}, *b));
    r().MarkCounts();
    for (int i = 1; i <= 12; ++i) ASSERT_TRUE(Fill({10 + i * 40, y, 40 + i * 40, y + 30}, *b));
    r().Drain();
    EXPECT_EQ(r().BytesSinceMark(0, 0x03), 12u * 6);
    y += 100;
  }
  ExpectMatch();
}

TEST_P(PaintReplay, LongRandomSequence) {
  std::mt19937 rng(1234 + (is256() ? 1 : 0) + (GetParam().toss ? 2 : 0));
  auto uni = [&](LONG lo, LONG hi) { return std::uniform_int_distribution<LONG>(lo, hi)(rng); };
  std::vector<Realized> rz(16);
  std::vector<eng::Brush> brushes;
  for (ULONG s = 0; s < HS_DDI_MAX; ++s)
    brushes.push_back(Hatch(s, Colour(s + 1), Colour(s + 4), rz[s]));
  brushes.push_back(Mono({0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81}, Colour(3), Colour(6),
                         rz[6]));
  brushes.push_back(Colour16(1, rz[7]));
  if (is256()) brushes.push_back(Colour256(5, rz[8]));
  for (ULONG c = 0; c < 6; ++c) brushes.push_back(eng::Brush::Solid(Colour(c * 3)));

  for (int i = 0; i < 400; ++i) {
    const LONG l = uni(-20, 630), t = uni(-20, 470);
    const RECTL rc{l, t, l + uni(1, 200), t + uni(1, 150)};
    const eng::Brush& b = brushes[static_cast<size_t>(uni(0, static_cast<LONG>(brushes.size()) - 1))];
    const POINTL org{uni(-8, 8), uni(-8, 8)};
    const ULONG rop2 = static_cast<ULONG>(uni(R2_BLACK, R2_WHITE));
    const int kind = uni(0, 9);
    if (kind == 0) {
      std::vector<RECTL> covers;
      for (int k = 0; k < 3; ++k) {
        const LONG cl = uni(rc.left, rc.right), ct = uni(rc.top, rc.bottom);
        covers.push_back({cl, ct, cl + uni(1, 80), ct + uni(1, 60)});
      }
      std::vector<RECTL> vis = Visible(rc, covers);
      for (RECTL& v : vis) {
        v.left = std::max<LONG>(v.left, 0);
        v.top = std::max<LONG>(v.top, 0);
        v.right = std::min<LONG>(v.right, 640);
        v.bottom = std::min<LONG>(v.bottom, 480);
      }
      ASSERT_TRUE(Paint(eng::Clip::Region(vis), b, org, rop2));
    } else {
      RECTL on{std::max<LONG>(rc.left, 0), std::max<LONG>(rc.top, 0),
               std::min<LONG>(rc.right, 640), std::min<LONG>(rc.bottom, 480)};
      if (on.left >= on.right || on.top >= on.bottom) continue;
      ASSERT_TRUE(Paint(eng::Clip::Rect(on), b, org, rop2));
    }
    if (i % 100 == 99) ExpectMatch();
  }
  ExpectMatch();
  EXPECT_TRUE(Tricks().empty());
}

TEST_P(PaintReplay, ReconnectionInTheMiddle) {
  Realized rz;
  const eng::Brush hatch = Hatch(HS_FDIAGONAL, Colour(4), Colour(1), rz);
  ASSERT_TRUE(Fill({10, 10, 110, 60}, eng::Brush::Solid(Colour(5))));
  ASSERT_TRUE(Fill({120, 10, 220, 60}, hatch, R2_COPYPEN, {2, 3}));
  ExpectMatch();
  ASSERT_TRUE(r().Disconnect(0));
  const int c = r().Connect(PrefsFor(is256(), {640, 480}));
  ASSERT_EQ(c, 1);
  ExpectMatch();
  // The memories started again: nothing of the last connection is assumed.
  r().MarkCounts();
  ASSERT_TRUE(Fill({10, 100, 110, 150}, eng::Brush::Solid(Colour(5))));
  r().Drain();
  EXPECT_EQ(r().BytesSinceMark(c, 0x03), 2u + 1 + (is256() && Colour(5) > 9 && Colour(5) < 246 ? 1 : 0) + 3 + 2);
  ASSERT_TRUE(Fill({120, 100, 220, 150}, hatch, R2_COPYPEN, {2, 3}));
  ExpectMatch();
  EXPECT_GT(r().BytesSinceMark(c, 0x03), 2u * 6 + 8);  // the pattern was sent again
  EXPECT_EQ(r().decoder(c).state().initCount, 1u);
}

TEST_P(PaintReplay, UndescribableFillsGoThroughTheShadowScreen) {
  Background();
  r().MarkCounts();
  // A true ROP4.
  ASSERT_TRUE(r().device().Paint(r().surface(), eng::Clip::Rect({10, 20, 50, 60}).get(),
                                 eng::Brush::Solid(Colour(3)).get(), nullptr, 0x0D06));
  // A pattern the driver cannot realize.
  eng::Bitmap big = eng::Bitmap::Create(16, 16, BMF_8BPP);
  for (LONG i = 0; i < 256; ++i) big.set(i % 16, i / 16, static_cast<ULONG>(i));
  eng::Brush odd = eng::Brush::Pattern(big, eng::Xlate::Identity());
  ASSERT_TRUE(Fill({100, 100, 140, 130}, odd));
  // The next area covers this one: with queue and toss it would drop this
  // command whenever the generator had not yet taken it.
  r().Drain();
  // A clip of more rectangles than a command may keep.
  std::vector<RECTL> dots;
  for (LONG i = 0; i <= LONG(CLIPSPLIT_MAX_RECTS); ++i) {
    const LONG x = (i % 300) * 2, y = 100 + (i / 300) * 2;
    dots.push_back({x, y, x + 1, y + 1});
  }
  ASSERT_TRUE(Paint(eng::Clip::Region(dots), eng::Brush::Solid(Colour(2)), {0, 0}, R2_COPYPEN));
  const std::vector<RECTL> tricks = Tricks();
  ASSERT_EQ(tricks.size(), 3u);
  EXPECT_TRUE(tricks[0] == (RECTL{10, 20, 50, 60}));
  EXPECT_TRUE(tricks[1] == (RECTL{100, 100, 140, 130}));
  EXPECT_TRUE(tricks[2] == (RECTL{0, 100, 599, 209}));
  EXPECT_EQ(r().BytesSinceMark(0, 0x03) + r().BytesSinceMark(0, 0x06), 0u);

  // A fill the engine cannot paint (a pattern mix without a brush) fails and
  // queues nothing.
  POINTL org{0, 0};
  EXPECT_FALSE(r().device().Paint(r().surface(), eng::Clip::Rect({0, 0, 8, 8}).get(), nullptr,
                                  &org, R2_COPYPEN | (R2_COPYPEN << 8)));
  EXPECT_EQ(Tricks().size(), 3u);
}

// The same fills with the real shadow-buffer command: the client's screen
// follows through the pixels it sends.
TEST_P(PaintReplay, UndescribableFillsReplay) {
  ASSERT_TRUE(VXGenRegister(r().instance(), VXCOMMAND_BITBLTTRICK, GenerateBitBltTrick, nullptr));
  Background();
  ASSERT_TRUE(r().device().Paint(r().surface(), eng::Clip::Rect({10, 20, 50, 60}).get(),
                                 eng::Brush::Solid(Colour(3)).get(), nullptr, 0x0D06));
  eng::Bitmap big = eng::Bitmap::Create(16, 16, BMF_8BPP);
  for (LONG i = 0; i < 256; ++i) big.set(i % 16, i / 16, static_cast<ULONG>(i));
  eng::Brush odd = eng::Brush::Pattern(big, eng::Xlate::Identity());
  ASSERT_TRUE(Fill({100, 100, 140, 130}, odd));
  ASSERT_TRUE(Fill({90, 90, 150, 140}, eng::Brush::Solid(Colour(7)), R2_XORPEN));
  std::vector<RECTL> dots;
  for (LONG i = 0; i < 1025; ++i) {
    const LONG x = 300 + (i % 41) * 2, y = 200 + (i / 41) * 2;
    dots.push_back({x, y, x + 1, y + 1});
  }
  ASSERT_TRUE(Paint(eng::Clip::Region(dots), eng::Brush::Solid(Colour(2)), {0, 0}, R2_COPYPEN));
  ASSERT_TRUE(Fill({320, 220, 360, 260}, eng::Brush::Solid(Colour(9)), R2_NOT));
  ExpectMatch();
  EXPECT_GT(r().Bytes(0, 0x02), 0u);
}

// A fill that reads the screen inside a pending shadow-buffer command only
// paints the shadow screen: the pending command sends its pixels. The test
// holds the queue lock so that the command stays pending.
TEST_P(PaintReplay, ReaderInsidePendingTrickQueuesNothing) {
  if (!GetParam().toss) GTEST_SKIP() << "without queue and toss nothing stays pending";
  Background();
  r().MarkCounts();
  VXINSTANCE* pvx = r().instance();
  const RECTL area{100, 100, 300, 250};
  VXEnterQueueLock(pvx);
  EXPECT_TRUE(SubmitBitBltTrick(pvx, &area));
  EXPECT_TRUE(Fill({120, 120, 200, 200}, eng::Brush::Solid(Colour(3)), R2_XORPEN));
  EXPECT_TRUE(Fill({150, 150, 160, 160}, eng::Brush::Solid(Colour(4)), R2_COPYPEN));
  VXLeaveQueueLock(pvx);
  const std::vector<RECTL> tricks = Tricks();
  ASSERT_EQ(tricks.size(), 1u);
  EXPECT_TRUE(tricks[0] == area);
  EXPECT_EQ(r().BytesSinceMark(0, 0x03), 2u + (is256() ? 2 : 1) + 3 + 2);
}

// Brushes through the driver's own realization, dithered colours included.
TEST_P(PaintReplay, DriverRealizedBrushes) {
  std::vector<eng::Brush> brushes;
  brushes.push_back(eng::Brush::Hatch(HS_CROSS, Colour(2), Colour(6)));
  brushes.push_back(eng::Brush::Dither(eng::Rgb(200, 120, 40)));
  brushes.push_back(eng::Brush::Dither(eng::Rgb(90, 90, 200)));
  brushes.push_back(eng::Brush::Dither(eng::Rgb(128, 128, 128)));
  for (const eng::Brush& b : brushes)
    if (r().device().RealizeBrush(b.get()) == nullptr)
      GTEST_SKIP() << "the driver does not realize these brushes yet";
  Background();
  LONG x = 10;
  for (const eng::Brush& b : brushes) {
    ASSERT_TRUE(Fill({x, 30, x + 100, 200}, b, R2_COPYPEN, {x, 3}));
    ASSERT_TRUE(Fill({x + 20, 100, x + 80, 300}, b, R2_XORPEN, {1, 1}));
    x += 150;
  }
  ExpectMatch();
  EXPECT_TRUE(Tricks().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, PaintReplay, vx::test::AllModes(), vx::test::ModeName);

}  // namespace
}  // namespace vx::client
