// The generator thread: start-up and retirement, dispatch, the failure path,
// whole-command output and queue and toss disabled.
#include <atomic>

#include "rig.h"

using namespace vxtest;

namespace {

// The bytes a Fake::Send command with this tag produces.
std::vector<BYTE> Sent(ULONG tag) {
  std::vector<BYTE> b{0xF0, 0, 0, 0, 0};
  std::memcpy(b.data() + 1, &tag, 4);
  return b;
}

std::vector<BYTE> Concat(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Generator, FailedCommandIsReplacedByATrickQueuedNewest) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  rig.Block();
  rig.Fill(RECTL{10, 10, 50, 30}, 1);
  VXCOMMAND* pFail = rig.Make(VXCOMMAND_PATBLT, 0, RECTL{10, 10, 50, 30}, 2, Fake::FailAfterPart);
  SubmitVXCommand(&rig.vx, pFail);
  rig.Fill(RECTL{300, 300, 310, 310}, 3);
  rig.Release();
  rig.Drain();

  const std::vector<Generated> done = rig.Done();
  ASSERT_EQ(done.size(), 5u);
  EXPECT_EQ(done[3].tag, 3u);  // queued before the failure, sent before the trick
  EXPECT_EQ(done[4].CmdID, VXCOMMAND_BITBLTTRICK);
  EXPECT_TRUE(done[4].rcl == (RECTL{10, 10, 50, 30}));
  // Nothing of the failed command reached the client: its first part was
  // held with it and dropped.
  EXPECT_EQ(rig.Bytes(), Concat({Sent(0xB10C), Sent(1), Sent(3), Sent(0)}));
  EXPECT_EQ(rig.gen.Stats.OpsSent, 5);
  EXPECT_EQ(rig.tx.current_txcount, 0u);
}

