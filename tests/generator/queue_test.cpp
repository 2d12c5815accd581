// The queue: toss and trim, the pending shadow-buffer rule, flow control.
// The generator thread is held inside a first command while a case builds
// its queue, then released to send what survived.
#include <atomic>

#include "rig.h"

using namespace vxtest;

namespace {

// Matches the size the rig uses by default.
constexpr RECTL kScreen{0, 0, 640, 480};

// The command that holds the generator has already left the queue, so queue sizes in these cases
// count just what the case submitted. Its kind is not VXCOMMAND_PATBLT, so it does not appear in
// the default DoneTags() either.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start leaves SetUp here; Block() would otherwise wait for a generator thread that
    // may not be running.
    ASSERT_TRUE(rig.Start());
    rig.Block();
  }
  void TearDown() override {
    // The release must come before the drain, because the held command counts as outstanding and
    // the drain would never end. Releasing again after a case has done so changes nothing.
    rig.Release();
    rig.Drain();
    EXPECT_TRUE(rig.platform.Assertions().empty());
  }
  // Gives the tags of the fills in the order they were sent. Screen copies and other kinds are
  // left out.
  std::vector<ULONG> SentAfterRelease() {
    rig.Release();
    rig.Drain();
    return rig.DoneTags();
  }
  RECTL RectOf(ULONG tag) {
    // The records are read after the queue lock is dropped, which works because the held generator
    // takes nothing off the queue. A tossed command gives the -1 rectangle, which equals no
    // expected area.
    for (VXCOMMAND* p : rig.Queue()) {
      if (p->CmdID == VXCOMMAND_PATBLT && VXOpData<FakeOp>(p)->tag == tag) return p->AffectsRect;
    }
    return RECTL{-1, -1, -1, -1};
  }
  Rig rig;
};

TEST_F(Queue, FullScreenFillTossesTenSmallFills) {
  // The fills are 40 wide and 50 apart, so they do not overlap and cannot toss one another before
  // the big one arrives.
  for (ULONG i = 0; i < 10; i++) rig.Fill(RECTL{LONG(i) * 50, 10, LONG(i) * 50 + 40, 60}, i);
  const LONG tossed = rig.gen.Stats.OpsTossed;
  rig.Fill(kScreen, 99);
  EXPECT_EQ(rig.gen.Stats.OpsTossed - tossed, 10);
  EXPECT_EQ(SentAfterRelease(), std::vector<ULONG>{99});
}

TEST_F(Queue, TrimsTheCoveredBandAndKeepsBoth) {
  struct Case {
    RECTL painted;
    RECTL trimmed;
  };
  // Older fill (100,100)-(300,300) under each painted band.
  const Case cases[] = {
      {{100, 100, 300, 200}, {100, 200, 300, 300}},  // top half
      {{50, 50, 200, 350}, {200, 100, 300, 300}},    // left band
      {{250, 0, 400, 400}, {100, 100, 250, 300}},    // right band
      {{90, 280, 310, 310}, {100, 100, 300, 280}},   // bottom band
      {{150, 150, 250, 250}, {100, 100, 300, 300}},  // a hole: unchanged
  };
  ULONG tag = 1;
  for (const Case& c : cases) {
    const ULONG older = tag++;
    rig.Fill(RECTL{100, 100, 300, 300}, older);
    rig.Fill(c.painted, tag++);
    EXPECT_TRUE(RectOf(older) == c.trimmed) << "case " << older;
    // Empties the queue so that the next case's fills do not meet the ones from this case.
    DiscardQueuedCommands(&rig.vx);
  }
  rig.Fill(RECTL{0, 0, 200, 200}, 100);
  rig.Fill(RECTL{0, 0, 200, 100}, 101);
  EXPECT_EQ(SentAfterRelease(), (std::vector<ULONG>{100, 101}));
}

TEST_F(Queue, LeftThenRightCoverDropsTheOlderCommand) {
  rig.Fill(RECTL{0, 0, 200, 100}, 1);
  rig.Fill(RECTL{0, 0, 100, 100}, 2);
  EXPECT_TRUE(RectOf(1) == (RECTL{100, 0, 200, 100}));
  // The third fill does not cover the original area of the first, but it covers the right half
  // left by the trim, so the first is dropped.
  rig.Fill(RECTL{100, 0, 200, 100}, 3);
  EXPECT_EQ(SentAfterRelease(), (std::vector<ULONG>{2, 3}));
}

