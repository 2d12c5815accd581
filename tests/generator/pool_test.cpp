// Command records: the pool, its event, the arenas and the clean-up dispatch.
#include "../diagnostics.h"
#include <algorithm>
#include <atomic>

#include "rig.h"

using namespace vxtest;

namespace {

// Checks the two sources CtxAlloc draws on, telling them apart by address and by the debug
// allocator's count: memory inside the record leaves the count alone, heap memory raises it by
// one.
TEST(Pool, FreshRecordIsZeroAndArenaSpillsToHeap) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  VXINSTANCE* pvx = &rig.vx;

  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  ASSERT_NE(pCmd, nullptr);
  const BYTE* pb = reinterpret_cast<const BYTE*>(pCmd);
  // Only the first VXCOMMAND_CLEARED_BYTES of a record are checked to be zero; code that takes a
  // record can't infer from this test that the bytes after them are.
  for (size_t i = 0; i < VXCOMMAND_CLEARED_BYTES; i++) ASSERT_EQ(pb[i], 0) << "byte " << i;
  EXPECT_EQ(pCmd->CmdID, 0);

  // A clip list is larger than every arena: it comes from the heap.
  pCmd->CmdID = VXCOMMAND_PATBLT;
  const LONG before = rig.vx.DbgAlloc.OutstandingAllocations;
  void* pList = CtxAlloc(pvx, pCmd, VX_CLIPLIST_BYTES);
  ASSERT_NE(pList, nullptr);
  const BYTE* pl = static_cast<const BYTE*>(pList);
  EXPECT_TRUE(pl < pb || pl >= pb + sizeof(VXCOMMAND));
  EXPECT_EQ(rig.vx.DbgAlloc.OutstandingAllocations, before + 1);

  // A request that spilled does not close the arena: a later one that fits still lands inside the
  // record.
  void* pSmall = CtxAlloc(pvx, pCmd, 16);
  const BYTE* ps = static_cast<const BYTE*>(pSmall);
  EXPECT_TRUE(ps >= pb && ps + 16 <= pb + sizeof(VXCOMMAND));
  CtxFree(pvx, pCmd, pSmall);  // arena memory: nothing to do
  CtxFree(pvx, pCmd, pList);
  EXPECT_EQ(rig.vx.DbgAlloc.OutstandingAllocations, before);
  FreeVXCommand(pvx, pCmd);
  EXPECT_TRUE(rig.platform.Assertions().empty());
}

// The capacity depends on the kind: it is what the record has left after the variant, so a
// declared size of 96 leaves cbAfterOpData - 96 bytes.
TEST(Pool, ArenaCapacityFollowsTheKindsVariant) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  VXINSTANCE* pvx = &rig.vx;
  const ULONG cbAfterOpData = static_cast<ULONG>(sizeof(VXCOMMAND) - offsetof(VXCOMMAND, OpData));
  // The shadow-buffer command has no variant; an undeclared kind keeps the
  // largest; a declared one starts its arena right after its variant.
  EXPECT_EQ(VXArenaCapacity(pvx, VXCOMMAND_BITBLTTRICK), cbAfterOpData);
  EXPECT_EQ(VXArenaCapacity(pvx, VXCOMMAND_TEXTOUT), VX_ARENA_TAIL);
  ASSERT_TRUE(VXGenSetOpDataSize(pvx, VXCOMMAND_STROKEPATH, 96));
  EXPECT_EQ(VXArenaCapacity(pvx, VXCOMMAND_STROKEPATH), cbAfterOpData - 96);
  EXPECT_FALSE(VXGenSetOpDataSize(pvx, VXCOMMAND_STROKEPATH, VX_OPDATA_MAX + 1));

  // A BITBLT record whose variant fills OpData: 1000 bytes, then only 24.
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  // The kind is set before the first CtxAlloc because it decides where the arena begins and how
  // much it holds.
  pCmd->CmdID = VXCOMMAND_BITBLT;
  const BYTE* pb = reinterpret_cast<const BYTE*>(pCmd);
  auto inRecord = [&](void* p) {
    const BYTE* q = static_cast<const BYTE*>(p);
    return q >= pb && q < pb + sizeof(VXCOMMAND);
  };
  void* p1000 = CtxAlloc(pvx, pCmd, 1000);
  EXPECT_TRUE(inRecord(p1000));
  EXPECT_EQ(static_cast<BYTE*>(p1000), pCmd->ArenaTail);
  void* p24 = CtxAlloc(pvx, pCmd, 24);
  EXPECT_TRUE(inRecord(p24));
  // 1000 + 24 = 1024 bytes have been handed out by now and the arena is full, so even a single
  // byte must come from elsewhere.
  void* p1 = CtxAlloc(pvx, pCmd, 1);
  EXPECT_FALSE(inRecord(p1));
  // Only the spilled byte is given back by hand; the other two blocks lie in the record and go
  // with it.
  CtxFree(pvx, pCmd, p1);
  FreeVXCommand(pvx, pCmd);
}