TEST(Generator, FailureAlsoRepaintsWhatAQueuedScrollCopiedFromIt) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  rig.Block();
  // A fill fails; a scroll queued after it copies part of its area upward,
  // and a second copy moves that destination again.
  SubmitVXCommand(&rig.vx,
                  rig.Make(VXCOMMAND_PATBLT, VXG_OPAQUE, RECTL{0, 100, 200, 200}, 1,
                           Fake::FailAfterPart));
  rig.Scroll(RECTL{0, 50, 200, 150}, RECTL{0, 60, 200, 160}, 2);
  rig.Scroll(RECTL{300, 50, 500, 100}, RECTL{0, 50, 200, 100}, 3);
  rig.Scroll(RECTL{300, 300, 400, 400}, RECTL{500, 300, 600, 400}, 4);  // unrelated
  rig.Release();
  rig.Drain();
  // The failed area and both stale destinations end as shadow-buffer pixels
  // (the newest replacement may toss or trim what it covers).
  const std::vector<RECTL> tricks = rig.Tricks();
  auto covered = [&](const RECTL& area) {
    for (LONG y = area.top; y < area.bottom; y++) {
      for (LONG x = area.left; x < area.right; x++) {
        bool in = false;
        for (const RECTL& t : tricks) in |= t.left <= x && x < t.right && t.top <= y && y < t.bottom;
        if (!in) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(covered(RECTL{0, 100, 200, 200}));
  EXPECT_TRUE(covered(RECTL{0, 50, 200, 150}));
  EXPECT_TRUE(covered(RECTL{300, 50, 500, 100}));
  EXPECT_FALSE(covered(RECTL{300, 300, 400, 400}));
  EXPECT_EQ(rig.DoneTags(VXCOMMAND_SCRTOSCR).back(), 4u);
}

TEST(Generator, ClipProcessingOnlyForVisibleCommands) {
  Rig rig;
  rig.gen.pfnIntersectClipping = [](VXINSTANCE* pvx, VXCOMMAND* pCmd) -> BOOL {
    Rig::Of(pvx)->cleanedTags.push_back(VXOpData<FakeOp>(pCmd)->tag);
    return VXOpData<FakeOp>(pCmd)->tag != 2;  // tag 2 is clipped away
  };
  ASSERT_TRUE(rig.Start());
  rig.Submit(VXCOMMAND_SETPALETTE, VXG_NOTVISIBLE, RECTL{0, 0, 1, 1}, 1);
  rig.Fill(RECTL{0, 0, 10, 10}, 2);
  rig.Fill(RECTL{0, 0, 10, 10}, 3, 0);
  rig.Drain();
  EXPECT_EQ(rig.cleanedTags, (std::vector<ULONG>{2, 3}));
  EXPECT_EQ(rig.DoneTags(), std::vector<ULONG>{3});
  EXPECT_EQ(rig.DoneTags(VXCOMMAND_SETPALETTE), std::vector<ULONG>{1});
  // The clipped-away command is neither sent nor tossed.
  EXPECT_EQ(rig.gen.Stats.OpsRequested, 3);
  EXPECT_EQ(rig.gen.Stats.OpsSent, 2);
  EXPECT_EQ(rig.gen.Stats.OpsTossed, 0);
}

TEST(Generator, UnregisteredKindsSucceedQuietly) {
  Rig rig;
  ASSERT_TRUE(VXGenRegister(&rig.vx, 0, nullptr, nullptr));
  ASSERT_TRUE(VXGenRegister(&rig.vx, VXCOMMAND_TEXTOUT, nullptr, nullptr));
  ASSERT_TRUE(rig.Start());
  rig.Submit(0, VXG_NOTVISIBLE, RECTL{0, 0, 1, 1});
  rig.Submit(VXCOMMAND_TEXTOUT, 0, RECTL{0, 0, 8, 8});
  rig.Drain();
  EXPECT_TRUE(rig.platform.Captured("VXCommand_ASSERT!!!!!!!!!"));
  EXPECT_TRUE(rig.Tricks().empty());
  EXPECT_EQ(rig.gen.Stats.OpsSent, 2);
}

TEST(Generator, StagedCommandIsFlushedWhenTheQueueRunsDry) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  rig.Block();
  // The first command's 10 bytes are staged while the second is queued; the
  // second produces nothing, and the first must not wait for later output.
  rig.Submit(VXCOMMAND_PATBLT, 0, RECTL{0, 0, 5, 5}, 7, Fake::SendTenBytes);
  rig.Submit(VXCOMMAND_PATBLT, 0, RECTL{0, 0, 5, 5}, 8, Fake::Nothing);
  rig.Release();
  ASSERT_TRUE(rig.WaitForBytes(15));
  std::vector<BYTE> ten = Sent(7);
  ten.insert(ten.end(), 5, 0xEE);
  EXPECT_EQ(rig.Bytes(), Concat({Sent(0xB10C), ten}));
}

TEST(Generator, RetirementDiscardsQueuedCommands) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  rig.Block();
  for (ULONG i = 0; i < 50; i++) rig.Fill(RECTL{0, 0, 2, 2}, i + 1);
  std::thread retire([&] { RetireVXGen(&rig.vx); });
  rig.WaitUntil([](const VXGENSTATE& g) { return g.QueueEntryCount == 0; });
  rig.Release();  // the command being generated finishes
  retire.join();
  EXPECT_TRUE(rig.DoneTags().empty());
  EXPECT_TRUE(rig.platform.Captured("Goodnight"));
  EXPECT_FALSE(rig.gen.fStarted);
  EXPECT_EQ(rig.gen.pPool, nullptr);
  EXPECT_TRUE(rig.platform.Assertions().empty());
}

TEST(Generator, RetirementPrintsThePercentageSent) {
  struct Case {
    LONG requested, sent, tossed;
    const char* line;
  };
  const Case cases[] = {
      {200, 150, 40, "\tPercent of operations sent  : 75"},
      {0, 0, 0, "\tPercent of operations sent  : 100"},
  };
  for (const Case& c : cases) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    rig.gen.Stats.OpsRequested = c.requested;
    rig.gen.Stats.OpsSent = c.sent;
    rig.gen.Stats.OpsTossed = c.tossed;
    RetireVXGen(&rig.vx);
    EXPECT_TRUE(rig.platform.Captured(c.line)) << c.requested;
    EXPECT_TRUE(rig.platform.Captured("Queue and Toss statistics for closing winstation:"));
    EXPECT_TRUE(rig.platform.Captured("Rectangle intersection statistics :"));
  }
}

