// Pointer shapes and positions end to end: the driver sends pointer packets,
// the reference client keeps its masks, images and hot spots, and the replay
// check compares the pointer it shows with the last shape the engine set.
// Every case runs in both colour modes.
#include "../replay_util.h"
#include "pointer_fixture.h"

#include <vxinst/device.h>
#include <vxinst/instance.h>
#include <vxpointer/pointer.h>
#include <vxreplay/replay.h>
#include <vxtx/transmit.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::Image;
using vx::test::Mask;
using vx::test::TestName;

class PointerReplay : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Start(PrefsFor(is256(), {640, 480})); }

  void Start(const ClientPrefs& prefs, bool toss = true) {
    ReplayOptions o;
    o.name = TestName();
    o.tamper = [this](size_t client, uint64_t, std::span<BYTE>) {
      if (client == 0 && onWrite_) {
        auto fn = std::move(onWrite_);
        onWrite_ = nullptr;
        fn();
      }
    };
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    vx::test::SetToss(r_->platform(), toss);
    ASSERT_EQ(r_->Connect(prefs), 0);
    ASSERT_TRUE(r_->Enable());
  }

  bool is256() const { return GetParam(); }
  Replay& r() { return *r_; }
  VXINSTANCE* pvx() { return r_->instance(); }

  // Sets a shape and returns the pointer bytes it put on the wire.
  uint64_t Set(const eng::Bitmap& mask, const eng::Bitmap* colour, LONG hx, LONG hy,
               FLONG fl = 0) {
    r_->MarkCounts();
    EXPECT_EQ(r_->SetPointerShape(mask.so(), colour ? colour->so() : nullptr, nullptr, hx, hy,
                                  100, 100, fl),
              SPS_ACCEPT_NOEXCLUDE);
    return r_->BytesSinceMark(0, 0x05);
  }

  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  // A 256-colour pointer with indices outside the 16 system colours.
  eng::Bitmap Wide(ULONG seed) { return Image(seed, BMF_8BPP, vx::test::kWide, 6); }
  eng::Bitmap Four(ULONG seed) { return Image(seed, BMF_4BPP, vx::test::kSixteen, 16); }

  std::unique_ptr<Replay> r_;
  std::function<void()> onWrite_;  // run once inside the next display write
};

TEST_P(PointerReplay, MonochromePacketSizesFollowTheCacheAndTheHotSpot) {
  const eng::Bitmap a = Mask(1), b = Mask(2);
  struct Step {
    const eng::Bitmap* mask;
    LONG hx, hy;
    uint64_t bytes;
  };
  const Step steps[] = {
      {&a, 3, 4, 260},  // new: stored with its hot spot
      {&a, 3, 4, 2},    // found, same hot spot
      {&a, 7, 1, 4},    // found, new hot spot
      {&a, 3, 4, 4},    // the slot remembers the last hot spot sent, not the first
      {&a, 3, 4, 2},
      {&b, 3, 4, 260},
      {&a, 3, 4, 2},    // each slot keeps its own hot spot
      {&a, 9, 9, 4},
      {&a, 9, 9, 4},    // and the one it was stored with: left out only when both agree
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Set(*s.mask, nullptr, s.hx, s.hy), s.bytes);
    ExpectMatch();
  }
}

TEST_P(PointerReplay, ColourPointersOfEveryKind) {
  const eng::Bitmap mask = Mask(3), mask2 = Mask(4);
  const eng::Bitmap four = Four(5);
  // 4-bpp image: 2 + 2 (hot) + 2 (mask object) + 128 + 2 + 512.
  EXPECT_EQ(Set(mask, &four, 1, 2), 648u);
  ExpectMatch();
  EXPECT_EQ(Set(mask, &four, 1, 2), 6u);  // flags, mask object, image byte and number
  ExpectMatch();
  EXPECT_EQ(Set(mask2, &four, 5, 2), 2u + 2 + 2 + 128 + 2);
  ExpectMatch();
  if (!is256()) return;
  const eng::Bitmap wide = Wide(6);
  EXPECT_EQ(Set(mask, &wide, 5, 2), 2u + 2 + 2 + 1024);  // mask found, hot spot kept
  ExpectMatch();
  const eng::Bitmap wide2 = Wide(7);
  EXPECT_EQ(Set(Mask(7), &wide2, 9, 9), 1160u);
  ExpectMatch();
  // Only the 16 system colours: sent as a 512-byte 4-bpp image, flag bit 1 clear.
  const eng::Bitmap sys = Image(8, BMF_8BPP, vx::test::kSystem16, 16);
  EXPECT_EQ(Set(Mask(9), &sys, 9, 9), 2u + 2 + 128 + 2 + 512);
  ExpectMatch();
}