TEST_F(Queue, ALaterReaderKeepsTheOlderFill) {
  // Newer commands that read what the older fill drew: an XOR over part of
  // it, and a copy from it.
  rig.Fill(RECTL{0, 0, 100, 100}, 1);
  // Without VXG_OPAQUE the result depends on what is already on the screen. Fill 3 covers fill 1
  // completely, yet fill 1 must stay because this command comes between them and needs its pixels.
  rig.Fill(RECTL{50, 50, 150, 150}, 2, /*Flags=*/0);
  rig.Fill(RECTL{0, 0, 100, 100}, 3);
  EXPECT_EQ(rig.Queue().size(), 3u);

  rig.Fill(RECTL{200, 0, 300, 100}, 4);
  // The source is exactly the area of fill 4, so the later fill 6 may not remove fill 4 before the
  // copy has read it.
  rig.Scroll(RECTL{400, 0, 500, 100}, RECTL{200, 0, 300, 100}, 5);
  rig.Fill(RECTL{200, 0, 300, 100}, 6);
  EXPECT_EQ(rig.Queue().size(), 6u);
  // Tag 5 is absent because it belongs to the screen copy, which this list does not report; it was
  // not tossed.
  EXPECT_EQ(SentAfterRelease(), (std::vector<ULONG>{1, 2, 3, 4, 6}));
}

TEST_F(Queue, SmallCoversAndWideClipsTossNothing) {
  struct Case {
    RECTL painted;
    bool tosses;
  };
  // 640 x 480: the minimum toss area is 40 x 30 = 1200.
  const Case cases[] = {
      {{0, 0, 40, 29}, false},
      {{0, 0, 40, 30}, true},
  };
  for (const Case& c : cases) {
    rig.Fill(c.painted, 1);
    rig.Fill(c.painted, 2);
    // A cover of 40 x 29 is 1160 pixels and falls short, while 40 x 30 is exactly 1200 and counts,
    // so the limit is inclusive.
    EXPECT_EQ(rig.Queue().size(), c.tosses ? 1u : 2u) << c.painted.bottom;
    DiscardQueuedCommands(&rig.vx);
  }
}

TEST_F(Queue, CoveringRectanglesComeFromTheClip) {
  VXINSTANCE* pvx = &rig.vx;
  auto withList = [&](ULONG n, RECTL each) {
    VXCOMMAND* p = rig.Make(VXCOMMAND_PATBLT, VXG_OPAQUE, kScreen, 2);
    // The list is allocated against the command and is released with it, whether the command is
    // tossed, discarded or sent.
    auto* pList = static_cast<ENUMRECTS*>(CtxAlloc(pvx, p, VX_CLIPLIST_BYTES));
    pList->c = n;
    RECTL* prcl = &pList->arcl[0];
    for (ULONG i = 0; i < n; i++) prcl[i] = each;
    p->pComplexClipRects = pList;
    p->cClipRects = static_cast<USHORT>(n);
    SubmitVXCommand(pvx, p);
  };
  // Four clip rectangles over the older fill toss it; five toss nothing.
  rig.Fill(RECTL{0, 0, 100, 100}, 1);
  withList(4, RECTL{0, 0, 100, 100});
  EXPECT_EQ(rig.Queue().size(), 1u);
  DiscardQueuedCommands(pvx);
  rig.Fill(RECTL{0, 0, 100, 100}, 1);
  // A single one of these rectangles would cover the older fill, so it is the number of rectangles
  // that keeps the fill in the queue.
  withList(5, RECTL{0, 0, 100, 100});
  EXPECT_EQ(rig.Queue().size(), 2u);
  DiscardQueuedCommands(pvx);

  // A clip rectangle reaching beyond the command's area covers only the area.
  rig.Fill(RECTL{100, 100, 200, 200}, 1);
  // The command paints 60 x 60 pixels, well above the minimum, so its size is not why nothing is
  // tossed. Taking the full-screen clip as the covered area would wrongly drop the fill at
  // (100,100).
  VXCOMMAND* p = rig.Make(VXCOMMAND_PATBLT, VXG_OPAQUE, RECTL{0, 0, 60, 60}, 2);
  p->cClipRects = 1;
  p->SimpleClipRect = kScreen;
  SubmitVXCommand(pvx, p);
  EXPECT_EQ(rig.Queue().size(), 2u);
}

