// Critical sections, events and threads.
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs locks, events and threads against real threads, with a fresh local Platform in each test.
// Worker threads report through atomics or out-variables that are read after a join or a wait, so
// the expectations do not depend on scheduling. Several tests end by checking that the platform's
// outstanding counts are back at zero, which needs every object closed first. SpinUntil yields
// until the counter reaches at least the wanted value; it has no time limit, so a lost wake-up
// shows as a hang, not as a failed expectation.
void SpinUntil(const std::atomic<int>& v, int want) {
  while (v.load() < want) std::this_thread::yield();
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  vx::Platform platform;
  RTL_CRITICAL_SECTION cs;
  ASSERT_EQ(RtlInitializeCriticalSection(&platform, &cs), STATUS_SUCCESS);
  EXPECT_EQ(platform.OutstandingCriticalSections(), 1u);

  // Nested entries by several threads; a plain counter stays exact only if
  // the lock excludes the others at every depth.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        RtlEnterCriticalSection(&cs);
        // The second entry must not block the thread that already holds the lock; if it did, the
        // test would hang here.
        RtlEnterCriticalSection(&cs);
        ++counter;
        RtlLeaveCriticalSection(&cs);
        ++counter;  // still held once
        RtlLeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two increments per round: 4 * 2000 * 2 = 16000. An inner leave that released the lock
  // completely would let the second increment race and lose counts.
  EXPECT_EQ(counter, 4 * 2000 * 2);

  EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_SUCCESS);
  EXPECT_EQ(platform.OutstandingCriticalSections(), 0u);
}

TEST(CriticalSection, LeaveByNonOwnerIsRefusedAndLeavesTheLockHeld) {
  vx::Platform platform;
  RTL_CRITICAL_SECTION cs;
  ASSERT_EQ(RtlInitializeCriticalSection(&platform, &cs), STATUS_SUCCESS);
  // Nobody has entered yet, so an unowned lock is refused in the same way as one held by another
  // thread.
  EXPECT_EQ(RtlLeaveCriticalSection(&cs), STATUS_RESOURCE_NOT_OWNED);

  RtlEnterCriticalSection(&cs);
  NTSTATUS fromOther = STATUS_SUCCESS;
  // The temporary thread is joined within this statement, so the plain variable is written before
  // it is read.
  std::thread([&] { fromOther = RtlLeaveCriticalSection(&cs); }).join();
  EXPECT_EQ(fromOther, STATUS_RESOURCE_NOT_OWNED);

  // Still ours: the other thread gets in only after our leave.
  std::atomic<int> entered{0};
  std::thread other([&] {
    RtlEnterCriticalSection(&cs);
    entered = 1;
    RtlLeaveCriticalSection(&cs);
  });
  // Zero here may also mean that the thread has not started yet. The check can fail only if the
  // lock let the second thread in, so it never fails by timing.
  EXPECT_EQ(entered.load(), 0);
  EXPECT_EQ(RtlLeaveCriticalSection(&cs), STATUS_SUCCESS);
  other.join();
  EXPECT_EQ(entered.load(), 1);

  RtlDeleteCriticalSection(&cs);
  EXPECT_EQ(cs.pImpl, nullptr);
  // A deleted section must answer with an error at once instead of blocking, and a second delete
  // is refused as well.
  EXPECT_EQ(RtlEnterCriticalSection(&cs), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_INVALID_PARAMETER);
}

TEST(Event, StateWithoutWaiters) {
  vx::Platform platform;
  struct Case {
    BOOL manual;
    BOOL initial;
    DWORD firstPoll, secondPoll;
  };
  // The two polls run before any SetEvent, so they show the initial state and whether the first
  // successful wait used it up.
  const Case cases[] = {
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},  // auto-reset: a wait consumes it
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},  // manual-reset: stays signalled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    HANDLE e = CreateEventA(&platform, nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.firstPoll);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.secondPoll);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e));  // does not count twice
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    // Two sets followed by one wait leave an auto-reset event unsignalled, because the signal is a
    // state and not a count.
    EXPECT_EQ(WaitForSingleObject(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // For the auto-reset cases the event is already unsignalled here, and the reset must still
    // report success.
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
  }
  EXPECT_EQ(platform.OutstandingHandles(), 0u);
}