TEST(Generator, StartUpTwiceChangesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  VXCOMMAND* pPool = rig.gen.pPool;
  HANDLE hThread = rig.gen.hThread;
  EXPECT_TRUE(InitVXGen(&rig.vx));
  EXPECT_EQ(rig.gen.pPool, pPool);
  EXPECT_EQ(rig.gen.hThread, hThread);
  EXPECT_TRUE(rig.platform.Captured("** Queueing and Tossing is ENABLED"));
  EXPECT_TRUE(rig.platform.Captured("** Module build date May 15 1998"));
  EXPECT_EQ(rig.gen.MinTossArea, 1200u);
}

TEST(Generator, EveryStartUpFailureUnwinds) {
  struct Case {
    vx::Fault fault;
    unsigned nth;  // counted from the start of InitVXGen
    const char* trace;
  };
  const Case cases[] = {
      {vx::Fault::Heap, 1, "Command structure allocation failed in InitVXGen()"},
      {vx::Fault::CriticalSection, 1, "Error creating pool semaphore"},
      {vx::Fault::CriticalSection, 2, "Error creating Queue semaphore"},
      {vx::Fault::Event, 1, "Error creating VXCQueueNoLongerEmptyEvent"},
      {vx::Fault::Event, 2, "Error creating VXCNoOutstandingCommandsEvent"},
      {vx::Fault::Event, 3, "Error creating VXCQueueLowWatermarkEvent"},
      {vx::Fault::Event, 4, "Error creating VXCWaitThreadDeathEvent"},
      {vx::Fault::Thread, 1, "Error creating background thread"},
  };
  for (const Case& c : cases) {
    Rig rig;
    ASSERT_TRUE(TransmitOpen(&rig.vx));
    const size_t heap = rig.platform.OutstandingHeapBlocks();
    const LONG blocks = rig.vx.DbgAlloc.OutstandingAllocations;
    rig.platform.FailNth(c.fault, c.nth);
    EXPECT_FALSE(InitVXGen(&rig.vx)) << c.trace;
    EXPECT_TRUE(rig.platform.Captured(c.trace)) << c.trace;
    EXPECT_FALSE(rig.gen.fStarted);
    EXPECT_EQ(rig.platform.OutstandingHeapBlocks(), heap) << c.trace;
    EXPECT_EQ(rig.vx.DbgAlloc.OutstandingAllocations, blocks) << c.trace;
    // Nothing is left half made: the next start-up works.
    rig.platform.FailNth(c.fault, 0);
    EXPECT_TRUE(InitVXGen(&rig.vx)) << c.trace;
  }
}

TEST(Generator, QueueAndTossDisabledGeneratesOnTheSubmittingThread) {
  Rig rig;
  rig.platform.SetDword(kFlagsKey, "QVAVexlaneFlags", 0xFFFFFFFE);
  ASSERT_TRUE(rig.Start());
  EXPECT_TRUE(rig.platform.Captured("** Queueing and Tossing is DISABLED"));
  rig.Fill(RECTL{0, 0, 100, 100}, 1);
  rig.Fill(RECTL{0, 0, 100, 100}, 2);  // would toss the first if queued
  SubmitVXCommand(&rig.vx, rig.Make(VXCOMMAND_PATBLT, VXG_OPAQUE, RECTL{5, 6, 7, 8}, 3,
                                    Fake::FailAfterPart));
  const std::vector<Generated> done = rig.Done();
  ASSERT_EQ(done.size(), 4u);
  for (const Generated& d : done) EXPECT_EQ(d.thread, std::this_thread::get_id());
  EXPECT_EQ(done[3].CmdID, VXCOMMAND_BITBLTTRICK);
  EXPECT_TRUE(done[3].rcl == (RECTL{5, 6, 7, 8}));
  EXPECT_EQ(rig.Bytes(), Concat({Sent(1), Sent(2), Sent(0)}));
  EXPECT_EQ(rig.gen.OutstandingVXCommands, 0);
  EXPECT_EQ(rig.gen.Stats.OpsSent, 3);
  EXPECT_TRUE(rig.platform.Assertions().empty());
}