TEST_F(Queue, ScreenCopyTrimKeepsSourceAligned) {
  rig.Scroll(RECTL{0, 0, 100, 100}, RECTL{10, 20, 110, 120}, 1);
  rig.Fill(RECTL{0, 0, 100, 40}, 2);
  // Queue() lists the newest first, so the last element is the copy. The pointer may be used while
  // the copy is still queued, which ends with fill 4.
  VXCOMMAND* pCopy = rig.Queue().back();
  EXPECT_TRUE(pCopy->AffectsRect == (RECTL{0, 40, 100, 100}));
  // The source moves with the destination: the top edge goes from 0 to 40 and the source top from
  // 20 to 60. If one moved alone, the copy would take its pixels from the wrong place.
  EXPECT_TRUE(pCopy->DependsOnRect == (RECTL{10, 60, 110, 120}));
  rig.Fill(RECTL{60, 0, 200, 200}, 3);
  EXPECT_TRUE(pCopy->AffectsRect == (RECTL{0, 40, 60, 100}));
  // The right edge drops from 100 to 60, so the source's right edge drops by the same 40, from 110
  // to 70.
  EXPECT_TRUE(pCopy->DependsOnRect == (RECTL{10, 60, 70, 120}));
  rig.Fill(RECTL{0, 0, 300, 300}, 4);
  EXPECT_EQ(SentAfterRelease(), std::vector<ULONG>{4});
  EXPECT_TRUE(rig.DoneTags(VXCOMMAND_SCRTOSCR).empty());
}

TEST_F(Queue, ScreenCopyTrimOfLeftAndBottomBands) {
  struct Case {
    RECTL painted;
    RECTL dst, src;  // after the trim
  };
  // A copy to (100,100)-(300,300) from 30 pixels right and 20 down.
  const Case cases[] = {
      {{50, 50, 150, 350}, {150, 100, 300, 300}, {180, 120, 330, 320}},  // left band
      {{90, 250, 310, 310}, {100, 100, 300, 250}, {130, 120, 330, 270}},  // bottom band
  };
  for (const Case& c : cases) {
    rig.Scroll(RECTL{100, 100, 300, 300}, RECTL{130, 120, 330, 320}, 1);
    rig.Fill(c.painted, 2);
    VXCOMMAND* pCopy = rig.Queue().back();
    EXPECT_TRUE(pCopy->AffectsRect == c.dst) << c.painted.left;
    EXPECT_TRUE(pCopy->DependsOnRect == c.src) << c.painted.left;
    DiscardQueuedCommands(&rig.vx);
  }
}

TEST_F(Queue, PendingTrickAbsorbsReadersInsideIt) {
  VXINSTANCE* pvx = &rig.vx;
  PRTL_CRITICAL_SECTION pLock = nullptr;
  // No trick queued: the caller keeps the lock for its submission.
  EXPECT_FALSE(CoveredByPendingTrick(pvx, &kScreen, &pLock));
  ASSERT_EQ(pLock, &rig.gen.QueueLock);
  // The call entered the lock, so the caller must leave it, here and also after the covered case
  // below.
  RtlLeaveCriticalSection(pLock);

  const RECTL trick{0, 0, 200, 200};
  ASSERT_TRUE(SubmitBitBltTrick(pvx, &trick));
  const LONG requested = rig.gen.Stats.OpsRequested;
  const LONG tossed = rig.gen.Stats.OpsTossed;
  const RECTL inside{10, 10, 50, 50};
  EXPECT_TRUE(CoveredByPendingTrick(pvx, &inside, &pLock));
  ASSERT_EQ(pLock, &rig.gen.QueueLock);
  RtlLeaveCriticalSection(pLock);
  // An absorbed command counts as requested and as tossed although no record was made for it, and
  // the queue still holds just the trick.
  EXPECT_EQ(rig.gen.Stats.OpsRequested, requested + 1);
  EXPECT_EQ(rig.gen.Stats.OpsTossed, tossed + 1);
  EXPECT_EQ(rig.Queue().size(), 1u);
}