TEST_P(PointerReplay, ShapesThatCannotBeSentLeaveThePreviousOne) {
  const eng::Bitmap mask = Mask(1);
  EXPECT_EQ(Set(mask, nullptr, 0, 0), 260u);
  EXPECT_EQ(Set(Mask(2, true, 16, 32), nullptr, 0, 0), 0u);  // 16 x 16
  const eng::Bitmap mono = Image(3, BMF_1BPP, vx::test::kSixteen, 2);
  if (is256()) {
    EXPECT_EQ(Set(Mask(4), &mono, 0, 0), 0u);  // a 1-bpp colour surface
  }
  ExpectMatch();
}

TEST_P(PointerReplay, BottomUpSurfacesAreCopiedRowByRowFromTheTop) {
  const eng::Bitmap mask = Mask(11, false);
  EXPECT_EQ(Set(mask, nullptr, 2, 2), 260u);
  ExpectMatch();
  const eng::Bitmap img = is256() ? Image(12, BMF_8BPP, vx::test::kWide, 6, false)
                                  : Image(12, BMF_4BPP, vx::test::kSixteen, 16, false);
  Set(Mask(13, false), &img, 4, 4);
  ExpectMatch();
}

TEST_P(PointerReplay, AnimationFramesWithin250msAreDropped) {
  auto& clock = static_cast<ManualClock&>(r().platform().clock());
  clock.Advance(1000);
  int sent = 0;
  for (int i = 0; i < 9; ++i) {
    const FLONG fl = i == 0 ? SPS_ANIMATESTART | SPS_ANIMATEUPDATE : SPS_ANIMATEUPDATE;
    if (Set(Mask(100 + static_cast<ULONG>(i)), nullptr, 1, 1, fl) > 0) ++sent;
    ExpectMatch();
    clock.Advance(100);
  }
  EXPECT_EQ(sent, 3);  // frames 0, 3 and 6
  EXPECT_EQ(Set(Mask(200), nullptr, 1, 1), 260u);  // a plain shape is never dropped
  ExpectMatch();
}

TEST_P(PointerReplay, HidesAndMoves) {
  const eng::Bitmap mask = Mask(1);
  Set(mask, nullptr, 3, 5);
  r().MarkCounts();
  r().MovePointer(-1, 0);
  r().MovePointer(-1, 0);
  EXPECT_EQ(r().BytesSinceMark(0, 0x05), 2u);  // one hide packet
  ExpectMatch();
  RECTL rc{};
  r().MovePointer(100, 50, &rc);
  EXPECT_EQ(rc.left, 96);
  EXPECT_EQ(rc.top, 45);
  EXPECT_EQ(rc.right, 96);
  EXPECT_EQ(rc.bottom, 45);
  r().MovePointer(-1, 0);
  EXPECT_EQ(r().BytesSinceMark(0, 0x05), 4u);  // the move cleared the hidden flag
  EXPECT_EQ(r().decoder(0).state().pointer.hides, 2u);
  r().MovePointer(320, 240);
  r().MovePointer(0, 0);
  const auto moves = r().mousePositions();
  ASSERT_GE(moves.size(), 2u);
  EXPECT_EQ(moves[moves.size() - 2].x, 32769);
  EXPECT_EQ(moves[moves.size() - 2].y, 32769);
  EXPECT_EQ(moves.back().x, 1);
  EXPECT_EQ(moves.back().y, 1);
  EXPECT_EQ(moves.back().flags, 1u);
  EXPECT_EQ(r().BytesSinceMark(0, 0x05), 4u);  // moves send nothing
  Set(mask, nullptr, 3, 5);  // the shape shows the pointer again
  ExpectMatch();

  DrvSetPointerPos(pvx(), 10, 20);
  EXPECT_EQ(pvx()->pPointer->ulHostPointerPos, 0x0014000Au);
}