TEST(Generator, QueueAndTossDisabledCutsTheClipToTheArea) {
  Rig rig;
  rig.gen.pfnIntersectClipping = IntersectClipping;
  rig.platform.SetDword(kFlagsKey, "QVAVexlaneFlags", 0);
  ASSERT_TRUE(rig.Start());
  struct Case {
    RECTL clip;
    bool drawn;
    RECTL cut;
  };
  // The fill covers (100,100)-(200,200); the engine's clip may reach beyond
  // it, even beyond the screen.
  const Case cases[] = {
      {{-50, 150, 2000, 170}, true, {100, 150, 200, 170}},
      {{120, 120, 130, 130}, true, {120, 120, 130, 130}},
      {{300, 300, 400, 400}, false, {}},
  };
  ULONG tag = 1;
  for (const Case& c : cases) {
    VXCOMMAND* p = rig.Make(VXCOMMAND_PATBLT, VXG_OPAQUE, RECTL{100, 100, 200, 200}, tag++);
    p->cClipRects = 1;
    p->SimpleClipRect = c.clip;
    SubmitVXCommand(&rig.vx, p);
    const std::vector<Generated> done = rig.Done();
    if (!c.drawn) {
      EXPECT_EQ(done.size(), size_t(tag - 2));
      continue;
    }
    ASSERT_EQ(done.size(), size_t(tag - 1));
    EXPECT_EQ(done.back().cClipRects, 1);
    EXPECT_TRUE(done.back().clip == c.cut);
  }
  // The clipped-away fill is neither sent nor tossed.
  EXPECT_EQ(rig.gen.Stats.OpsRequested, 3);
  EXPECT_EQ(rig.gen.Stats.OpsSent, 2);
  EXPECT_EQ(rig.gen.OutstandingVXCommands, 0);
  EXPECT_TRUE(rig.platform.Assertions().empty());
}

}  // namespace

// Once no command is outstanding, every byte of the finished commands has
// left, even while the generator thread has not come round to its own flush
// of the staging buffer. A blocker's bytes are staged because a fill waits
// behind it; the fill sends nothing, and as it is freed the test takes the
// transmit lock, so the generator's own flush has to wait.
TEST(GeneratorThread, NoOutstandingCommandMeansEveryByteHasLeft) {
  vxtest::Rig rig;
  ASSERT_TRUE(rig.Start());
  struct {
    std::mutex m;
    std::condition_variable cv;
    bool freeing = false, locked = false;
  } gate;
  rig.onCleanup = [&gate] {
    std::unique_lock<std::mutex> l(gate.m);
    gate.freeing = true;
    gate.cv.notify_all();
    gate.cv.wait(l, [&gate] { return gate.locked; });
  };
  ASSERT_TRUE(VXGenRegister(&rig.vx, VXCOMMAND_PATBLT, vxtest::Rig::FakeGenerate, vxtest::Rig::CleanupHook));
  rig.Block();
  rig.Submit(VXCOMMAND_PATBLT, VXG_OPAQUE, RECTL{20, 20, 30, 30}, 2, vxtest::Fake::Nothing);
  rig.Release();
  {
    std::unique_lock<std::mutex> l(gate.m);
    gate.cv.wait(l, [&gate] { return gate.freeing; });
  }
  RtlEnterCriticalSection(&rig.tx.TransmitLock);
  {
    std::lock_guard<std::mutex> l(gate.m);
    gate.locked = true;
    gate.cv.notify_all();
  }
  rig.Drain();
  EXPECT_EQ(rig.Bytes().size(), 5u);  // the blocker's
  RtlLeaveCriticalSection(&rig.tx.TransmitLock);
}

// A failed command that changes nothing on the screen (a save, a palette) is
// tried once more at once, before the commands queued after it: a save then
// still reads the screen where it stands in the stream.
TEST(Generator, FailedNotVisibleCommandIsRetriedBeforeLaterCommands) {
  for (bool newerQueued : {false, true}) {
    SCOPED_TRACE(newerQueued ? "a fill queued after it" : "nothing after it");
    Rig rig;
    ASSERT_TRUE(rig.Start());
    rig.Block();
    rig.Submit(VXCOMMAND_SAVESCREENBITS, VXG_NOTVISIBLE, RECTL{10, 10, 50, 30}, 7, Fake::FailAfterPart);
    if (newerQueued) rig.Fill(RECTL{100, 100, 120, 120}, 3);
    rig.Release();
    rig.Drain();
    const std::vector<Generated> done = rig.Done();
    ASSERT_EQ(done.size(), newerQueued ? 4u : 3u);
    EXPECT_EQ(done[1].tag, 7u);
    EXPECT_EQ(done[2].tag, 7u);  // the retry, before the fill
    if (newerQueued) {
      EXPECT_EQ(done[3].tag, 3u);
    }
    EXPECT_EQ(rig.tx.current_txcount, 0u);
  }
}