// A kind's descriptor registers all it names once; a second descriptor for
// the same kind, or one out of range, is refused and changes nothing.
TEST(Pool, AKindsDescriptorRegistersItsPartsOnce) {
  Rig rig;
  VXINSTANCE* pvx = &rig.vx;
  // Static, so that the captureless lambda below can count in it and still convert to a plain
  // function pointer.
  static ULONG resets = 0;
  static const VXCMDHOOK hook = {nullptr, nullptr, nullptr};
  const VXCOMMANDKIND kind = {VXCOMMAND_STROKEPATH,
                              [](VXINSTANCE*, VXCOMMAND*) -> BOOL { return TRUE; },
                              [](VXINSTANCE*, VXCOMMAND*) {},
                              96,
                              [](VXINSTANCE*) { ++resets; },
                              &hook,
                              nullptr,
                              0};
  const ULONG cResets = pvx->cResetHooks, cHooks = pvx->cCmdHooks;
  ASSERT_TRUE(VXGenRegisterKind(pvx, &kind));
  // The table holds the descriptor's own address, not a copy of it.
  EXPECT_EQ(pvx->pGen->apKind[VXCOMMAND_STROKEPATH], &kind);
  EXPECT_EQ(pvx->pGen->apfnGenerate[VXCOMMAND_STROKEPATH], kind.pfnGenerate);
  EXPECT_EQ(pvx->pGen->apfnCleanup[VXCOMMAND_STROKEPATH], kind.pfnCleanup);
  EXPECT_EQ(VXArenaCapacity(pvx, VXCOMMAND_STROKEPATH),
            static_cast<ULONG>(sizeof(VXCOMMAND) - offsetof(VXCOMMAND, OpData)) - 96);
  EXPECT_EQ(pvx->cResetHooks, cResets + 1);
  EXPECT_EQ(pvx->cCmdHooks, cHooks + 1);
  // The counter outlives a run of the test, so it is cleared just before the resets run; exactly
  // one call must follow.
  resets = 0;
  VXRunResets(pvx);
  EXPECT_EQ(resets, 1u);

  VXCOMMANDKIND again = kind;
  // A different generator makes a refused call that still overwrote the table visible in the check
  // below.
  again.pfnGenerate = [](VXINSTANCE*, VXCOMMAND*) -> BOOL { return FALSE; };
  EXPECT_FALSE(VXGenRegisterKind(pvx, &again));
  EXPECT_EQ(pvx->pGen->apfnGenerate[VXCOMMAND_STROKEPATH], kind.pfnGenerate);
  // The two ids lie just outside the valid range, one at each end.
  for (BYTE id : {BYTE{0}, BYTE{VXCOMMAND_MAXCOMMAND + 1}}) {
    VXCOMMANDKIND out = kind;
    out.CmdID = id;
    EXPECT_FALSE(VXGenRegisterKind(pvx, &out)) << int{id};
  }
  EXPECT_EQ(pvx->cResetHooks, cResets + 1);
}

