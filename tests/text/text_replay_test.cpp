// DrvTextOut end to end: the engine draws the string into the shadow screen,
// the driver sends TEXTOUT packets, the reference client decodes them and
// draws the glyphs from its own cache; every client screen must match the
// shadow screen. Each case runs in both colour modes, queue and toss on and off.
#include "../replay_util.h"

#include <vxreplay/replay.h>
#include <vxgen/vxgen.h>
#include <vxtext/text.h>

#include <engine/text.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::TestName;

constexpr char kFlagsKey[] =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16";

struct Mode {
  bool is256;
  bool toss;
};

struct Draw {
  std::optional<RECTL> opaque;
  std::vector<RECTL> clip;  // empty: trivial; one: DC_RECT; more: a region
  std::vector<RECTL> extra;
  ULONG fore = 1, back = 15;
  eng::StringOptions opt;
};

class TextReplay : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { Start({640, 480}); }

  void Start(Resolution res) {
    ReplayOptions o;
    o.name = TestName();
    o.recordStreams = true;
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    if (!GetParam().toss) r_->platform().SetDword(kFlagsKey, "QVAVexlaneFlags", 0xFFFFFFFE);
    ASSERT_EQ(r_->Connect(PrefsFor(GetParam().is256, res)), 0);
    ASSERT_TRUE(r_->Enable());
  }

  eng::Font& Font(const std::string& family, ULONG pt, bool bold = false, bool italic = false) {
    eng::FontRequest req;
    req.family = family;
    req.points = pt;
    req.bold = bold;
    req.italic = italic;
    std::string error;
    fonts_.push_back(std::make_unique<eng::Font>(eng::Font::Open(req, &error)));
    EXPECT_TRUE(*fonts_.back()) << error;
    return *fonts_.back();
  }

  ULONG Colour(ULONG i) const { return GetParam().is256 ? (i * 37 + 11) % 256 : i % 16; }

  BOOL Text(eng::Font& font, const std::string& s, LONG x, LONG y, Draw d = {}) {
    eng::String str(font, eng::Utf16(s), x, y, d.opt);
    return Text(str, font, d);
  }
  BOOL Text(eng::String& str, eng::Font& font, Draw d) {
    eng::Clip clip = d.clip.empty() ? eng::Clip::Trivial()
                     : d.clip.size() == 1 ? eng::Clip::Rect(d.clip[0]) : eng::Clip::Region(d.clip);
    eng::Brush fore = eng::Brush::Solid(Colour(d.fore)), back = eng::Brush::Solid(Colour(d.back));
    std::vector<RECTL> extra = d.extra;
    if (!extra.empty()) extra.push_back({0, 0, 0, 0});
    RECTL opaque = d.opaque.value_or(RECTL{});
    POINTL org{0, 0};
    return r_->device().TextOut(r_->surface(), str.get(), font.get(), clip.get(),
                                extra.empty() ? nullptr : extra.data(),
                                d.opaque ? &opaque : nullptr, fore.get(), back.get(), &org,
                                R2_COPYPEN | (R2_COPYPEN << 8));
  }

  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  // Pixels of the client's screen inside r that hold the colour.
  int Count(const RECTL& r, ULONG colour) {
    r_->Drain();
    const SURFOBJ* so = r_->decoder(0).state().screen.surface();
    int n = 0;
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) n += PixelIndex(so, x, y) == Colour(colour);
    return n;
  }

  uint64_t TextBytes() const {
    return r_->BytesSinceMark(0, 0x82) + r_->BytesSinceMark(0, 0x84) + r_->BytesSinceMark(0, 0x85) +
           r_->BytesSinceMark(0, 0x86);
  }
  uint64_t TrickBytes() const { return r_->BytesSinceMark(0, 0x02); }

  std::unique_ptr<Replay> r_;
  std::vector<std::unique_ptr<eng::Font>> fonts_;
};

