// Virtual-time runs: threads take turns at their waits, and time moves only
// when all of them wait.
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Shared {
  vx::Platform* platform;
  HANDLE go;
  HANDLE locked;  // set once the worker holds the lock
  RTL_CRITICAL_SECTION lock;
  std::string log;  // changed only by the thread whose turn it is
  uint64_t sawLockAt = 0;
};

DWORD Worker(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  s->log += "w0 ";
  WaitForSingleObject(s->go, INFINITE);
  s->log += "w@" + std::to_string(s->platform->VirtualNanos() / 1000000) + " ";
  // Holds the lock across a sleep: the starter waits for it in virtual time.
  RtlEnterCriticalSection(&s->lock);
  SetEvent(s->locked);
  s->platform->SleepUntilNanos(s->platform->VirtualNanos() + 7000000);
  s->log += "wdone ";
  RtlLeaveCriticalSection(&s->lock);
  return 0;
}

TEST(Simulation, ThreadsTakeTurnsAndTimeJumpsWhenAllWait) {
  for (int run = 0; run < 20; ++run) {
    vx::Platform platform;
    platform.StartSimulation();
    Shared s{&platform, CreateEventA(&platform, nullptr, FALSE, FALSE, nullptr),
             CreateEventA(&platform, nullptr, FALSE, FALSE, nullptr), {}, {}, 0};
    ASSERT_EQ(RtlInitializeCriticalSection(&platform, &s.lock), STATUS_SUCCESS);
    HANDLE t = CreateThread(&platform, nullptr, 0, Worker, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    s.log += "s0 ";  // the new thread runs only once the starter waits
    platform.SleepUntilNanos(5000000);
    s.log += "s@" + std::to_string(platform.VirtualNanos() / 1000000) + " ";
    SetEvent(s.go);
    s.log += "set ";  // still the starter's turn
    WaitForSingleObject(s.locked, INFINITE);  // the worker holds the lock for 7 ms
    RtlEnterCriticalSection(&s.lock);
    s.log += "s@" + std::to_string(GetTickCount(&platform)) + " ";
    RtlLeaveCriticalSection(&s.lock);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(s.go);
    CloseHandle(s.locked);
    RtlDeleteCriticalSection(&s.lock);
    platform.StopSimulation();
    EXPECT_EQ(s.log, "s0 w0 s@5 set w@5 wdone s@12 ") << "run " << run;
  }
}

}  // namespace
