// Clock, host callbacks, system information and memory reads.
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

// Exercises the services a platform instance offers besides heap and registry: time, output to a
// host, processor information and guarded memory reads. Each test installs or sets something on
// one instance, calls the matching system function with that instance and checks what comes back
// or what the callback recorded. Where a second instance appears, it shows that clocks and
// callbacks are not shared.
TEST(Clock, ManualClockNeverWaits) {
  vx::Platform p;
  // Starts 16 ticks below the 32-bit limit, so sleeping 0x20 ends at 0x10.
  auto clock = std::make_shared<vx::ManualClock>(0xFFFFFFF0u);
  p.SetClock(clock);
  EXPECT_EQ(GetTickCount(&p), 0xFFFFFFF0u);
  Sleep(&p, 0x20);  // wraps like the system tick count
  EXPECT_EQ(GetTickCount(&p), 0x10u);
  clock->Advance(5);
  Sleep(&p, 1000000);
  EXPECT_EQ(GetTickCount(&p), 0x10u + 5u + 1000000u);
  // Advance moves the time but is not sleep, so its 5 ticks are missing from this total.
  EXPECT_EQ(clock->TotalSlept(), 0x20u + 1000000u);
  EXPECT_EQ(&p.clock(), clock.get());

  // Two instances keep their own clocks.
  vx::Platform q;
  q.SetClock(std::make_shared<vx::ManualClock>(7));
  EXPECT_EQ(GetTickCount(&q), 7u);
  q.SetClock(nullptr);  // the real clock again
  EXPECT_EQ(dynamic_cast<vx::ManualClock*>(&q.clock()), nullptr);
}

TEST(Host, CallbacksReachTheInstalledHostOnly) {
  vx::Platform p;
  BYTE data[] = {0x83, 1, 2};
  WindowsWrite(&p, data, 3, TRUE);  // no host: dropped
  TavrelSetMousePosition(&p, 1, 2, 1);

  std::vector<std::pair<std::vector<BYTE>, BOOLEAN>> writes;
  std::vector<std::vector<LONG>> moves;
  // The bytes are copied during the callback, so the later checks do not depend on the caller's
  // buffer.
  p.SetWindowsWrite([&](const BYTE* b, ULONG cb, BOOLEAN end) { writes.push_back({{b, b + cb}, end}); });
  p.SetMousePositionCallback([&](LONG x, LONG y, ULONG f) { moves.push_back({x, y, static_cast<LONG>(f)}); });
  WindowsWrite(&p, data, 3, TRUE);
  WindowsWrite(&p, data, 1, FALSE);
  WindowsWrite(&p, nullptr, 5, TRUE);  // refused
  TavrelSetMousePosition(&p, 640, 480, 1);
  // The write made before the callback was installed is not delivered late, and the null buffer
  // never arrives.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].first, (std::vector<BYTE>{0x83, 1, 2}));
  EXPECT_EQ(writes[0].second, TRUE);
  EXPECT_EQ(writes[1].first, (std::vector<BYTE>{0x83}));
  EXPECT_EQ(writes[1].second, FALSE);
  EXPECT_EQ(moves, (std::vector<std::vector<LONG>>{{640, 480, 1}}));

  vx::Platform other;
  WindowsWrite(&other, data, 3, TRUE);
  EXPECT_EQ(writes.size(), 2u);
  // A null callback uninstalls the host, after which writes are dropped again.
  p.SetWindowsWrite(nullptr);
  WindowsWrite(&p, data, 3, TRUE);
  EXPECT_EQ(writes.size(), 2u);
}

TEST(SystemInfo, ProcessorTypeIsSettable) {
  vx::Platform p;
  SYSTEM_INFO si{};
  GetSystemInfo(&p, &si);
  EXPECT_EQ(si.dwProcessorType, PROCESSOR_INTEL_PENTIUM);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  p.SetProcessorType(PROCESSOR_INTEL_386);
  GetSystemInfo(&p, &si);
  EXPECT_EQ(si.dwProcessorType, PROCESSOR_INTEL_386);
}

TEST(Memory, ReadsWithoutFaulting) {
  vx::Platform p;
  const long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<BYTE*>(
      mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  area[page - 2] = 0x11;
  area[page - 1] = 0x22;
  // The second page becomes unreadable, which puts a known boundary right after the two marked
  // bytes.
  ASSERT_EQ(mprotect(area + page, static_cast<size_t>(page), PROT_NONE), 0);

  BYTE buf[4] = {};
  // Preset to a value no read here can give, so a count left unwritten would show.
  SIZE_T got = 99;
  EXPECT_TRUE(ReadProcessMemory(&p, GetCurrentProcess(), area + page - 2, buf, 2, &got));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buf[1], 0x22);
  // Crossing into the unreadable page: the readable part only.
  EXPECT_FALSE(ReadProcessMemory(&p, GetCurrentProcess(), area + page - 2, buf, 4, &got));
  // The call reports failure, yet the count still tells how many bytes were read before the
  // boundary.
  EXPECT_EQ(got, 2u);
  EXPECT_FALSE(ReadProcessMemory(&p, GetCurrentProcess(), area + page, buf, 4, &got));
  EXPECT_EQ(got, 0u);
  // The address is readable, so the refusal is due to the null process handle.
  EXPECT_FALSE(ReadProcessMemory(&p, nullptr, area, buf, 1, &got));
  munmap(area, static_cast<size_t>(2 * page));
}

}  // namespace