// A shadow-buffer command is the last way its area reaches the client: when
// its bytes cannot be held it is tried once more as the newest command, and
// then its area is kept and sent again by a new one (here at once: the queue
// is empty and the fake generator of a new record succeeds).
TEST(Generator, FailedShadowBufferCommandIsTriedOnceMore) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  rig.Block();
  rig.Submit(VXCOMMAND_BITBLTTRICK, VXG_OPAQUE, RECTL{10, 10, 50, 30}, 9, Fake::FailAfterPart);
  rig.Fill(RECTL{100, 100, 120, 120}, 3);
  rig.Release();
  rig.Drain();
  const std::vector<Generated> done = rig.Done();
  ASSERT_EQ(done.size(), 5u);
  EXPECT_EQ(done[1].tag, 9u);
  EXPECT_EQ(done[2].tag, 3u);  // the retry goes behind what was queued meanwhile
  EXPECT_EQ(done[3].tag, 9u);
  EXPECT_EQ(done[4].CmdID, VXCOMMAND_BITBLTTRICK);
  EXPECT_EQ(done[4].tag, 0u);
  EXPECT_TRUE(done[4].rcl == (RECTL{10, 10, 50, 30}));
  EXPECT_EQ(rig.Bytes(), Concat({Sent(0xB10C), Sent(3), Sent(0)}));
  EXPECT_EQ(rig.gen.Stats.OpsSent, 4);
  EXPECT_EQ(rig.tx.current_txcount, 0u);
}

TEST(Generator, QueueAndTossDisabledTriesAFailedShadowBufferCommandOnceMore) {
  Rig rig;
  rig.platform.SetDword(kFlagsKey, "QVAVexlaneFlags", 0xFFFFFFFE);
  ASSERT_TRUE(rig.Start());
  rig.Submit(VXCOMMAND_BITBLTTRICK, VXG_OPAQUE, RECTL{10, 10, 50, 30}, 9, Fake::FailAfterPart);
  // Twice, then the kept area once more through a new record.
  EXPECT_EQ(rig.DoneTags(VXCOMMAND_BITBLTTRICK), (std::vector<ULONG>{9, 9, 0}));
  EXPECT_EQ(rig.Bytes(), Sent(0));
  EXPECT_EQ(rig.gen.Stats.OpsSent, 1);
  EXPECT_EQ(rig.tx.current_txcount, 0u);
}

// While nothing can be held, the kept area is tried a few times more and
// then waits (no endless retries: the queue drains); the first command that
// succeeds once memory is back sends it after itself.
TEST(Generator, KeptAreaWaitsForACommandThatSucceeds) {
  for (bool toss : {true, false}) {
    SCOPED_TRACE(toss ? "queue and toss" : "direct");
    Rig rig;
    rig.platform.SetAbortOnAssert(false);  // the allocator reports each refusal
    if (!toss) rig.platform.SetDword(kFlagsKey, "QVAVexlaneFlags", 0xFFFFFFFE);
    ASSERT_TRUE(rig.Start());
    rig.platform.FailAlways(vx::Fault::Heap);  // no command's bytes can be held
    rig.Submit(VXCOMMAND_BITBLTTRICK, VXG_OPAQUE, RECTL{10, 10, 50, 30}, 9);
    rig.Drain();
    const size_t tries = rig.DoneTags(VXCOMMAND_BITBLTTRICK).size();
    EXPECT_GE(tries, 3u);
    EXPECT_LE(tries, 12u);
    EXPECT_TRUE(rig.Bytes().empty());

    rig.platform.FailNth(vx::Fault::Heap, 0);
    rig.Fill(RECTL{100, 100, 120, 120}, 3);
    rig.Drain();
    const std::vector<Generated> done = rig.Done();
    ASSERT_EQ(done.size(), tries + 2);
    EXPECT_EQ(done[tries].tag, 3u);
    EXPECT_EQ(done[tries + 1].CmdID, VXCOMMAND_BITBLTTRICK);
    EXPECT_TRUE(done[tries + 1].rcl == (RECTL{10, 10, 50, 30}));
    EXPECT_EQ(rig.Bytes(), Concat({Sent(3), Sent(0)}));
  }
}
