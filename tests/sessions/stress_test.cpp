// Several sessions in one process, each driven from three threads at once as
// a host drives it: the engine's drawing thread, its pointer thread and the
// host's connection thread (shadows joining and leaving, a client coming
// back with other cache sizes, between drawing calls). Every thread makes a fixed number of calls;
// the pointer thread goes on until the others are done. At the end every
// client must show its session's shadow screen and every command record must
// be back in its pool.
#include "../pointer/pointer_fixture.h"

#include <vxgen/vxgen.h>
#include "random_drawing.h"

#include <vxreplay/replay.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

constexpr LONG kWidth = 640, kHeight = 480;
constexpr int kDrawingCalls = 150;
constexpr int kConnectionRounds = 6;
constexpr int kMinPointerCalls = 40;

class Session {
 public:
  Session(bool is256, unsigned seed) : is256_(is256), draw_(seed) {
    ReplayOptions o;
    o.name = "SessionStress." + std::to_string(seed);
    r_ = std::make_unique<Replay>(o);
  }

  bool Start() {
    if (!r_->ok() || r_->Connect(PrefsFor(is256_, {kWidth, kHeight}, 256 * 1024)) != 0) return false;
    if (!r_->Enable()) return false;
    draw_.AddSources(is256_ ? BMF_8BPP : BMF_4BPP, 48, 32, 3, 29, 7);
    draw_.AddBrush(eng::Brush::Solid(3));
    draw_.AddBrush(eng::Brush::Solid(is256_ ? 200 : 12));
    draw_.AddBrush(eng::Brush::Hatch(HS_DIAGCROSS, 1, is256_ ? 250 : 14));
    for (ULONG i = 0; i < 4; ++i) masks_.push_back(vx::test::Mask(i + 1));
    colour_ = vx::test::Image(7, is256_ ? BMF_8BPP : BMF_4BPP, is256_ ? vx::test::kWide : vx::test::kSixteen,
                              is256_ ? 6 : 16);
    return true;
  }

  // Returns the index of the first drawing call that failed, or -1. The
  // host connects clients between drawing calls (a client joining takes
  // everything written from its connection on, so the drawing of the session
  // pauses for it): after each batch the drawing waits for that round.
  int Draw() {
    int failed = -1;
    for (int i = 0; i < kDrawingCalls; ++i) {
      if (failed < 0 && !draw_.Call(*r_, i % 3)) failed = i;
      if ((i + 1) % (kDrawingCalls / kConnectionRounds) == 0) {
        const int round = (i + 1) / (kDrawingCalls / kConnectionRounds);
        std::unique_lock lock(turnMutex_);
        quiet_ = round;
        turn_.notify_all();
        turn_.wait(lock, [&] { return resumed_ >= round; });
      }
    }
    return failed;
  }

  // Shadows join and leave; the first client leaves and a new one with
  // smaller caches takes its place.
  void Connections() {
    static constexpr ULONG kLarge[] = {1024 * 1024, 65536, 0};
    for (int round = 0; round < kConnectionRounds; ++round) {
      {
        std::unique_lock lock(turnMutex_);
        turn_.wait(lock, [&] { return quiet_ > round; });
      }
      Round(round, kLarge[round % 3]);
      std::lock_guard lock(turnMutex_);
      resumed_ = round + 1;
      turn_.notify_all();
    }
  }

  void Round(int round, ULONG large) {
    {
      const int shadow = r_->Connect(PrefsFor(is256_, {kWidth, kHeight}, large, round % 2 ? 2048 : 8192));
      if (round == kConnectionRounds / 2) {
        r_->Disconnect(0);
        r_->Connect(PrefsFor(is256_, {kWidth, kHeight}, 65536, 4096));
      }
      if (shadow >= 0 && round % 2 == 0) r_->Disconnect(shadow);
    }
  }

  // Shapes, moves and hides until the other threads are done.
  void Pointer(const std::atomic<int>& othersRunning) {
    for (ULONG n = 0; othersRunning.load() > 0 || n < kMinPointerCalls; ++n) {
      const eng::Bitmap& m = masks_[n % masks_.size()];
      r_->SetPointerShape(m.so(), n % 3 == 0 ? colour_.so() : nullptr, nullptr, static_cast<LONG>(n % 32), 5,
                          static_cast<LONG>((n * 31) % kWidth), static_cast<LONG>((n * 17) % kHeight));
      r_->MovePointer(static_cast<LONG>((n * 13) % kWidth), static_cast<LONG>((n * 7) % kHeight));
      if (n % 11 == 0) r_->MovePointer(-1, 0);
    }
    // The last shape once more, so that the final check sees it shown.
    r_->SetPointerShape(masks_[0].so(), nullptr, nullptr, 0, 0, 10, 10);
  }

  Replay& replay() { return *r_; }

 private:
  bool is256_;
  std::mutex turnMutex_;
  std::condition_variable turn_;
  int quiet_ = 0, resumed_ = 0;  // drawing batches done, connection rounds done
  vx::test::RandomDrawing draw_;
  std::unique_ptr<Replay> r_;
  std::vector<eng::Bitmap> masks_;
  eng::Bitmap colour_;
};

ULONG FreeListLength(const VXGENSTATE& gen) {
  ULONG n = 0;
  for (const VXCOMMAND* p = gen.VXCFreeList; p != nullptr; p = p->pNext) ++n;
  return n;
}

TEST(SessionStress, DrawingPointerAndConnectionThreadsInSeveralSessions) {
  constexpr int kSessions = 3;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<Session>(i != 1, 31 + static_cast<unsigned>(i)));
    ASSERT_TRUE(sessions.back()->Start()) << i;
  }
  std::vector<int> failed(kSessions, -2);
  std::vector<std::atomic<int>> running(kSessions);
  std::latch go(kSessions * 3);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    Session& s = *sessions[static_cast<size_t>(i)];
    std::atomic<int>& others = running[static_cast<size_t>(i)];
    others = 2;
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      failed[static_cast<size_t>(i)] = s.Draw();
      --others;
    });
    threads.emplace_back([&] {
      go.arrive_and_wait();
      s.Connections();
      --others;
    });
    threads.emplace_back([&] {
      go.arrive_and_wait();
      s.Pointer(others);
    });
  }
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kSessions; ++i) {
    Replay& r = sessions[static_cast<size_t>(i)]->replay();
    EXPECT_EQ(failed[static_cast<size_t>(i)], -1) << "session " << i;
    std::string report;
    EXPECT_TRUE(r.Compare(&report)) << "session " << i << ": " << report;
    const VXGENSTATE& gen = *r.instance()->pGen;
    EXPECT_EQ(gen.OutstandingVXCommands, 0) << "session " << i;
    EXPECT_EQ(FreeListLength(gen), VXC_POOL_SIZE) << "session " << i;
    EXPECT_TRUE(r.platform().Assertions().empty()) << "session " << i;
  }
}

}  // namespace
}  // namespace vx::client
