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

INSTANTIATE_TEST_SUITE_P(Modes, TextReplay,
                         ::testing::Values(Mode{false, true}, Mode{true, true}, Mode{false, false},
                                           Mode{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.is256 ? "c256" : "c16") +
                                  (info.param.toss ? "_toss" : "_notoss");
                         });

}  // namespace
}  // namespace vx::client