TEST_P(TextReplay, ProportionalAndFixedPitchOpaqueAndTransparent) {
  eng::Font& sans = Font("sans", 10);
  eng::Font& mono = Font("mono", 9);
  eng::Font& serif = Font("serif", 14, true, true);
  r_->MarkCounts();
  ASSERT_TRUE(Text(sans, "The quick brown fox jumps over the lazy dog.", 10, 30));
  ASSERT_TRUE(Text(mono, "int main() {   return 0;    }", 10, 60));
  Draw opaque;
  opaque.opaque = RECTL{10, 80, 300, 100};
  opaque.fore = 15;
  opaque.back = 4;
  ASSERT_TRUE(Text(serif, "Bold italic, opaque", 12, 96, opaque));
  ASSERT_TRUE(Text(sans, "The quick brown fox jumps over the lazy dog.", 10, 130));
  ExpectMatch();
  EXPECT_GT(Count({10, 15, 400, 35}, 1), 100);
  EXPECT_GT(Count({10, 45, 400, 65}, 1), 80);
  EXPECT_EQ(Count({10, 80, 300, 100}, 4) + Count({10, 80, 300, 100}, 15), 290 * 20);
  EXPECT_GT(Count({10, 80, 300, 100}, 15), 100);
  EXPECT_GT(TextBytes(), 0u);
  EXPECT_EQ(TrickBytes(), 0u);
}


// Text whose memory cannot be had, at the entry point (the clip list) or
// on the generator thread (the glyph work), fails whole and goes as pixels:
// no exception leaves DrvTextOut or ends the generator thread, and the
// client matches; with the memory back it goes as text again.
TEST_P(TextReplay, WithoutMemoryTextGoesAsPixels) {
  eng::Font& sans = Font("sans", 12);
  Draw region;
  region.clip = vx::test::Visible({20, 40, 300, 70}, {{60, 30, 120, 55}, {200, 60, 260, 90}});
  region.opaque = RECTL{20, 45, 280, 65};
  Draw extra;
  extra.extra = {{20, 100, 200, 102}, {20, 104, 90, 106}};
  const auto draw = [&] {
    ASSERT_TRUE(Text(sans, "Plain text, no memory", 20, 30));
    ASSERT_TRUE(Text(sans, "Clipped text, no memory", 20, 60, region));
    ASSERT_TRUE(Text(sans, "Underlined, no memory", 20, 98, extra));
  };
  for (const unsigned every : {1u, 2u, 3u}) {
    SCOPED_TRACE(every);
    r_->MarkCounts();
    r_->platform().FailEvery(vx::Fault::New, every);
    draw();
    r_->Drain();
    r_->platform().FailNth(vx::Fault::New, 0);
    ExpectMatch();
    if (every == 1) {
      EXPECT_EQ(TextBytes(), 0u);
      EXPECT_GT(TrickBytes(), 0u);
    }
  }
  r_->MarkCounts();
  draw();
  ExpectMatch();
  EXPECT_GT(TextBytes(), 0u);
  EXPECT_GT(r_->platform().CallCount(vx::Fault::New), 0u);
}

TEST_P(TextReplay, EveryClipKind) {
  eng::Font& sans = Font("sans", 12);
  const std::string line = "Clipped text: jump, quickly!";
  Draw rect;
  rect.clip = {{40, 20, 150, 34}};
  ASSERT_TRUE(Text(sans, line, 20, 32, rect));
  Draw region;
  region.clip = vx::test::Visible({20, 40, 300, 70}, {{60, 30, 120, 55}, {200, 60, 260, 90}});
  region.opaque = RECTL{20, 45, 280, 65};
  ASSERT_TRUE(Text(sans, line, 20, 60, region));
  ExpectMatch();
}

