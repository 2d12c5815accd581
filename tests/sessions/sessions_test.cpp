// Two sessions in one process draw at the same time, each through its own
// driver instance and generator thread, each watched by its own client. Each
// client must show its own shadow screen: nothing of one session may leak
// into the other (per-instance state only), which ThreadSanitizer checks too.
#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vx::client {
namespace {

constexpr LONG kWidth = 640, kHeight = 480;
constexpr int kCalls = 120;

// One session and the drawing calls of its engine thread.
class Session {
 public:
  Session(bool is256, unsigned seed) : is256_(is256), rng_(seed) {
    ReplayOptions o;
    o.name = std::string("TwoSessions.") + (is256 ? "c256" : "c16");
    r_ = std::make_unique<Replay>(o);
  }

  bool Start() {
    if (!r_->ok() || r_->Connect(PrefsFor(is256_, {kWidth, kHeight}, 512 * 1024)) != 0) return false;
    if (!r_->Enable()) return false;
    const ULONG screen = is256_ ? BMF_8BPP : BMF_4BPP;
    for (ULONG f : {BMF_4BPP, BMF_8BPP, BMF_24BPP}) {
      eng::Bitmap b = vx::test::PatternedSource(f, 64, 40, 2, 37, 11);
      sources_.push_back({std::move(b), eng::Xlate::Between(f, nullptr, screen, nullptr)});
    }
    for (int i = 0; i < 3; ++i) brushes_.push_back(eng::Brush::Solid(Colour()));
    brushes_.push_back(eng::Brush::Hatch(HS_DIAGCROSS, Colour(), Colour()));
    return true;
  }

  // Every call must succeed; returns the index of the first that failed, or -1.
  int Draw() {
    for (int i = 0; i < kCalls; ++i) {
      if (!Call(i % 3)) return i;
      if (i % 40 == 39) r_->Drain();
    }
    return -1;
  }

  bool Matches(std::string* report) { return r_->Compare(report); }

 private:
  struct Source {
    eng::Bitmap bm;
    eng::Xlate xlate;
  };

  LONG Uni(LONG lo, LONG hi) { return std::uniform_int_distribution<LONG>(lo, hi)(rng_); }
  ULONG Colour() { return static_cast<ULONG>(Uni(0, is256_ ? 255 : 15)); }
  RECTL Rect(LONG maxW, LONG maxH) {
    const LONG w = Uni(1, maxW), h = Uni(1, maxH);
    const LONG x = Uni(0, kWidth - w), y = Uni(0, kHeight - h);
    return {x, y, x + w, y + h};
  }

  BOOL Call(int kind) {
    SURFOBJ* screen = r_->surface();
    if (kind == 0) {
      const eng::Clip clip = eng::Clip::Rect(Rect(200, 150));
      POINTL org{0, 0};
      BRUSHOBJ* pbo = brushes_[static_cast<size_t>(Uni(0, 3))].get();
      return r_->device().Paint(screen, clip.get(), pbo, &org, R2_COPYPEN | (R2_COPYPEN << 8));
    }
    if (kind == 1) {
      Source& s = sources_[static_cast<size_t>(Uni(0, 2))];
      RECTL dst = Rect(64, 40);
      POINTL src{0, 0};
      return r_->device().BitBlt(screen, s.bm.so(), nullptr, nullptr, s.xlate.get(), &dst, &src,
                                 nullptr, nullptr, nullptr, 0xCCCC);
    }
    RECTL dst = Rect(120, 90);
    POINTL src{Uni(0, kWidth - (dst.right - dst.left)), Uni(0, kHeight - (dst.bottom - dst.top))};
    return r_->device().CopyBits(screen, screen, nullptr, nullptr, &dst, &src);
  }

  bool is256_;
  std::mt19937 rng_;
  std::unique_ptr<Replay> r_;
  std::vector<Source> sources_;
  std::vector<eng::Brush> brushes_;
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