// FreeVXCommand alone must run the clean-up, release the heap clip list and clear the record; the
// test never calls CtxFree for the list.
TEST(Pool, FreeRunsTheKindsCleanupAndReleasesTheClipList) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  VXINSTANCE* pvx = &rig.vx;
  ASSERT_TRUE(VXGenRegister(pvx, VXCOMMAND_SETPALETTE, Rig::FakeGenerate, [](VXINSTANCE* pv, VXCOMMAND* p) {
    // The clean-up sees the command as it was built.
    Rig::Of(pv)->cleanedTags.push_back(VXOpData<FakeOp>(p)->tag);
  }));
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  pCmd->CmdID = VXCOMMAND_SETPALETTE;
  VXOpData<FakeOp>(pCmd)->tag = 0xC1EA;
  const LONG before = rig.vx.DbgAlloc.OutstandingAllocations;
  pCmd->pComplexClipRects = static_cast<ENUMRECTS*>(CtxAlloc(pvx, pCmd, VX_CLIPLIST_BYTES));
  pCmd->cClipRects = 2;
  FreeVXCommand(pvx, pCmd);
  // The tag arrives intact only if the clean-up runs before the record is cleared; in the other
  // order it would read 0.
  EXPECT_EQ(rig.cleanedTags, std::vector<ULONG>{0xC1EA});
  EXPECT_EQ(rig.vx.DbgAlloc.OutstandingAllocations, before);
  // Returned zeroed: the next record taken is this one, clean.
  VXCOMMAND* pAgain = AllocVXCommand(pvx);
  // The free list is last in, first out, which is why the same address comes back at once.
  EXPECT_EQ(pAgain, pCmd);
  EXPECT_EQ(VXOpData<FakeOp>(pAgain)->tag, 0u);
  EXPECT_EQ(pAgain->pComplexClipRects, nullptr);
  FreeVXCommand(pvx, pAgain);
}

// One waiter blocks on another thread until the only record is freed, then this thread waits too.
// An event that reset itself on waking the first waiter would leave the second wait hanging.
TEST(Pool, NoOutstandingEventWakesWaitersAndStaysSignalled) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  VXINSTANCE* pvx = &rig.vx;
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    WaitForNoOutstandingCommands(pvx);
    woken++;
  });
  // The waiter cannot pass while a record is out.
  while (rig.gen.OutstandingVXCommands != 1) std::this_thread::yield();
  // Holds whether the thread is already waiting or has not run yet, as the record is still out.
  EXPECT_EQ(woken.load(), 0);
  FreeVXCommand(pvx, pCmd);
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
  // Still signalled for the next waiter.
  WaitForNoOutstandingCommands(pvx);
  EXPECT_EQ(rig.gen.OutstandingVXCommands, 0);
}

// Takes all VXC_POOL_SIZE records, asks for one more, then returns them.
TEST(Pool, ExhaustedPoolIsAnAssertedNull) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  VXINSTANCE* pvx = &rig.vx;
  std::vector<VXCOMMAND*> all;
  for (ULONG i = 0; i < VXC_POOL_SIZE; i++) all.push_back(AllocVXCommand(pvx));
  EXPECT_EQ(std::count(all.begin(), all.end(), nullptr), 0);
  EXPECT_EQ(AllocVXCommand(pvx), nullptr);
  const auto asserted = rig.platform.Assertions();
  // The null is returned in every build, but the assertion is recorded only where kDiagnostics is
  // set.
  EXPECT_EQ(asserted.size(), kDiagnostics ? 1u : 0u);
  if (!asserted.empty()) {
    EXPECT_NE(asserted[0].expression.find("VXCFreeList"), std::string::npos);
  }
  rig.platform.ClearAssertions();
  for (VXCOMMAND* p : all) FreeVXCommand(pvx, p);
  // The refused request must not have cost the pool a record. The list is walked without the queue
  // lock, which works here because nothing was submitted and this thread has finished its frees.
  EXPECT_EQ(rig.FreeListLength(), VXC_POOL_SIZE);
}

}  // namespace