// A clip list longer than one packet carries goes as one packet per run of
// 255 rectangles, each with the string's glyphs; the client draws each run's
// glyphs, background and extra rectangles clipped to that run alone.
TEST_P(TextReplay, LongClipListsGoAsSeveralPackets) {
  r_.reset();
  Start({1280, 1024});
  eng::Font& sans = Font("sans", 12);
  const std::string line = "Clipped text over many rectangles: jump, quickly! ";
  // n rectangles over the string; the last cAway of them far below it.
  auto draw = [&](ULONG n, FLONG accel = 0, ULONG cAway = 0) {
    Draw d;
    for (ULONG i = 0; i < n; ++i) {
      const LONG x = static_cast<LONG>(i % 250) * 5, y = 500 + static_cast<LONG>(i / 250) * 12;
      d.clip.push_back({x, y + (i >= n - cAway ? 300 : 0), x + 4, y + (i >= n - cAway ? 310 : 10)});
    }
    d.opaque = RECTL{0, 498, 1280, 548};
    d.extra = {{0, 530, 1280, 532}};
    d.back = 4;
    d.opt.extraAccel = accel;
    r_->MarkCounts();
    EXPECT_TRUE(Text(sans, line + line + line, 2, 524, d)) << n;
    ExpectMatch();
  };
  // Earlier text under the string, as a window's contents would be.
  eng::Font& mono = Font("mono", 8);
  for (LONG y = 506; y < 550; y += 10)
    ASSERT_TRUE(Text(mono, line + line + line + line, 0, y));
  draw(255);  // the glyphs are cached before anything is measured
  draw(255);
  const uint64_t one = TextBytes();
  ASSERT_GT(one, 0u);
  draw(1000, SO_REVERSED);  // the same area from the shadow screen
  const uint64_t fallback = TrickBytes();
  for (const ULONG n : {256u, 300u, 1000u}) {
    draw(n);
    const uint64_t runs = (n + 254) / 255;
    EXPECT_EQ(TrickBytes(), 0u) << n;
    EXPECT_GT(TextBytes(), one) << n;  // more than one packet
    EXPECT_LE(TextBytes(), runs * one) << n;
    EXPECT_LT(TextBytes() * 4, fallback) << n;
  }
  // Rectangles that miss the string's background show nothing of it: 300
  // of which 200 lie far below go as one packet of the other 100.
  draw(300, 0, 200);
  EXPECT_EQ(TrickBytes(), 0u);
  EXPECT_GT(TextBytes(), 0u);
  EXPECT_LT(TextBytes(), one);
}

TEST_P(TextReplay, ExtraRectanglesClippedInEveryWay) {
  eng::Font& sans = Font("sans", 11);
  struct Case {
    std::vector<RECTL> clip;
    std::vector<RECTL> extra;
  } cases[] = {
      {{}, {{20, 32, 200, 33}}},                                      // underline
      {{}, {{20, 32, 200, 33}, {20, 26, 200, 27}}},                   // underline and strike-out
      {{{20, 10, 120, 40}}, {{20, 32, 200, 33}, {20, 26, 200, 27}}},  // both cut by the clip
      // The trailing two lie outside the clip: the first record must end the packet.
      {{{20, 10, 120, 40}}, {{20, 32, 200, 33}, {130, 26, 200, 27}, {150, 20, 200, 22}}},
      {{{20, 10, 120, 40}}, {{130, 32, 200, 33}, {140, 26, 200, 27}}},  // all clipped away
      {vx::test::Visible({20, 10, 200, 40}, {{80, 0, 100, 50}}), {{20, 32, 200, 33}}},
      // An empty rectangle before the terminator ends nothing: the list runs to the all-zero one.
      {{}, {{20, 32, 200, 33}, {50, 20, 50, 30}, {20, 26, 200, 27}}},
  };
  LONG y = 0;
  for (const Case& c : cases) {
    Draw d;
    d.opaque = RECTL{20, y + 10, 200, y + 36};
    for (RECTL r : c.clip) d.clip.push_back({r.left, r.top + y, r.right, r.bottom + y});
    for (RECTL r : c.extra) d.extra.push_back({r.left, r.top + y, r.right, r.bottom + y});
    r_->MarkCounts();
    ASSERT_TRUE(Text(sans, "Underlined words", 22, y + 30, d));
    ExpectMatch();
    EXPECT_EQ(TrickBytes(), 0u) << y;
    y += 40;
  }
  // A list that holds only its terminator adds nothing.
  eng::String str(sans, eng::Utf16("No extra rectangles"), 22, y + 30);
  RECTL none[] = {{0, 0, 0, 0}};
  eng::Clip clip = eng::Clip::Trivial();
  eng::Brush fore = eng::Brush::Solid(Colour(1));
  POINTL org{0, 0};
  r_->MarkCounts();
  ASSERT_TRUE(r_->device().TextOut(r_->surface(), str.get(), sans.get(), clip.get(), none, nullptr,
                                   fore.get(), fore.get(), &org, R2_COPYPEN | (R2_COPYPEN << 8)));
  ExpectMatch();
  EXPECT_EQ(r_->BytesSinceMark(0, 0x86), 0u);
}

