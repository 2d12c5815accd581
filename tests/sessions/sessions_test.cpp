// Two sessions in one process draw at the same time, each through its own
// driver instance and generator thread, each watched by its own client. Each
// client must show its own shadow screen: nothing of one session may leak
// into the other (per-instance state only), which ThreadSanitizer checks too.
#include "random_drawing.h"

#include <vxreplay/replay.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

constexpr LONG kWidth = 640, kHeight = 480;
constexpr int kCalls = 120;

// One session and the drawing calls of its engine thread.
class Session {
 public:
  Session(bool is256, unsigned seed) : is256_(is256), draw_(seed) {
    ReplayOptions o;
    o.name = std::string("TwoSessions.") + (is256 ? "c256" : "c16");
    r_ = std::make_unique<Replay>(o);
  }

  bool Start() {
    if (!r_->ok() || r_->Connect(PrefsFor(is256_, {kWidth, kHeight}, 512 * 1024)) != 0) return false;
    if (!r_->Enable()) return false;
    draw_.AddSources(is256_ ? BMF_8BPP : BMF_4BPP, 64, 40, 2, 37, 11);
    for (int i = 0; i < 3; ++i) draw_.AddBrush(eng::Brush::Solid(Colour()));
    draw_.AddBrush(eng::Brush::Hatch(HS_DIAGCROSS, Colour(), Colour()));
    return true;
  }

  // Every call must succeed; returns the index of the first that failed, or -1.
  int Draw() {
    for (int i = 0; i < kCalls; ++i) {
      if (!draw_.Call(*r_, i % 3)) return i;
      if (i % 40 == 39) r_->Drain();
    }
    return -1;
  }

  bool Matches(std::string* report) { return r_->Compare(report); }

 private:
  ULONG Colour() { return static_cast<ULONG>(draw_.Uni(0, is256_ ? 255 : 15)); }

  bool is256_;
  vx::test::RandomDrawing draw_;
  std::unique_ptr<Replay> r_;
};

TEST(TwoSessions, DrawAtTheSameTimeAndEachClientMatchesItsOwnScreen) {
  Session a(true, 11), b(false, 12);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  int failedA = -2, failedB = -2;
  std::latch go(2);
  std::thread ta([&] {
    go.arrive_and_wait();
    failedA = a.Draw();
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    failedB = b.Draw();
  });
  ta.join();
  tb.join();
  EXPECT_EQ(failedA, -1);
  EXPECT_EQ(failedB, -1);
  std::string report;
  EXPECT_TRUE(a.Matches(&report)) << report;
  EXPECT_TRUE(b.Matches(&report)) << report;
}

}  // namespace
}  // namespace vx::client
