// Several submitting threads, a discarding connection thread and the
// generator at once (run it under ThreadSanitizer): every record returns to
// the pool and the queue's counts stay consistent.
#include <atomic>
#include <random>

#include "rig.h"

using namespace vxtest;

namespace {

TEST(Stress, SubmittersDiscarderAndGeneratorAgree) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  VXINSTANCE* pvx = &rig.vx;
  std::atomic<bool> stop{false};

  // Two submitters: with the high watermark at 128, the pool of 132 covers
  // two held submitters, the command being generated and its replacement.
  auto submitter = [&](unsigned seed) {
    std::mt19937 rng(seed);
    auto coord = [&](LONG max) { return static_cast<LONG>(rng() % static_cast<unsigned>(max)); };
    for (int i = 0; i < 3000; i++) {
      const LONG l = coord(600), t = coord(440);
      const RECTL r{l, t, l + 1 + coord(640 - l), t + 1 + coord(480 - t)};
      const ULONG tag = static_cast<ULONG>(i);
      switch (rng() % 6) {
        case 0: rig.Fill(r, tag); break;
        case 1: rig.Fill(r, tag, 0); break;
        case 2: {
          const LONG dy = coord(r.top + 1);
          rig.Scroll(r, RECTL{r.left, r.top - dy, r.right, r.bottom - dy}, tag);
          break;
        }
        case 3:
          SubmitVXCommand(pvx, rig.Make(VXCOMMAND_PATBLT, VXG_OPAQUE, r, tag, Fake::FailAfterPart));
          break;
        case 4: {
          // An operation that reads the destination follows the pending
          // shadow-buffer rule.
          PRTL_CRITICAL_SECTION pLock = nullptr;
          if (!CoveredByPendingTrick(pvx, &r, &pLock)) {
            SubmitVXCommand(pvx, rig.Make(VXCOMMAND_PATBLT, 0, r, tag), pLock != nullptr);
          }
          if (pLock != nullptr) RtlLeaveCriticalSection(pLock);
          break;
        }
        default: SubmitBitBltTrick(pvx, &r); break;
      }
    }
  };
  std::thread a(submitter, 1u);
  std::thread b(submitter, 2u);
  std::thread discarder([&] {
    while (!stop.load()) {
      DiscardQueuedCommands(pvx);
      std::this_thread::yield();
    }
  });
  a.join();
  b.join();
  stop = true;
  discarder.join();
  rig.Drain();

  VXEnterQueueLock(pvx);
  EXPECT_EQ(rig.gen.QueueEntryCount, 0u);
  EXPECT_EQ(rig.gen.pQueueHead, nullptr);
  EXPECT_EQ(rig.gen.pQueueTail, nullptr);
  for (ULONG k = 0; k < VXCOMMAND_KINDS; k++) EXPECT_EQ(rig.gen.QueuedByKind[k], 0u) << k;
  EXPECT_EQ(rig.gen.QueuedReaders, 0u);
  EXPECT_EQ(rig.gen.cLowWatermarkWaiters, 0u);
  VXLeaveQueueLock(pvx);
  EXPECT_EQ(rig.gen.OutstandingVXCommands, 0);
  EXPECT_EQ(rig.FreeListLength(), VXC_POOL_SIZE);
  EXPECT_GE(rig.gen.Stats.OpsRequested, 6000);
  EXPECT_TRUE(rig.platform.Assertions().empty());
}

}  // namespace
