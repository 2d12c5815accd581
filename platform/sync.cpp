// Critical sections, events and threads.
#include "impl.h"
#include "sim.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define VX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_TSAN 1
#endif
#endif
#ifdef VX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {

using vx::SharedState;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

#ifdef VX_TSAN
// ThreadSanitizer sees only the atomics of a lock of our own: told what they
// mean, it orders the holders' accesses by the lock and checks the order in
// which threads take locks.
struct LockNotes {
  static void Created(void* m) { __tsan_mutex_create(m, __tsan_mutex_not_static); }
  static void Destroyed(void* m) { __tsan_mutex_destroy(m, __tsan_mutex_not_static); }
  static void BeforeLock(void* m, unsigned flags) { __tsan_mutex_pre_lock(m, flags); }
  static void AfterLock(void* m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }
  static void BeforeUnlock(void* m) { __tsan_mutex_pre_unlock(m, 0); }
  static void AfterUnlock(void* m) { __tsan_mutex_post_unlock(m, 0); }
  static constexpr unsigned kTry = __tsan_mutex_try_lock;
  static constexpr unsigned kTryFailed = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
};
#else
struct LockNotes {
  static void Created(void*) {}
  static void Destroyed(void*) {}
  static void BeforeLock(void*, unsigned) {}
  static void AfterLock(void*, unsigned) {}
  static void BeforeUnlock(void*) {}
  static void AfterUnlock(void*) {}
  static constexpr unsigned kTry = 0;
  static constexpr unsigned kTryFailed = 0;
};
#endif

// A futex lock: 0 free, 1 held, 2 held and someone sleeps (or is about to)
// on it. The holder releases it with one exchange and wakes a sleeper only
// when there is one; no condition variable hands the lock over.
class FutexLock {
 public:
  FutexLock() { LockNotes::Created(this); }
  ~FutexLock() { LockNotes::Destroyed(this); }
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

  bool TryLock() {
    LockNotes::BeforeLock(this, LockNotes::kTry);
    const bool fGot = Take();
    LockNotes::AfterLock(this, fGot ? LockNotes::kTry : LockNotes::kTryFailed);
    return fGot;
  }
  // Looks at a held lock `spins` times before it sleeps on it.
  void Lock(unsigned spins) {
    LockNotes::BeforeLock(this, 0);
    Wait(spins);
    LockNotes::AfterLock(this, 0);
  }
  // The wake-up reaches the kernel by the lock's address alone: a thread that
  // got in meanwhile may already have deleted the lock.
  void Unlock() {
    LockNotes::BeforeUnlock(this);
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    LockNotes::AfterUnlock(this);
  }

