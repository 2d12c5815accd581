// An area whose pixels could not be sent at all (the drawing's command and
// both tries of its shadow-buffer replacement out of memory) is not lost:
// once memory is back, the next command that succeeds brings the client up
// to date, including what a screen-to-screen copy took from the stale area
// meanwhile; and while memory comes in steps the tries go on.
#include "../mode_replay.h"

#include <vxreplay/replay.h>

#include <gtest/gtest.h>

#include <string>

namespace vx::client {

using vx::replay::Replay;
namespace {

using vx::test::Mode;

class LostArea : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    r_ = vx::test::OpenModeReplay(GetParam(), {640, 480});
    ASSERT_TRUE(r_);
    r_->platform().SetAbortOnAssert(false);  // the allocator reports each refusal
  }

  void Fill(const RECTL& rc, ULONG colour) {
    eng::Clip clip = eng::Clip::Rect(rc);
    eng::Brush brush = eng::Brush::Solid(colour);
    POINTL org{0, 0};
    ASSERT_TRUE(r_->device().Paint(r_->surface(), clip.get(), brush.get(), &org, 0x0D0D));
  }
  void Copy(const RECTL& dst, POINTL src) {
    RECTL d = dst;
    ASSERT_TRUE(r_->device().CopyBits(r_->surface(), r_->surface(), nullptr, nullptr, &d, &src));
  }
  // Every heap request of the driver fails while `draw` runs and the queue
  // drains. The session's first drawing finds the transmit side without the
  // memory to hold a command.
  void OutOfMemory(const std::function<void()>& draw) {
    r_->platform().FailAlways(vx::Fault::Heap);
    draw();
    r_->Drain();
    r_->platform().FailNth(vx::Fault::Heap, 0);
  }
  void Match() {
    r_->Drain();
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  std::unique_ptr<Replay> r_;
};

TEST_P(LostArea, TheNextCommandSendsIt) {
  OutOfMemory([&] { Fill({10, 10, 200, 100}, 2); });
  Fill({400, 300, 420, 320}, 3);
  Match();
}

TEST_P(LostArea, ACopyOutOfItIsSentAgainToo) {
  OutOfMemory([&] { Fill({10, 10, 200, 100}, 2); });
  Copy({300, 200, 390, 290}, {20, 20});
  Match();
}

// Every second request failing for good: each try of a large area fails at
// a new step of the memory that holds its bytes, and the tries go on while
// they get further, until the area is out.
TEST_P(LostArea, ALargeAreaGoesOutWhileEveryOtherRequestFails) {
  r_->platform().FailEvery(vx::Fault::Heap, 2);
  Fill({0, 0, 640, 480}, 2);
  Match();
  r_->platform().FailNth(vx::Fault::Heap, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, LostArea, vx::test::AllModes(), vx::test::ModeName);

}  // namespace
}  // namespace vx::client
