// The debug allocator, the debug prints and the debugger extension.
#include "../diagnostics.h"
#include <vxinst/dbgext.h>
#include <vxinst/debug.h>
#include <vxinst/device.h>
#include <vxinst/instance.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the debug allocator and the debug prints on a zeroed VXINSTANCE that is wired to nothing
// but a capturing platform. Each test gets a fresh fixture, so the counters in vx_.DbgAlloc start
// at zero and can be compared with exact values.
class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture goes on before the first driver call, because the tests look for messages with
    // Captured() afterwards.
    platform_.EnableCapture(true);
    platform_.TraceToNothing();
    vx_.pPlatform = &platform_;
  }
  ULONG At(const void* p, ptrdiff_t offset) {
    // Copied rather than dereferenced: the offset may be negative, to reach the header, and the
    // footer need not lie on a 4-byte boundary, as with p + 10.
    ULONG v;
    memcpy(&v, static_cast<const BYTE*>(p) + offset, 4);
    return v;
  }
  vx::Platform platform_;
  VXINSTANCE vx_{};
};

TEST_F(DebugTest, BlockCarriesGuardsAndLength) {
  // Ten bytes show that nothing is rounded: the header holds a guard at -8 and the requested
  // length at -4, and the footer starts right behind the last byte, at 10.
  auto* p = static_cast<BYTE*>(VXAllocMem(&vx_, VX_ALLOC_ZEROINIT, 10, VX_TAG));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(At(p, -8), 0x12345678u);
  EXPECT_EQ(At(p, -4), 10u);
  EXPECT_EQ(At(p, 10), 0x87654321u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  VXFreeMem(&vx_, p);
  EXPECT_EQ(vx_.DbgAlloc.OutstandingAllocations, 0);
  EXPECT_EQ(platform_.OutstandingHeapBlocks(), 0u);
}

TEST_F(DebugTest, StatisticsFollowAllocationsAndFrees) {
  void* a = VXAllocMem(&vx_, 0, 100, VX_TAG);
  void* b = VXAllocMem(&vx_, 0, 30, VX_TAG);
  // With 100 and 30 bytes live the peaks are 130 bytes in 2 blocks; this free takes the current
  // figures back to 100 and 1 and leaves the peaks alone.
  VXFreeMem(&vx_, b);
  const DBGALLOCSTATE& s = vx_.DbgAlloc;
  EXPECT_EQ(s.BytesAllocated, 100);
  EXPECT_EQ(s.OutstandingAllocations, 1);
  EXPECT_EQ(s.MaxBytesAllocated, 130);
  EXPECT_EQ(s.MaxOutstandingAllocations, 2);
  EXPECT_EQ(s.MaxAllocation, 100u);
  EXPECT_EQ(s.MinAllocation, 30u);
  // Retired while a is still live. The average of 100 below matches the live figures, 100 bytes in
  // 1 block, not (100 + 30) / 2 = 65.
  DbgRetireAllocator(&vx_);
  EXPECT_TRUE(platform_.Captured("Retiring debug memory allocator wrapper"));
  EXPECT_TRUE(platform_.Captured("Debug allocator stats:"));
  EXPECT_TRUE(platform_.Captured("\tAverageAllocationSize      == 100"));
  VXFreeMem(&vx_, a);
}

TEST_F(DebugTest, RefusedRequestsAndDamagedBlocks) {
  EXPECT_EQ(VXAllocMem(&vx_, 0, 0, VX_TAG), nullptr);
  EXPECT_TRUE(platform_.Captured("DbgAllocMem() -Tried to allocate zero bytes"));
  // The smallest size with the top bit set, which would be negative as a signed 32-bit count.
  EXPECT_EQ(VXAllocMem(&vx_, 0, 0x80000000u, VX_TAG), nullptr);
  EXPECT_TRUE(platform_.Captured("DbgAllocMem() -Tried to allocate"));
  platform_.FailNth(vx::Fault::Heap, 1);
  EXPECT_EQ(VXAllocMem(&vx_, 0, 8, VX_TAG), nullptr);
  EXPECT_TRUE(platform_.Captured("DbgAllocMem() -Memory allocation failed... returning NULL"));
  // One assertion for each of the three refusals above, in builds with diagnostics. Counted here,
  // before the damaged block can add to the number.
  EXPECT_EQ(platform_.Assertions().size(), kDiagnostics ? 3u : 0u);

  // A block whose footer was overwritten stays allocated.
  auto* p = static_cast<BYTE*>(VXAllocMem(&vx_, 0, 16, VX_TAG));
  // The footer 0x87654321 is stored low byte first, so p[16] is its 0x21: an overrun by a single
  // byte is enough to be noticed.
  p[16] = 0;
  VXFreeMem(&vx_, p);
  EXPECT_TRUE(platform_.Captured("DbgAssertValidAlloc() - Sanity footer may have been overwritten!"));
  EXPECT_TRUE(platform_.Captured("\tPointer was at"));
  EXPECT_EQ(vx_.DbgAlloc.OutstandingAllocations, 1);
  p[16] = 0x21;  // mend it, then a header overwrite is caught
  // Low byte of the header guard 0x12345678, so 0x78 mends it below. The footer is whole again,
  // which leaves the header as the one thing to report.
  p[-8] = 0;
  EXPECT_FALSE(DbgAssertValidAlloc(&vx_, p));
  EXPECT_TRUE(platform_.Captured("DbgAssertValidAlloc() - Sanity header was overwritten!"));
  p[-8] = 0x78;
  VXFreeMem(&vx_, nullptr);
  EXPECT_TRUE(platform_.Captured("DbgAssertValidAlloc() - Tried to free null pointer!"));
  EXPECT_EQ(vx_.DbgAlloc.OutstandingAllocations, 1);
  VXFreeMem(&vx_, p);
  EXPECT_EQ(vx_.DbgAlloc.OutstandingAllocations, 0);
  EXPECT_FALSE(DbgAssertValidAlloc(&vx_, p + 0));  // nothing outstanding
  EXPECT_TRUE(platform_.Captured("DbgAssertValidAlloc() - called with no outstanding allocations!"));
}

TEST_F(DebugTest, StatisticsStayExactUnderConcurrentUse) {
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread t asks for 8 + t bytes, 8 to 11, so thread 0 sets the minimum of 8 expected
        // below.
        void* p = VXAllocMem(&vx_, 0, 8 + t, VX_TAG);
        VXFreeMem(&vx_, p);
      }
    });
  }
  // Allocated while the threads may still be running; once they are joined, its 1000 bytes must be
  // all that is left.
  void* held = VXAllocMem(&vx_, 0, 1000, VX_TAG);
  for (auto& th : threads) th.join();
  EXPECT_EQ(vx_.DbgAlloc.BytesAllocated, 1000);
  EXPECT_EQ(vx_.DbgAlloc.OutstandingAllocations, 1);
  // Each thread holds one block at a time, plus the held one, so 5 is the ceiling; the peak really
  // reached depends on scheduling.
  EXPECT_LE(vx_.DbgAlloc.MaxOutstandingAllocations, kThreads + 1);
  EXPECT_EQ(vx_.DbgAlloc.MinAllocation, 8u);
  VXFreeMem(&vx_, held);
}