 private:
  bool Take() {
    int free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void Wait(unsigned spins) {
    for (unsigned i = 0; i < spins; ++i) {
      if (state_.load(std::memory_order_relaxed) == 0 && Take()) return;
      CpuRelax();
    }
    int c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }

  std::atomic<int> state_{0};
};

// A re-entrant lock that knows its owner, so that a leave by a thread that
// does not hold it is refused instead of corrupting the lock. Owner and depth
// beside the lock are written only by the thread that holds it, so a
// re-entry or a leave never touches the lock itself.
struct CritSec {
  FutexLock lock;
  std::atomic<std::thread::id> owner{};
  unsigned depth = 0;  // read and written by the owner alone
  unsigned spins = 0;  // looks at a held lock before sleeping on it (0: one processor)
  std::shared_ptr<SharedState> counts;
};

// Locks are held for a few hundred instructions: on a machine of several
// processors a waiter looks again for about as long before it sleeps, which
// saves both threads a trip through the kernel.
constexpr unsigned kLockSpins = 100;

static_assert(std::atomic<std::thread::id>::is_always_lock_free);

constexpr uint32_t kEventMagic = 0x45564e54;   // "EVNT"
constexpr uint32_t kThreadMagic = 0x54485244;  // "THRD"

struct KernelObject {
  uint32_t magic;
  std::shared_ptr<SharedState> counts;
  KernelObject(uint32_t m, std::shared_ptr<SharedState> c) : magic(m), counts(std::move(c)) {
    // Uses the member, since the parameter was moved from. The destructor takes the count back, so
    // the number of open handles follows the lifetime of these objects.
    counts->handles.fetch_add(1);
  }
  virtual ~KernelObject() {
    magic = 0;
    counts->handles.fetch_sub(1);
  }
  // A copy would be destroyed without having been counted.
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
};

struct Event final : KernelObject {
  std::mutex m;
  std::condition_variable cv;
  bool signalled;
  bool manual;
  ULONG waiters = 0;  // threads blocked in WaitForSingleObject
  Event(std::shared_ptr<SharedState> c, bool manualReset, bool initial)
      : KernelObject(kEventMagic, std::move(c)), signalled(initial), manual(manualReset) {}
};

// What the running thread and its handle share; outlives the handle when the
// thread closes its own handle.
struct ThreadShared {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  // Keeps this value until the thread function returns, so GetExitCodeThread can be asked at any
  // time.
  DWORD exitCode = STILL_ACTIVE;
};

struct Thread final : KernelObject {
  std::shared_ptr<ThreadShared> shared = std::make_shared<ThreadShared>();
  std::thread thread;
  // Only recorded for GetThreadPriority; it is not passed to the running thread.
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  explicit Thread(std::shared_ptr<SharedState> c) : KernelObject(kThreadMagic, std::move(c)) {}
};

KernelObject* AsObject(HANDLE h) {
  // NULL, the pseudo-handles (GetCurrentProcess() is -1) and values no
  // object of ours can have are refused before anything is read through them.
  const auto v = reinterpret_cast<uintptr_t>(h);
  // Refuses the lowest and highest 64 KiB of the address range, which covers NULL and -1, and
  // misaligned values. Any other value is read as an object, so it must be a handle that is still
  // open.
  if (v < 0x10000 || v > UINTPTR_MAX - 0x10000 || v % alignof(KernelObject) != 0) return nullptr;
  auto* o = static_cast<KernelObject*>(h);
  return (o->magic == kEventMagic || o->magic == kThreadMagic) ? o : nullptr;
}

Event* AsEvent(HANDLE h) {
  KernelObject* o = AsObject(h);
  // The magic tells the derived type, which is what makes the downcast valid.
  return (o != nullptr && o->magic == kEventMagic) ? static_cast<Event*>(o) : nullptr;
}

Thread* AsThread(HANDLE h) {
  KernelObject* o = AsObject(h);
  return (o != nullptr && o->magic == kThreadMagic) ? static_cast<Thread*>(o) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Critical sections.

NTSTATUS RtlInitializeCriticalSection(PLATFORM* pPlatform, PRTL_CRITICAL_SECTION pcs) {
  const vx::PlatformOwn own;
  if (pPlatform == nullptr || pcs == nullptr) return STATUS_INVALID_PARAMETER;
  pcs->pImpl = nullptr;
  vx::Platform::Impl& im = pPlatform->impl();
  if (im.ShouldFail(vx::Fault::CriticalSection)) return STATUS_NO_MEMORY;
  auto* cs = new (std::nothrow) CritSec;
  if (cs == nullptr) return STATUS_NO_MEMORY;
  cs->counts = im.counts;
  cs->spins = im.processors > 1 ? kLockSpins : 0;
  cs->counts->criticalSections.fetch_add(1);
  pcs->pImpl = cs;
  return STATUS_SUCCESS;
}

NTSTATUS RtlEnterCriticalSection(PRTL_CRITICAL_SECTION pcs) {
  if (pcs == nullptr || pcs->pImpl == nullptr) return STATUS_INVALID_PARAMETER;
  auto* cs = static_cast<CritSec*>(pcs->pImpl);
  const auto self = std::this_thread::get_id();
  // Only this thread ever stores its own id, so a relaxed read that sees it
  // means this thread holds the lock.
  if (cs->owner.load(std::memory_order_relaxed) == self) {
    ++cs->depth;
    return STATUS_SUCCESS;
  }
  if (!cs->lock.TryLock()) {
    if (vx::SimCore* sim = cs->counts->SimForCaller()) {
      // In a virtual-time run the holder runs only while this thread waits;
      // this thread holds its turn from then on, so it never sleeps on the
      // lock while it holds the turn (the holder may wait for the turn).
      do {
        sim->Block([cs] { return cs->owner.load() == std::thread::id(); });
      } while (!cs->lock.TryLock());
    } else {
      cs->lock.Lock(cs->spins);
    }
  }
  cs->owner.store(self, std::memory_order_relaxed);
  cs->depth = 1;
  return STATUS_SUCCESS;
}

NTSTATUS RtlLeaveCriticalSection(PRTL_CRITICAL_SECTION pcs) {
  if (pcs == nullptr || pcs->pImpl == nullptr) return STATUS_INVALID_PARAMETER;
  auto* cs = static_cast<CritSec*>(pcs->pImpl);
  if (cs->owner.load(std::memory_order_relaxed) != std::this_thread::get_id() || cs->depth == 0)
    return STATUS_RESOURCE_NOT_OWNED;
  if (--cs->depth == 0) {
    // Read before the release: once a waiter gets in it may delete the lock.
    vx::SimCore* sim = cs->counts->SimForCaller();
    cs->owner.store(std::thread::id(), std::memory_order_relaxed);
    cs->lock.Unlock();
    if (sim != nullptr) sim->Notify();
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteCriticalSection(PRTL_CRITICAL_SECTION pcs) {
  if (pcs == nullptr || pcs->pImpl == nullptr) return STATUS_INVALID_PARAMETER;
  auto* cs = static_cast<CritSec*>(pcs->pImpl);
  // Later calls through this structure are refused. No thread may still hold the section or wait
  // for it.
  pcs->pImpl = nullptr;
  // The counter is reached through the section, so it is updated before the delete.
  cs->counts->criticalSections.fetch_sub(1);
  delete cs;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Events.

HANDLE CreateEventA(PLATFORM* pPlatform, void* /*lpEventAttributes*/, BOOL bManualReset,
                    BOOL bInitialState, LPCSTR /*lpName*/) {
  const vx::PlatformOwn own;
  if (pPlatform == nullptr) return nullptr;
  vx::Platform::Impl& im = pPlatform->impl();
  if (im.ShouldFail(vx::Fault::Event)) return nullptr;
  return new (std::nothrow) Event(im.counts, bManualReset != FALSE, bInitialState != FALSE);
}

BOOL SetEvent(HANDLE hEvent) {
  Event* e = AsEvent(hEvent);
  if (e == nullptr) return FALSE;
  // Notified under the lock: a released waiter may close the event at once.
  std::lock_guard lock(e->m);
  // A flag, not a count: two calls before any wait release only one wait on an auto-reset event.
  e->signalled = true;
  // A manual-reset event releases every waiter, an auto-reset one a single one.
  if (e->manual)
    e->cv.notify_all();
  else
    e->cv.notify_one();
  if (vx::SimCore* sim = e->counts->SimForCaller()) sim->Notify();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  Event* e = AsEvent(hEvent);
  if (e == nullptr) return FALSE;
  std::lock_guard lock(e->m);
  e->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds) {
  // Only polling and endless waiting are supported; a timeout of 100 ms, for example, fails.
  if (dwMilliseconds != INFINITE && dwMilliseconds != 0) return WAIT_FAILED;
  const bool poll = dwMilliseconds == 0;
  if (Event* e = AsEvent(h)) {
    std::unique_lock lock(e->m);
    // A poll that finds the event signalled goes on below and consumes an auto-reset signal like a
    // full wait.
    if (poll && !e->signalled) return WAIT_TIMEOUT;
    if (vx::SimCore* sim = e->counts->SimForCaller(); sim != nullptr && !e->signalled) {
      // Released for the same reason as in RtlEnterCriticalSection: the condition takes this
      // mutex.
      lock.unlock();
      sim->Block([e] {
        std::lock_guard l(e->m);
        return e->signalled;
      });
      lock.lock();
    }
    // The count changes under the mutex that cv.wait releases, so EventWaiters sees the thread
    // only while it is really blocked.
    e->waiters++;
    e->cv.wait(lock, [e] { return e->signalled; });
    e->waiters--;
    // Cleared before the mutex is released, so one signal of an auto-reset event lets a single
    // waiter through.
    if (!e->manual) e->signalled = false;
    return WAIT_OBJECT_0;
  }
  if (Thread* t = AsThread(h)) {
    ThreadShared& s = *t->shared;
    std::unique_lock lock(s.m);
    if (poll && !s.finished) return WAIT_TIMEOUT;
    if (vx::SimCore* sim = t->counts->SimForCaller(); sim != nullptr && !s.finished) {
      lock.unlock();
      sim->Block([&s] {
        std::lock_guard l(s.m);
        return s.finished;
      });
      lock.lock();
    }
    // finished is never reset, so any number of waits on an ended thread succeed.
    s.cv.wait(lock, [&s] { return s.finished; });
    return WAIT_OBJECT_0;
  }
  return WAIT_FAILED;
}

ULONG EventWaiters(HANDLE hEvent) {
  Event* e = AsEvent(hEvent);
  if (e == nullptr) return 0;
  std::lock_guard lock(e->m);
  return e->waiters;
}

BOOL CloseHandle(HANDLE h) {
  if (Event* e = AsEvent(h)) {
    delete e;
    return TRUE;
  }
  if (Thread* t = AsThread(h)) {
    // Joining from the thread itself would deadlock: it detaches instead and
    // the state it shares with the handle lives on until it ends.
    if (t->thread.joinable()) {
      // A std::thread must be joined or detached before it is destroyed, or the program is
      // terminated. Closing from another thread therefore waits for the thread to end.
      if (t->thread.get_id() == std::this_thread::get_id())
        t->thread.detach();
      else
        t->thread.join();
    }
    delete t;
    return TRUE;
  }
  return FALSE;
}

// ---------------------------------------------------------------------------
// Threads.

HANDLE CreateThread(PLATFORM* pPlatform, void* /*lpThreadAttributes*/, SIZE_T /*dwStackSize*/,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD /*dwCreationFlags*/, LPDWORD lpThreadId) {
  const vx::PlatformOwn own;
  if (pPlatform == nullptr || lpStartAddress == nullptr) return nullptr;
  vx::Platform::Impl& im = pPlatform->impl();
  if (im.ShouldFail(vx::Fault::Thread)) return nullptr;
  auto* t = new (std::nothrow) Thread(im.counts);
  if (t == nullptr) return nullptr;
  const DWORD id = im.nextThreadId.fetch_add(4);
  // A thread created inside a virtual-time run takes part in it.
  std::shared_ptr<vx::SimCore> sim = im.counts->SimForCaller() ? im.counts->sim : nullptr;
  if (sim) sim->AddPending();
  try {
    t->thread = std::thread([shared = t->shared, lpStartAddress, lpParameter, sim] {
      if (sim) sim->EnterThread();
      const DWORD code = lpStartAddress(lpParameter);
      {
        std::lock_guard lock(shared->m);
        shared->exitCode = code;
        shared->finished = true;
      }
      shared->cv.notify_all();
      if (sim) sim->LeaveThread();
    });
  } catch (...) {
    if (sim) sim->DropPending();
    delete t;
    return nullptr;
  }
  if (lpThreadId != nullptr) *lpThreadId = id;
  return t;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  Thread* t = AsThread(hThread);
  if (t == nullptr) return FALSE;
  // Checked before ShouldFail, so a request out of range does not count as a call for failure
  // injection.
  if (nPriority < THREAD_PRIORITY_LOWEST || nPriority > THREAD_PRIORITY_HIGHEST) return FALSE;
  if (t->counts->ShouldFail(vx::Fault::ThreadPriority)) return FALSE;
  t->priority.store(nPriority);
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  Thread* t = AsThread(hThread);
  // A bad handle gives the normal priority, which a caller cannot tell from a real answer.
  return t == nullptr ? THREAD_PRIORITY_NORMAL : t->priority.load();
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  Thread* t = AsThread(hThread);
  if (t == nullptr || lpExitCode == nullptr) return FALSE;
  std::lock_guard lock(t->shared->m);
  *lpExitCode = t->shared->exitCode;
  return TRUE;
}
