// The heap and the failure injection of every fallible service.
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

// Checks that the heap counts its blocks per platform instance and that a failure armed on one
// kind of service hits the expected calls. The heap tests compare the results of LocalAlloc and
// LocalFree with the counts the instance reports. The fault tests first make a call or a table of
// services, then arm a failure, run a series of calls and compare the pattern of successes. Each
// test builds its own Platform, so counts start from zero and no armed failure carries over.
TEST(Heap, ZeroFillOnRequestAndCountedBlocks) {
  vx::Platform platform;
  auto* zeroed = static_cast<BYTE*>(LocalAlloc(&platform, LPTR, 64));
  auto* plain = static_cast<BYTE*>(LocalAlloc(&platform, LMEM_FIXED, 64));
  ASSERT_NE(zeroed, nullptr);
  ASSERT_NE(plain, nullptr);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(zeroed[i], 0) << i;
    EXPECT_NE(plain[i], 0) << i;  // fresh memory is not promised to be zero
  }
  // A request for zero bytes still yields a block of its own, which is counted and has to be freed
  // like the others.
  HLOCAL empty = LocalAlloc(&platform, LPTR, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(platform.OutstandingHeapBlocks(), 3u);

  EXPECT_EQ(LocalFree(&platform, zeroed), nullptr);
  // LocalFree returns null on success and the handle itself on refusal. Freeing null succeeds
  // without touching the count, so the two calls take it from 3 to 2.
  EXPECT_EQ(LocalFree(&platform, nullptr), nullptr);
  EXPECT_EQ(platform.OutstandingHeapBlocks(), 2u);

  // A block of another instance, or no block at all, is refused untouched.
  vx::Platform other;
  int local = 0;
  EXPECT_EQ(LocalFree(&other, plain), plain);
  EXPECT_EQ(LocalFree(&platform, &local), &local);
  EXPECT_EQ(platform.OutstandingHeapBlocks(), 2u);

  // The refusals above left this block with its own instance, so it can still be freed here.
  LocalFree(&platform, plain);
  LocalFree(&platform, empty);
  EXPECT_EQ(platform.OutstandingHeapBlocks(), 0u);

  // Sizes the 32-bit heap could never give fail plainly.
  for (SIZE_T huge : {SIZE_T{0x80000000u}, ~SIZE_T{0}}) EXPECT_EQ(LocalAlloc(&platform, LPTR, huge), nullptr);
  EXPECT_EQ(platform.OutstandingHeapBlocks(), 0u);
}

TEST(Heap, ConcurrentUseKeepsExactCounts) {
  vx::Platform platform;
  std::vector<std::thread> threads;
  // Each thread writes just its own slot, and the slots are read after the joins, so the array
  // needs no lock.
  HLOCAL kept[4] = {};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&platform, &kept, t] {
      for (int i = 0; i < 500; ++i) LocalFree(&platform, LocalAlloc(&platform, LPTR, 16));
      kept[t] = LocalAlloc(&platform, LPTR, 8);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(platform.OutstandingHeapBlocks(), 4u);
  // Failed or not, LocalAlloc calls are what is counted: 500 paired ones and one kept per thread,
  // 2004 in all. The calls to LocalFree add nothing.
  EXPECT_EQ(platform.CallCount(vx::Fault::Heap), 4u * 501u);
  for (HLOCAL h : kept) EXPECT_EQ(LocalFree(&platform, h), nullptr);
}

// One call of a fallible service: true if it succeeded. It releases what it
// made so that only the outcome counts.
struct Service {
  // Selects both the failure to arm and the call counter to read, so it must match the service
  // that the lambda calls.
  vx::Fault kind;
  const char* name;
  std::function<bool(vx::Platform&)> call;
};

// Returns at once, so a thread made by the table needs no signal to end.
DWORD Nothing(LPVOID) { return 0; }