TEST(Event, ManualResetReleasesEveryWaiter) {
  vx::Platform platform;
  HANDLE e = CreateEventA(&platform, nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
      ++woken;
    });
  // Some waiters may not have reached their wait yet. The event stays signalled, so late ones pass
  // too and the joins below always finish.
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
}

TEST(Event, AutoResetReleasesOneWaiterPerSignal) {
  vx::Platform platform;
  HANDLE e = CreateEventA(&platform, nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
      ++woken;
    });
  for (int i = 1; i <= 3; ++i) {
    SetEvent(e);
    // The waiter must be counted before the poll below, since that poll could otherwise take the
    // signal itself and leave one waiter blocked forever. It also keeps the next SetEvent from
    // merging with a signal that is still pending.
    SpinUntil(woken, i);
    // The released waiter consumed the signal; nothing is left for others.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(woken.load(), i);
  }
  for (auto& t : waiters) t.join();
  CloseHandle(e);
}

TEST(Event, BadHandlesAndTimeLimits) {
  vx::Platform platform;
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
  // With INFINITE, the refusal has to come before any waiting; a wait that really began here would
  // never end.
  EXPECT_EQ(WaitForSingleObject(nullptr, INFINITE), WAIT_FAILED);
  // Pseudo-handles and odd values are refused without being read through.
  for (HANDLE bad : {GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)),
                     reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(0x40))}) {
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
    EXPECT_FALSE(SetThreadPriority(bad, THREAD_PRIORITY_NORMAL));
  }
  HANDLE e = CreateEventA(&platform, nullptr, TRUE, TRUE, nullptr);
  // Timed waits would wait for real; only INFINITE and a poll exist.
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_FAILED);
  CloseHandle(e);
}

// The parameter is the event handle itself, not a pointer to one. The return value becomes the
// thread's exit code.
DWORD WaitThenReturn(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 42;
}

TEST(Thread, WaitEndsWithTheThreadAndCloseJoins) {
  vx::Platform platform;
  HANDLE go = CreateEventA(&platform, nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE t = CreateThread(&platform, nullptr, 0, WaitThenReturn, go, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  // The thread cannot have ended, as its event is still unsignalled, so the timeout and
  // STILL_ACTIVE below do not depend on timing.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  EXPECT_FALSE(SetThreadPriority(t, 7));
  // The event handle is valid, so this refusal is about the kind of object.
  EXPECT_FALSE(SetThreadPriority(go, THREAD_PRIORITY_NORMAL));  // not a thread

  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_TRUE(CloseHandle(go));
  // The count covers event and thread handles alike, so both closes above are needed to reach
  // zero.
  EXPECT_EQ(platform.OutstandingHandles(), 0u);
}

// Shared between the starter and the thread that closes its own handle. The starter fills in self
// only after CreateThread returns, when the thread may already be running, so the thread reads it
// only after ready is set.
struct SelfClose {
  HANDLE self = nullptr;
  HANDLE ready = nullptr;
  HANDLE done = nullptr;
};

// Signals done only after the close has returned, so a close that blocked on its own thread would
// leave the starter waiting.
DWORD CloseOwnHandle(LPVOID p) {
  auto* s = static_cast<SelfClose*>(p);
  WaitForSingleObject(s->ready, INFINITE);
  CloseHandle(s->self);  // must not try to join itself
  SetEvent(s->done);
  return 0;
}

TEST(Thread, ClosingItsOwnHandleDoesNotDeadlock) {
  vx::Platform platform;
  SelfClose s;
  s.ready = CreateEventA(&platform, nullptr, TRUE, FALSE, nullptr);
  s.done = CreateEventA(&platform, nullptr, TRUE, FALSE, nullptr);
  s.self = CreateThread(&platform, nullptr, 0, CloseOwnHandle, &s, 0, nullptr);
  ASSERT_NE(s.self, nullptr);
  SetEvent(s.ready);
  // The thread closes its own handle, so the starter waits on a separate event instead of on that
  // handle.
  EXPECT_EQ(WaitForSingleObject(s.done, INFINITE), WAIT_OBJECT_0);
  CloseHandle(s.ready);
  CloseHandle(s.done);
}

}  // namespace