TEST_P(TextReplay, DrawnUnderAPendingShadowCommand) {
  eng::Font& sans = Font("sans", 10);
  // The shadow command waits in the queue while text is drawn over its area:
  // the front end renders under the queue lock, and the client ends up right.
  const RECTL area{0, 0, 320, 240};
  ASSERT_TRUE(SubmitBitBltTrick(r_->instance(), &area));
  Draw opaque;
  opaque.opaque = RECTL{10, 10, 300, 30};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Text(sans, "Over a pending shadow-buffer area", 12, 25 + 3 * i, opaque));
  ExpectMatch();
}

TEST_P(TextReplay, BatchesPositionsAndRepeats) {
  eng::Font& sans = Font("sans", 10);
  eng::Font& mono = Font("mono", 10);
  for (const ULONG batch : {1u, 3u, 7u}) {
    Draw d;
    d.opt.enumerate = true;
    d.opt.batch = batch;
    ASSERT_TRUE(Text(sans, "Enumerated in batches of glyphs", 10, 20 + 16 * LONG(batch), d));
  }
  // The same place again (mode 1), the same baseline (mode 2), the next lines (mode 3).
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Text(sans, "Again", 300, 30));
  ASSERT_TRUE(Text(sans, "Step", 340, 30));
  for (LONG line = 0; line < 4; ++line) ASSERT_TRUE(Text(mono, "line of a listing", 300, 60 + 14 * line));
  // Fixed pitch with blank runs, a run longer than 31 and a trailing blank.
  ASSERT_TRUE(Text(mono, "a   b" + std::string(35, ' ') + "c ", 10, 200));
  // Proportional glyphs without default placement: short positions and full ones.
  eng::String str(sans, eng::Utf16("kerned pairs"), 10, 240);
  for (ULONG i = 1; i < 12; ++i) {
    const GLYPHPOS& p = str.positions()[i];
    str.Move(i, p.ptl.x - static_cast<LONG>(i % 3), p.ptl.y + (i == 6 ? 3 : 0));
  }
  ASSERT_TRUE(Text(str, sans, Draw{}));
  ExpectMatch();
  EXPECT_EQ(TrickBytes(), 0u);
}

TEST_P(TextReplay, HandMadeGlyphs) {
  auto src = std::make_unique<eng::HandGlyphs>(10, 3, false, 6);
  const char* const nine[] = {"########.", "#.......", "########."};
  const char* const bar[] = {"#", "#", "#", "#"};
  src->Add(u'n', eng::HandGlyphs::FromRows(nine, 0, -8, 10));
  src->Add(u'i', eng::HandGlyphs::FromRows(bar, 1, -6, 3));
  src->Add(u'z', eng::GlyphImage{0, -2, 0, 2, {0, 0}, 4});  // cx = 0
  src->Add(u'b', eng::GlyphImage{0, -4, 8, 4, std::vector<BYTE>(4, 0), 5});  // blank
  eng::Font hand(std::move(src));
  Draw opaque;
  opaque.opaque = RECTL{10, 10, 200, 30};
  ASSERT_TRUE(Text(hand, "nizbni bn", 12, 22, opaque));
  ASSERT_TRUE(Text(hand, "nizbni bn", 12, 52));
  ExpectMatch();
  EXPECT_EQ(TrickBytes(), 0u);

  // Glyphs the dimension record cannot hold go as pixels.
  auto big = std::make_unique<eng::HandGlyphs>(10, 3, false, 6);
  big->Add(u'w', eng::GlyphImage{0, -8, 2100, 2, std::vector<BYTE>(2 * 263, 0xFF), 2100});
  big->Add(u't', eng::GlyphImage{0, -1030, 2, 1030, std::vector<BYTE>(1030, 0xC0), 3});
  eng::Font bigFont(std::move(big));
  for (const char* s : {"w", "t"}) {
    r_->MarkCounts();
    ASSERT_TRUE(Text(bigFont, s, 5, 400));
    ExpectMatch();
    EXPECT_GT(TrickBytes(), 0u) << s;
    EXPECT_EQ(TextBytes(), 0u) << s;
  }
}

