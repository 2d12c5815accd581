// Fills, blits and copies whose clip holds more rectangles than one clip
// list carries: sent as runs of packets of their own kind, never as the
// bounding box's pixels, and drawn by the client as the shadow screen shows.
#include "../mode_replay.h"

#include <vxblit/clipsplit.h>
#include <vxclient/protocol.h>
#include <vxreplay/replay.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
namespace {

using vx::test::Mode;

// n small rectangles in bands across a 1280-pixel screen, 256 per band,
// starting at row top: 3 x 3 pixels, 5 apart, bands 6 apart.
std::vector<RECTL> Dots(ULONG n, LONG top = 0) {
  std::vector<RECTL> r;
  for (ULONG i = 0; i < n; i++) {
    const LONG x = LONG(i % 256) * 5, y = top + LONG(i / 256) * 6;
    r.push_back(RECTL{x, y, x + 3, y + 3});
  }
  return r;
}

class ClipSplit : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    r_ = vx::test::OpenModeReplay(GetParam(), {1280, 1024});
    ASSERT_TRUE(r_);
    ASSERT_EQ(r_->surface()->sizlBitmap.cx, 1280);
  }

  ULONG Colour(ULONG i) const { return GetParam().is256 ? (i * 37 + 11) % 256 : i % 16; }
  SURFOBJ* screen() { return r_->surface(); }

  BOOL Fill(CLIPOBJ* pco, ULONG colour) {
    eng::Brush brush = eng::Brush::Solid(colour);
    POINTL org{0, 0};
    return r_->device().Paint(screen(), pco, brush.get(), &org, R2_COPYPEN | (R2_COPYPEN << 8));
  }
  // Stripes of colour, so that copies move something visible.
  void Stripes() {
    for (LONG y = 0; y < 1024; y += 8) {
      eng::Clip band = eng::Clip::Rect({0, y, 1280, y + 8});
      ASSERT_TRUE(Fill(band.get(), Colour(ULONG(y / 8))));
    }
  }
  uint64_t SinceMark() {
    r_->Drain();
    return r_->TotalBytesSinceMark(0);
  }
  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  std::unique_ptr<Replay> r_;
};

// One rectangle over the limit costs about one rectangle more, not the
// bounding box's pixels.
TEST_P(ClipSplit, FillJustOverTheLimitCostsAboutTheSameAsAtIt) {
  Stripes();
  r_->Drain();
  uint64_t cost[2] = {};
  for (const ULONG n : {MAX_CLIP_RECTS, MAX_CLIP_RECTS + 1}) {
    eng::Clip clip = eng::Clip::Region(Dots(n));
    r_->MarkCounts();
    ASSERT_TRUE(Fill(clip.get(), Colour(n)));
    cost[n - MAX_CLIP_RECTS] = SinceMark();
    EXPECT_EQ(r_->BytesSinceMark(0, cmd::kBitBltNoClip), 0u) << n;
  }
  EXPECT_LT(cost[0], 2500u);
  EXPECT_LE(cost[1], cost[0] + 16);  // a second PATBLT head and one full rectangle
  ExpectMatch();
}

// Overlapping screen-to-screen copies through a long clip, up and down: the
// runs keep the enumeration order, so no rectangle reads pixels an earlier
// one has already overwritten out of turn. The last run holds one rectangle.
TEST_P(ClipSplit, OverlappingCopiesKeepTheirOrder) {
  Stripes();
  for (const LONG dy : {4, -4}) {
    SCOPED_TRACE(dy);
    eng::Clip clip = eng::Clip::Region(Dots(3 * MAX_CLIP_RECTS + 1, 100));
    r_->Drain();
    r_->MarkCounts();
    RECTL dst{0, 100, 1280, 900};
    POINTL src{0, 100 + dy};
    ASSERT_TRUE(r_->device().CopyBits(screen(), screen(), clip.get(), nullptr, &dst, &src));
    r_->Drain();
    EXPECT_GT(r_->BytesSinceMark(0, cmd::kScrToScr), 0u);
    EXPECT_EQ(r_->BytesSinceMark(0, cmd::kBitBltNoClip), 0u);
    ExpectMatch();
  }
}

// A bitmap through a long clip: the bitmap travels once, each further run
// names the client's copy (the last, of one rectangle, as a sub-rectangle).
TEST_P(ClipSplit, BitmapThroughALongClipIsSentOnce) {
  Stripes();
  const ULONG fmt = GetParam().is256 ? BMF_8BPP : BMF_4BPP;
  eng::Bitmap bm = eng::Bitmap::Create(200, 100, fmt);
  for (LONG y = 0; y < 100; y++)
    for (LONG x = 0; x < 200; x++) bm.set(x, y, Colour(ULONG(x / 7 + y / 5)));
  std::vector<RECTL> dots;
  for (ULONG i = 0; i < 2 * MAX_CLIP_RECTS + 1; i++) {
    const LONG x = 300 + LONG(i % 64) * 3, y = 200 + LONG(i / 64) * 3;
    dots.push_back(RECTL{x, y, x + 2, y + 2});
  }
  eng::Clip clip = eng::Clip::Region(dots);
  r_->Drain();
  r_->MarkCounts();
  RECTL dst{300, 200, 500, 300};
  POINTL src{0, 0};
  ASSERT_TRUE(r_->device().CopyBits(screen(), bm.so(), clip.get(), nullptr, &dst, &src));
  r_->Drain();
  const uint64_t once = r_->BytesSinceMark(0, cmd::kBitBltComplexClip);
  EXPECT_EQ(r_->BytesSinceMark(0, cmd::kBitBltNoClip), 0u);
  ExpectMatch();
  // The same copy again costs only the references and the clip streams.
  r_->MarkCounts();
  ASSERT_TRUE(r_->device().CopyBits(screen(), bm.so(), clip.get(), nullptr, &dst, &src));
  r_->Drain();
  EXPECT_LT(r_->BytesSinceMark(0, cmd::kBitBltComplexClip), once);
  EXPECT_EQ(r_->BytesSinceMark(0, cmd::kBitBltNoClip), 0u);
  ExpectMatch();
}

INSTANTIATE_TEST_SUITE_P(Modes, ClipSplit,
                         ::testing::Values(Mode{false, true}, Mode{true, true}, Mode{true, false}),
                         vx::test::ModeName);

}  // namespace
}  // namespace vx::client