TEST_F(Queue, PartlyCoveredOrTouchedTrickMakesTheReaderWaitForTheDrain) {
  VXINSTANCE* pvx = &rig.vx;
  struct Case {
    RECTL reader;
    bool touch;  // a newer command draws into the trick's area first
  };
  // The first reader sticks out of the trick's area. The second lies inside it and does not even
  // overlap the newer fill, but any newer drawing in the trick's area is enough to make it wait.
  const Case cases[] = {{{150, 150, 250, 250}, false}, {{10, 10, 50, 50}, true}};
  for (const Case& c : cases) {
    // SetUp() already holds the generator for the first case; later cases must hold it again
    // because the previous one released it.
    if (&c != &cases[0]) rig.Block();
    const RECTL trick{0, 0, 200, 200};
    ASSERT_TRUE(SubmitBitBltTrick(pvx, &trick));
    // At 10 x 10 pixels and without VXG_OPAQUE this fill cannot toss or trim the trick.
    if (c.touch) rig.Fill(RECTL{150, 150, 160, 160}, 1, 0);
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      // Starts out non-null so that the null seen afterwards must have been written by the call.
      PRTL_CRITICAL_SECTION pLock = &rig.gen.QueueLock;
      EXPECT_FALSE(CoveredByPendingTrick(pvx, &c.reader, &pLock));
      EXPECT_EQ(pLock, nullptr);  // not held after the wait
      EXPECT_EQ(rig.gen.OutstandingVXCommands, 0);
      returned = true;
    });
    // The reader is blocked on the drain, not merely late.
    while (EventWaiters(rig.gen.VXCNoOutstandingCommandsEvent) == 0) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    rig.Release();
    reader.join();
    // The tricks add up over the cases. One more each time shows that the trick was really sent
    // before the reader went on.
    EXPECT_EQ(rig.Tricks().size(), &c == &cases[0] ? 1u : 2u);
  }
}

TEST_F(Queue, SubmitterBlocksAboveTheHighWatermarkUntilBelowLow) {
  // Commands too small to toss anything.
  for (ULONG i = 0; i < VXC_HIGH_WATERMARK; i++) rig.Fill(RECTL{0, 0, 2, 2}, i);
  EXPECT_EQ(rig.gen.QueueEntryCount, VXC_HIGH_WATERMARK);
  std::atomic<ULONG> seenOnReturn{0};
  // The extra fill needs its own thread: it does not return while the generator is held, and the
  // test must go on to release it.
  std::thread submitter([&] {
    rig.Fill(RECTL{0, 0, 2, 2}, 1000);  // the 129th
    VXEnterQueueLock(&rig.vx);
    seenOnReturn = rig.gen.QueueEntryCount;
    VXLeaveQueueLock(&rig.vx);
  });
  rig.WaitUntil([](const VXGENSTATE& g) { return g.cLowWatermarkWaiters == 1; });
  // The command is already in the queue when its submitter starts to wait, which is why the count
  // is one above the watermark.
  EXPECT_EQ(rig.gen.QueueEntryCount, VXC_HIGH_WATERMARK + 1);
  rig.Release();
  submitter.join();
  // Nobody else submits meanwhile, so the count can just fall between the wake-up and this
  // reading.
  EXPECT_LT(seenOnReturn.load(), VXC_LOW_WATERMARK);
  rig.Drain();
  EXPECT_EQ(rig.DoneTags().size(), VXC_HIGH_WATERMARK + 1);
}

TEST_F(Queue, DiscardReleasesASubmitterHeldAtTheWatermark) {
  for (ULONG i = 0; i < VXC_HIGH_WATERMARK; i++) rig.Fill(RECTL{0, 0, 2, 2}, i);
  std::thread submitter([&] { rig.Fill(RECTL{0, 0, 2, 2}, 1000); });
  rig.WaitUntil([](const VXGENSTATE& g) { return g.cLowWatermarkWaiters == 1; });
  // The generator is still held, so nothing but the discard can bring the count down. It has to
  // wake the waiting submitter too, or the join below would hang.
  DiscardQueuedCommands(&rig.vx);
  submitter.join();
  // The submitter's own command was queued before it waited, so it is discarded along with the
  // others.
  EXPECT_EQ(rig.gen.QueueEntryCount, 0u);
}

}  // namespace