TEST_P(PointerReplay, HotSpotMemoriesStartOverAtEveryConnection) {
  const eng::Bitmap mask = Mask(1), img = Four(2);
  Set(mask, &img, 3, 4);
  Set(Mask(5), nullptr, 6, 7);
  // A reconnection: the host sets the last shape again; the new client
  // holds no hot spot, so it must be sent.
  ASSERT_TRUE(r().Disconnect(0));
  const int c = r().Connect(PrefsFor(is256(), {640, 480}));
  ASSERT_EQ(c, 1);
  ExpectMatch();
  r().MarkCounts();
  r().SetPointerShape(mask.so(), img.so(), nullptr, 3, 4, 10, 10);
  EXPECT_EQ(r().BytesSinceMark(c, 0x05), 648u);
  ExpectMatch();
  // A shadow joins: every client starts over.
  const int shadow = r().Connect(PrefsFor(is256(), {640, 480}));
  ASSERT_EQ(shadow, 2);
  r().SetPointerShape(mask.so(), img.so(), nullptr, 3, 4, 10, 10);
  ExpectMatch();
}

TEST_P(PointerReplay, AParkedPacketReplacedBeforeItIsSentLeavesNoMemories) {
  Start(PrefsFor(is256(), {640, 480}), /*toss=*/false);  // drawing calls write the stream
  const eng::Bitmap first = Mask(1), colour = Four(2), cmask = Mask(3), last = Mask(4);
  Set(cmask, &colour, 1, 1);  // the client's colour hot spot: (1, 1)
  // While a display command is being written: a new monochrome shape and a
  // colour shape with a new hot spot are parked, then replaced.
  onWrite_ = [&] {
    r().SetPointerShape(first.so(), nullptr, nullptr, 2, 2, 0, 0);
    r().SetPointerShape(cmask.so(), colour.so(), nullptr, 5, 5, 0, 0);
    r().SetPointerShape(last.so(), nullptr, nullptr, 3, 3, 0, 0);
  };
  RECTL rc{0, 0, 200, 100};
  eng::Brush brush = eng::Brush::Solid(is256() ? 40 : 4);
  eng::Clip clip = eng::Clip::Rect(rc);
  POINTL org{0, 0};
  ASSERT_TRUE(r().device().Paint(r().surface(), clip.get(), brush.get(), &org, 0x0D0D));
  ASSERT_EQ(onWrite_, nullptr);
  EXPECT_EQ(pvx()->pPointer->cParked, 3u);
  ExpectMatch();  // only the last one arrived
  // The parked shapes' objects were forgotten: sent whole again.
  EXPECT_EQ(Set(first, nullptr, 2, 2), 260u);
  ExpectMatch();
  // The replaced colour packet's hot spot is not assumed: (5, 5) is sent.
  EXPECT_EQ(Set(cmask, &colour, 5, 5), 8u);
  ExpectMatch();
}

TEST_P(PointerReplay, WithoutALargeCacheShapesTravelUncached) {
  Start(PrefsFor(is256(), {640, 480}, 0));
  const eng::Bitmap mask = Mask(1), img = Four(2);
  EXPECT_EQ(Set(mask, nullptr, 1, 1), 260u);
  EXPECT_EQ(Set(mask, nullptr, 1, 1), 260u);
  ExpectMatch();
  EXPECT_EQ(Set(mask, &img, 1, 1), 2u + 2 + 128 + 1 + 512);
  ExpectMatch();
}

INSTANTIATE_TEST_SUITE_P(Modes, PointerReplay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c256" : "c16"; });

}  // namespace
}  // namespace vx::client
