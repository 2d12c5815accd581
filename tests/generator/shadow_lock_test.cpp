// The shadow lock: an entry point that found no shadow-buffer command
// pending, and is held before it draws, must not draw while the replacement
// of a command that failed meanwhile reads the shadow screen. Run under
// ThreadSanitizer this shows the race when the drawing is not locked.
#include <atomic>
#include <array>

#include "rig.h"

using namespace vxtest;

namespace {

// A stand-in shadow screen, read by the shadow-buffer command's generator
// and drawn into by the entry point below.
struct Shadow {
  std::array<BYTE, 4096> pixels{};
  // Waited on with relaxed loads, so that the wait itself orders nothing
  // under ThreadSanitizer: only the driver's locks may.
  std::atomic<bool> fTrickReading{false};
  ULONG sumRead = 0;
};
Shadow* g_shadow = nullptr;

BOOL ReadShadowTrick(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  g_shadow->fTrickReading.store(true, std::memory_order_relaxed);
  ULONG sum = 0;
  for (BYTE b : g_shadow->pixels) sum += b;
  g_shadow->sumRead = sum;
  return Rig::FakeGenerate(pvx, pCmd);
}

TEST(ShadowLock, ReplacementTrickNeverReadsWhileAnEntryPointDraws) {
  Rig rig;
  Shadow shadow;
  g_shadow = &shadow;
  ASSERT_TRUE(VXGenRegister(&rig.vx, VXCOMMAND_BITBLTTRICK, ReadShadowTrick, nullptr));
  ASSERT_TRUE(rig.Start());
  rig.Block();
  SubmitVXCommand(&rig.vx,
                  rig.Make(VXCOMMAND_PATBLT, VXG_OPAQUE, RECTL{0, 0, 64, 64}, 1,
                           Fake::FailAfterPart));

  std::atomic<bool> fChecked{false};
  std::thread entry([&] {
    // As an opaque fill does: no shadow-buffer command is pending, so it
    // draws without the queue lock ...
    const BOOL fPending = IsTrickPending(&rig.vx);
    fChecked.store(true);
    // ... but is held until the replacement has begun to read.
    while (!shadow.fTrickReading.load(std::memory_order_relaxed)) std::this_thread::yield();
    VXDrawShadow(&rig.vx, [&] {
      shadow.pixels.fill(0x11);
      return TRUE;
    });
    EXPECT_FALSE(fPending);
    rig.Fill(RECTL{0, 0, 64, 64}, 2);
  });
  while (!fChecked.load()) std::this_thread::yield();
  rig.Release();  // the fill fails and its replacement reads the shadow screen
  entry.join();
  rig.Drain();

  // The replacement read the screen whole, before the drawing.
  EXPECT_EQ(shadow.sumRead, 0u);
  ASSERT_EQ(rig.Tricks().size(), 1u);
  EXPECT_EQ(rig.DoneTags(), (std::vector<ULONG>{1, 2}));
  g_shadow = nullptr;
}

}  // namespace