std::vector<Service> Services() {
  return {
      {vx::Fault::Heap, "LocalAlloc",
       [](vx::Platform& p) {
         HLOCAL h = LocalAlloc(&p, LPTR, 4);
         // Runs after a failed allocation too, which relies on LocalFree accepting null.
         LocalFree(&p, h);
         return h != nullptr;
       }},
      {vx::Fault::Event, "CreateEventA",
       [](vx::Platform& p) {
         HANDLE h = CreateEventA(&p, nullptr, FALSE, FALSE, nullptr);
         if (h != nullptr) CloseHandle(h);
         return h != nullptr;
       }},
      {vx::Fault::Thread, "CreateThread",
       [](vx::Platform& p) {
         HANDLE h = CreateThread(&p, nullptr, 0, Nothing, nullptr, 0, nullptr);
         if (h != nullptr) CloseHandle(h);
         return h != nullptr;
       }},
      {vx::Fault::CriticalSection, "RtlInitializeCriticalSection",
       [](vx::Platform& p) {
         RTL_CRITICAL_SECTION cs;
         const bool ok = RtlInitializeCriticalSection(&p, &cs) == STATUS_SUCCESS;
         // A section whose initialization failed must not be deleted, so the cleanup depends on
         // the result.
         if (ok) RtlDeleteCriticalSection(&cs);
         return ok;
       }},
  };
}

TEST(Faults, NthCallFailsOnceCountedFromArming) {
  for (const Service& s : Services()) {
    SCOPED_TRACE(s.name);
    vx::Platform platform;
    EXPECT_TRUE(s.call(platform));  // counted before arming
    // The count starts here, not at the platform's first call. Counted from the start, the call
    // above would be number 1 and the failure would show at index 1 of the results instead of
    // index 2.
    platform.FailNth(s.kind, 3);
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i) results.push_back(s.call(platform));
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true}));
    // The failed call is counted as well: one before arming and five after.
    EXPECT_EQ(platform.CallCount(s.kind), 6u);
    EXPECT_EQ(platform.OutstandingHeapBlocks(), 0u);
    EXPECT_EQ(platform.OutstandingHandles(), 0u);
    EXPECT_EQ(platform.OutstandingCriticalSections(), 0u);

    // Other kinds are not affected.
    platform.FailAlways(s.kind);
    // The table includes the armed service itself, which must fail while the other three succeed.
    // With the heap armed, this also shows that making events, threads and critical sections does
    // not run into heap failures.
    for (const Service& other : Services())
      EXPECT_EQ(other.call(platform), other.kind != s.kind) << other.name;
    EXPECT_FALSE(s.call(platform));
    platform.FailNth(s.kind, 0);  // disarms FailAlways too
    EXPECT_TRUE(s.call(platform));
  }
}

TEST(Faults, EveryKthCallFailsAndHeapFailuresNameTheirCaller) {
  vx::Platform platform;
  EXPECT_NE(LocalFree(&platform, LocalAlloc(&platform, LPTR, 8)), reinterpret_cast<HLOCAL>(1));
  // Counting again starts at arming, so calls 3 and 6 of the seven fail. If the earlier allocation
  // counted, it would be calls 2 and 5.
  platform.FailEvery(vx::Fault::Heap, 3);
  std::vector<bool> results;
  for (int i = 0; i < 7; ++i) {
    HLOCAL p = LocalAlloc(&platform, LPTR, 8);
    results.push_back(p != nullptr);
    LocalFree(&platform, p);
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true, false, true}));
  const std::vector<std::string> sites = platform.HeapFailureSites();
  // One entry for each of the two failed allocations, holding the source file of the call to
  // LocalAlloc.
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_NE(sites[0].find("faults_test.cpp:"), std::string::npos) << sites[0];
  platform.FailNth(vx::Fault::Heap, 0);  // disarms it
  HLOCAL p = LocalAlloc(&platform, LPTR, 8);
  EXPECT_NE(p, nullptr);
  LocalFree(&platform, p);
  EXPECT_EQ(platform.OutstandingHeapBlocks(), 0u);
}

TEST(Faults, SetThreadPriorityCanFail) {
  vx::Platform platform;
  // Manual reset and initially unset: the thread blocks on it and so is still alive while its
  // priority is changed and read.
  HANDLE go = CreateEventA(&platform, nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(
      &platform, nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(e, INFINITE); },
      go, 0, nullptr);
  platform.FailNth(vx::Fault::ThreadPriority, 1);
  EXPECT_FALSE(SetThreadPriority(t, THREAD_PRIORITY_LOWEST));
  // The failed call must leave the priority as it was. The next call is past the armed one and
  // succeeds.
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_LOWEST));
  // Lets the thread return. Its wait has no timeout, so without this it would stay blocked.
  SetEvent(go);
  CloseHandle(t);
  CloseHandle(go);
}

}  // namespace