TEST_F(DebugTest, LeveledPrintShowsOnlyLevelZero) {
  VXDebugPrintLevel(&vx_, 0, "shown %d", 1);
  VXDebugPrintLevel(&vx_, 1, "hidden %d", 2);
  EXPECT_TRUE(platform_.Captured("shown 1"));
  EXPECT_FALSE(platform_.Captured("hidden 2"));
  VXTrace(&vx_, TT_CONNECT, "a line %d", 7);
  auto traces = platform_.CapturedTraces();
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces.back().cls, 0x8000u);
  EXPECT_EQ(traces.back().level, 0x10000u);
  EXPECT_EQ(traces.back().text, "a line 7");
}

// The debugger's services: the "debuggee" is this process.
struct FakeDebugger {
  std::string out;
  bool fault = false;
  VXDBGEXT_SERVICES services() {
    // The lambdas capture nothing so that they convert to plain function pointers; they get this
    // back as their first argument. The FakeDebugger must therefore outlive the table. Expressions
    // are read as hexadecimal, which is how the test prints the address.
    return {this,
            [](void* c, PCSTR text) { static_cast<FakeDebugger*>(c)->out += text; },
            [](void*, PCSTR e) -> ULONG_PTR { return std::stoull(e, nullptr, 16); },
            [](void* c, HANDLE, ULONG_PTR a, PVOID buf, SIZE_T cb, SIZE_T* read) -> BOOL {
              if (static_cast<FakeDebugger*>(c)->fault) return FALSE;
              // The address belongs to this process, so a plain copy stands in for reading another
              // process's memory.
              memcpy(buf, reinterpret_cast<const void*>(a), cb);
              *read = cb;
              return TRUE;
            }};
  }
};

TEST(DebuggerExtension, DumpsADeviceSurfaceAndABrush) {
  DEVSURF ds{};
  memcpy(ds.ident, "VSRF", 4);
  ds.iFormat = 0xFF;
  ds.sizlSurf = {640, 480};
  ds.lNextScan = 320;
  char arg[32];
  snprintf(arg, sizeof arg, "%lx", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(&ds)));

  FakeDebugger dbg;
  auto services = dbg.services();
  dumpdsurf(nullptr, nullptr, 0, &services, arg);
  const std::string dashes(50, '-');
  // rfind from position 0 matches at the very start or not at all, so this is a prefix check.
  EXPECT_EQ(dbg.out.rfind(dashes + "\nDEVSURF 0x", 0), 0u);
  EXPECT_NE(dbg.out.find("  ident      VSRF\n  flSurf     0x00000000\niFormat    0xff\n"),
            std::string::npos);
  EXPECT_NE(dbg.out.find("sizlSurf   (640,480)\nlNextScan  0x00000140\nlNextPlane 0x00000000\n"),
            std::string::npos);

  dbg.out.clear();
  ds.flSurf = DS_BRUSH | DS_SOLIDBRUSH | DS_GREYBRUSH;
  ds.iColor = 7;
  dumpdsurf(nullptr, nullptr, 0, &services, arg);
  // The closing dashes follow the flSurf line at once: for a brush, the format and size lines are
  // left out.
  EXPECT_NE(dbg.out.find("  flSurf     0x00000007 a brush, solid color index  of 0x07, gray\n" + dashes),
            std::string::npos);

  dbg.out.clear();
  dbg.fault = true;
  dumpdsurf(nullptr, nullptr, 0, &services, arg);
  // Not even the header line appears, so the structure has to be read before anything is printed.
  EXPECT_EQ(dbg.out, "");

  help(nullptr, nullptr, 0, &services, "");
  const std::string d66(66, '-');
  EXPECT_EQ(dbg.out, d66 + "\nVGA NTSD Extensions\n  dumpsurf <addr> - Display the contents of a DEVSURF structure\n" + d66 + "\n");
}

}  // namespace