// Glyphs whose ink reaches beyond the string's background rectangle (above
// the ascent, below the descent, left of the origin) and extra rectangles
// beyond it still go as text, opaque or not, under every clip kind.
TEST_P(TextReplay, InkBeyondTheBackgroundGoesAsText) {
  auto src = std::make_unique<eng::HandGlyphs>(10, 3, false, 6);
  const char* const tall[] = {".##.", "####", "####", ".##.", "####", "####"};
  const char* const deep[] = {"##", "##", "##", "##", "##", "##"};
  const char* const wide[] = {"#######", "#.....#", "#######"};
  src->Add(u't', eng::HandGlyphs::FromRows(tall, 0, -14, 6));  // 4 rows above the ascent
  src->Add(u'd', eng::HandGlyphs::FromRows(deep, 1, 0, 4));    // 3 rows below the descent
  src->Add(u'w', eng::HandGlyphs::FromRows(wide, -3, -4, 5));  // 3 columns left of its origin
  eng::Font hand(std::move(src));
  struct Case {
    bool opaque;
    std::vector<RECTL> clip;
    std::vector<RECTL> extra;
  } cases[] = {
      {false, {}, {}},
      {true, {}, {}},
      {true, {{0, 0, 60, 480}}, {}},                                    // a rectangle clip cuts it
      {true, vx::test::Visible({0, 0, 640, 480}, {{30, 0, 34, 480}}), {}},  // a region
      {false, {}, {{20, 2, 60, 4}}},                                    // an extra rectangle above
      {true, {}, {{20, 2, 60, 4}}},
  };
  LONG y = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(y);
    eng::String str(hand, eng::Utf16("wtdtw d"), 20, y);
    Draw d;
    if (c.opaque) d.opaque = str.get()->rclBkGround;
    d.fore = 1;
    d.back = 12;
    for (RECTL r : c.clip) d.clip.push_back({r.left, r.top, r.right, r.bottom});
    for (RECTL r : c.extra) d.extra.push_back({r.left, r.top + y - 20, r.right, r.bottom + y - 20});
    r_->MarkCounts();
    ASSERT_TRUE(Text(str, hand, d));
    ExpectMatch();
    EXPECT_EQ(TrickBytes(), 0u);
    EXPECT_GT(TextBytes(), 0u);
    y += 40;
  }
}

TEST_P(TextReplay, CacheEvictionOfGlyphsAndHandles) {
  // A small cache: three fonts of every printable character evict each other's glyphs,
  // and more than 128 distinct glyphs recycle the handles.
  r_.reset();
  ReplayOptions o;
  o.name = TestName();
  r_ = std::make_unique<Replay>(o);
  ASSERT_TRUE(r_->ok());
  ASSERT_EQ(r_->Connect(PrefsFor(GetParam().is256, {640, 480}, 16 * 2048, 2048)), 0);
  ASSERT_TRUE(r_->Enable());
  std::string all;
  for (char c = 33; c < 127; ++c) all += c;
  eng::Font* fonts[] = {&Font("mono", 10), &Font("sans", 12), &Font("serif", 16, true)};
  for (int round = 0; round < 2; ++round) {
    LONG y = 20;
    for (eng::Font* f : fonts) {
      for (size_t at = 0; at < all.size(); at += 40) {
        ASSERT_TRUE(Text(*f, all.substr(at, 40), 5, y));
        y += 20;
      }
    }
    ExpectMatch();
  }
}

TEST_P(TextReplay, ReconnectionInTheMiddle) {
  eng::Font& sans = Font("sans", 10);
  ASSERT_TRUE(Text(sans, "Before the reconnection", 10, 20));
  ExpectMatch();
  ASSERT_TRUE(r_->Disconnect(0));
  ASSERT_EQ(r_->Connect(PrefsFor(GetParam().is256, {640, 480})), 1);
  ASSERT_TRUE(Text(sans, "Before the reconnection", 10, 20));
  ASSERT_TRUE(Text(sans, "After the reconnection", 10, 40));
  ExpectMatch();
}

TEST_P(TextReplay, EdgesOfA1280x1024Screen) {
  r_.reset();
  Start({1280, 1024});
  eng::Font& sans = Font("sans", 12);
  eng::Font& mono = Font("mono", 10);
  // Text at the right and bottom edges, cut by the screen.
  ASSERT_TRUE(Text(sans, "Right edge of the screen", 1200, 500));
  Draw opaque;
  opaque.opaque = RECTL{0, 1008, 1280, 1030};
  ASSERT_TRUE(Text(mono, "Status line at the very bottom", 2, 1020, opaque));
  ExpectMatch();
  // A clip list reaching the bottom line (B = 1024) and the right edge.
  Draw region;
  region.clip = {{0, 1000, 1280, 1024}};
  region.clip.push_back({0, 980, 300, 990});
  ASSERT_TRUE(Text(sans, "Clipped at the bottom", 1100, 1018, region));
  ExpectMatch();
  // A clip list whose first rectangle reaches the bottom line, which its
  // signed field cannot hold: cut to the background it fits; with the
  // background on the bottom line too, the string goes as pixels.
  Draw low;
  low.clip = {{0, 1000, 600, 1024}, {700, 1000, 1280, 1024}};
  r_->MarkCounts();
  ASSERT_TRUE(Text(sans, "Cut to its background", 500, 1012, low));
  ExpectMatch();
  EXPECT_GT(TextBytes(), 0u);
  low.opaque = RECTL{400, 1000, 900, 1024};
  r_->MarkCounts();
  ASSERT_TRUE(Text(sans, "On the bottom line", 500, 1012, low));
  ExpectMatch();
  EXPECT_EQ(TextBytes(), 0u);
  // A baseline below the last line: the position does not fit its field.
  r_->MarkCounts();
  ASSERT_TRUE(Text(sans, "Mostly hidden", 600, 1030));
  ExpectMatch();
  EXPECT_EQ(TextBytes(), 0u);
}

TEST_P(TextReplay, NotHorizontalOrNothingToDo) {
  eng::Font& sans = Font("sans", 10);
  for (const FLONG accel : {SO_REVERSED, SO_VERTICAL}) {
    Draw d;
    d.opt.extraAccel = accel;
    r_->MarkCounts();
    ASSERT_TRUE(Text(sans, "Right to left", 20, 40 + LONG(accel) * 4, d));
    ExpectMatch();
    EXPECT_EQ(TextBytes(), 0u);
    EXPECT_GT(TrickBytes(), 0u);
  }
  // An opaque rectangle outside the clip: nothing drawn, nothing sent.
  Draw away;
  away.opaque = RECTL{300, 300, 400, 320};
  away.clip = {{0, 0, 100, 100}};
  r_->MarkCounts();
  ASSERT_TRUE(Text(sans, "Nowhere", 300, 315, away));
  ExpectMatch();
  EXPECT_EQ(r_->TotalBytesSinceMark(0), 0u);
  EXPECT_EQ(Count({300, 300, 400, 320}, away.back), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TextReplay,
                         ::testing::Values(Mode{false, true}, Mode{true, true}, Mode{false, false},
                                           Mode{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.is256 ? "c256" : "c16") +
                                  (info.param.toss ? "_toss" : "_notoss");
                         });

}  // namespace
}  // namespace vx::client
