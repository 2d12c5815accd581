// The host's face of a platform instance: callbacks, clock, failure
// injection, system information; and the clock and window-server services.
#include "impl.h"
#include "sim.h"

#include <sys/random.h>

#include <chrono>
#include <thread>

namespace vx {

namespace {

// The real monotonic clock.
class RealClock final : public Clock {
 public:
  DWORD TickCount() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The cast keeps the low 32 bits, so the tick wraps to 0 after 4294967295 ms, about 49.7 days.
    // Intervals come out right only as unsigned differences.
    return static_cast<DWORD>(static_cast<uint64_t>(ms.count()));
  }
  void SleepFor(DWORD ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Virtual time of a simulated run; a sleep outside the run returns at once.
class SimClock final : public Clock {
 public:
  explicit SimClock(std::shared_ptr<SimCore> sim) : sim_(std::move(sim)) {}
  // Virtual time is kept in nanoseconds and cut down to whole milliseconds: 2999999 ns reads as
  // tick 2.
  DWORD TickCount() override { return static_cast<DWORD>(sim_->Now() / 1000000u); }
  void SleepFor(DWORD ms) override {
    // Only a thread taking part in this run holds the turn that SleepUntil gives up while it
    // waits. Widening ms before the product matters: 5000 ms is 5000000000 ns, more than 32 bits
    // hold.
    if (SimCore::Current() == sim_.get()) sim_->SleepUntil(sim_->Now() + uint64_t{ms} * 1000000u);
  }

 private:
  std::shared_ptr<SimCore> sim_;
};

}  // namespace

// A thread may take part in another instance's run. It gets nullptr here too, so it can't block on
// a scheduler whose turn it doesn't hold.
SimCore* SharedState::SimForCaller() const {
  SimCore* s = SimCore::Current();
  return s != nullptr && s == sim.get() ? s : nullptr;
}

// ---- ManualClock ----

struct ManualClock::State {
  // Start at 100, SleepFor(50), then Advance(25): now is 175 and slept is 50, since Advance moves
  // the time without counting as sleep.
  std::atomic<DWORD> now;
  std::atomic<DWORD> slept{0};
  explicit State(DWORD start) : now(start) {}
};

ManualClock::ManualClock(DWORD start) : s_(std::make_shared<State>(start)) {}
DWORD ManualClock::TickCount() { return s_->now.load(); }
void ManualClock::SleepFor(DWORD ms) {
  // Two separate atomic steps: another thread may see the new total before the new time.
  s_->slept.fetch_add(ms);
  s_->now.fetch_add(ms);
}
void ManualClock::Advance(DWORD ms) { s_->now.fetch_add(ms); }
DWORD ManualClock::TotalSlept() const { return s_->slept.load(); }

// ---- Impl ----

Platform::Impl::Impl() : clock(std::make_shared<RealClock>()) {}

// Keys the caller never closed are still in openKeys and are freed here. RegCloseKey takes a key
// out of the set before deleting it, so none is freed twice.
Platform::Impl::~Impl() {
  for (RegKey* key : openKeys) delete key;
  if (file != nullptr) std::fclose(file);
}

// Counts the call first, so the first call is number 1, then decides whether it fails. A target
// fires once and clears itself; always and every stay in force until a setter changes them.
bool SharedState::ShouldFail(Fault kind) {
  std::lock_guard lock(faultMutex);
  FaultState& f = faults[static_cast<size_t>(kind)];
  ++f.calls;
  if (f.always) return true;
  if (f.target != 0 && f.calls == f.target) {
    f.target = 0;
    return true;
  }
  // Counted from base, not from the first call: FailEvery with k = 3 after 5 calls makes calls 8,
  // 11 and 14 fail.
  return f.every != 0 && (f.calls - f.base) % f.every == 0;
}

// Returns a counted pointer, so a clock in use, perhaps in a long sleep, survives a SetClock from
// another thread.
std::shared_ptr<Clock> Platform::Impl::CurrentClock() const {
  std::lock_guard lock(clockMutex);
  return clock;
}

// ---- Platform ----

Platform::Platform() : impl_(std::make_unique<Impl>()) {}
Platform::~Platform() = default;

// An empty function is stored as a null pointer, which makes WindowsWrite drop its output. A call
// already under way keeps its own reference, so the replaced function may still be running when
// this returns.
void Platform::SetWindowsWrite(WriteFn fn) {
  auto p = fn ? std::make_shared<const WriteFn>(std::move(fn)) : nullptr;
  std::lock_guard lock(impl_->cbMutex);
  impl_->write = std::move(p);
}

void Platform::SetMousePositionCallback(MouseFn fn) {
  auto p = fn ? std::make_shared<const MouseFn>(std::move(fn)) : nullptr;
  std::lock_guard lock(impl_->cbMutex);
  impl_->mouse = std::move(p);
}

void Platform::SetClock(std::shared_ptr<Clock> clock) {
  // A null clock brings back the real one, so the stored pointer always has a target.
  if (!clock) clock = std::make_shared<RealClock>();
  std::lock_guard lock(impl_->clockMutex);
  impl_->clock = std::move(clock);
}

Clock& Platform::clock() { return *impl_->CurrentClock(); }

void Platform::StartSimulation() {
  // An instance gets one run. StopSimulation leaves sim set, so a call after the run has ended
  // also returns here.
  if (impl_->counts->sim) return;
  auto sim = std::make_shared<SimCore>();
  impl_->counts->sim = sim;
  SetClock(std::make_shared<SimClock>(sim));
  sim->EnterStarter();
}

// Takes the calling thread out of the run and passes its turn on. That also clears the thread's
// current simulation, so a second call, or one from an outside thread, does nothing.
void Platform::StopSimulation() {
  if (SimCore* s = impl_->counts->SimForCaller()) s->LeaveStarter();
}

bool Platform::simulating() const { return impl_->counts->sim != nullptr; }

uint64_t Platform::VirtualNanos() const {
  return impl_->counts->sim ? impl_->counts->sim->Now() : 0;
}

// The time is absolute. One that is already reached returns without giving up the turn.
void Platform::SleepUntilNanos(uint64_t ns) {
  if (SimCore* s = impl_->counts->SimForCaller()) s->SleepUntil(ns);
}

void Platform::FailNth(Fault kind, unsigned n) {
  SharedState& c = *impl_->counts;
  std::lock_guard lock(c.faultMutex);
  SharedState::FaultState& f = c.faults[static_cast<size_t>(kind)];
  f.always = false;
  f.every = 0;
  // Counted from now: n = 3 after 5 calls sets the target to 8. With n = 0 nothing is armed, and
  // as always and every were cleared above, this switches off injection for the kind.
  f.target = n == 0 ? 0 : f.calls + n;
}

void Platform::FailEvery(Fault kind, unsigned k) {
  SharedState& c = *impl_->counts;
  std::lock_guard lock(c.faultMutex);
  SharedState::FaultState& f = c.faults[static_cast<size_t>(kind)];
  f.always = false;
  f.target = 0;
  f.every = k;
  // The new base starts the period afresh; k = 0 turns periodic failure off.
  f.base = f.calls;
}

std::vector<std::string> Platform::HeapFailureSites() const {
  const SharedState& c = *impl_->counts;
  std::lock_guard lock(c.faultMutex);
  return c.heapFailureSites;
}

// Stays in force until FailNth or FailEvery clears the flag for the same kind.
void Platform::FailAlways(Fault kind) {
  SharedState& c = *impl_->counts;
  std::lock_guard lock(c.faultMutex);
  c.faults[static_cast<size_t>(kind)].always = true;
}

unsigned Platform::CallCount(Fault kind) const {
  const SharedState& c = *impl_->counts;
  std::lock_guard lock(c.faultMutex);
  return c.faults[static_cast<size_t>(kind)].calls;
}

size_t Platform::OutstandingHeapBlocks() const {
  std::lock_guard lock(impl_->heapMutex);
  return impl_->blocks.size();
}

size_t Platform::HeapBytes() const {
  std::lock_guard lock(impl_->heapMutex);
  return impl_->heapBytes;
}

size_t Platform::PeakHeapBytes() const {
  std::lock_guard lock(impl_->heapMutex);
  return impl_->heapPeak;
}

size_t Platform::OutstandingHandles() const {
  return static_cast<size_t>(impl_->counts->handles.load());
}

size_t Platform::OutstandingCriticalSections() const {
  return static_cast<size_t>(impl_->counts->criticalSections.load());
}

size_t Platform::OpenRegistryKeys() const {
  std::lock_guard lock(impl_->regMutex);
  return impl_->openKeys.size();
}

void Platform::SetProcessorType(DWORD type) { impl_->processorType.store(type); }

}  // namespace vx

// ---------------------------------------------------------------------------

DWORD GetTickCount(PLATFORM* pPlatform) {
  if (pPlatform == nullptr) return 0;
  return pPlatform->impl().CurrentClock()->TickCount();
}

void Sleep(PLATFORM* pPlatform, DWORD dwMilliseconds) {
  if (pPlatform == nullptr) return;
  // The installed clock decides what a sleep is: RealClock blocks the thread, ManualClock just
  // adds to its time, and SimClock lets the other participants run.
  pPlatform->impl().CurrentClock()->SleepFor(dwMilliseconds);
}

BOOL QueryPerformanceCounter(PLATFORM* pPlatform, int64_t* lpPerformanceCount) {
  if (pPlatform == nullptr || lpPerformanceCount == nullptr) return FALSE;
  *lpPerformanceCount = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  return TRUE;
}

// The counter above is in nanoseconds, hence the fixed rate of 1000000000 per second: a difference
// of 2500000 counts is 2.5 ms.
BOOL QueryPerformanceFrequency(PLATFORM* pPlatform, int64_t* lpFrequency) {
  if (pPlatform == nullptr || lpFrequency == nullptr) return FALSE;
  *lpFrequency = 1000000000;
  return TRUE;
}

void GetSystemInfo(PLATFORM* pPlatform, SYSTEM_INFO* lpSystemInfo) {
  if (pPlatform == nullptr || lpSystemInfo == nullptr) return;
  lpSystemInfo->dwPageSize = 4096;
  // The threads of a virtual-time run take turns: to them the machine has
  // one processor, and a thread that spins keeps every other one waiting.
  vx::Platform::Impl& im = pPlatform->impl();
  lpSystemInfo->dwNumberOfProcessors = im.counts->SimForCaller() != nullptr ? 1 : im.processors;
  lpSystemInfo->dwProcessorType = pPlatform->impl().processorType.load();
}

namespace vx {
namespace {
thread_local Platform* tNewFaultPlatform = nullptr;
}  // namespace

// Scopes nest per thread: each saves the platform it replaces and puts it back, so they must end
// in reverse order on the thread that made them. A null platform suspends injection for the inner
// scope.
NewFaultScope::NewFaultScope(Platform* platform) : previous_(tNewFaultPlatform) { tNewFaultPlatform = platform; }
NewFaultScope::~NewFaultScope() { tNewFaultPlatform = previous_; }

bool FailNewHere() {
  Platform* p = tNewFaultPlatform;
  // Outside a scope nothing fails and nothing is counted; inside one, each call here counts as one
  // call of Fault::New.
  return p != nullptr && p->impl().ShouldFail(Fault::New);
}
}  // namespace vx

uint64_t RandomKey(PLATFORM* pPlatform) {
  uint64_t key = 0;
  // An error (-1) and a short read both fail this comparison and lead to the fallback.
  if (::getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  // No entropy to be had: the clock and the instance's address, mixed.
  key = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<uintptr_t>(pPlatform);
  // The shifts bring high bits down into the low half, and the odd multiplier carries low bits
  // upward. Each step can be undone, so different inputs keep different keys.
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  return key;
}

void WindowsWrite(PLATFORM* pPlatform, PVOID pBuffer, ULONG cb, BOOLEAN fEnd) {
  if (pPlatform == nullptr) return;
  const vx::PlatformOwn own;  // the host's code
  vx::Platform::Impl& im = pPlatform->impl();
  // A null buffer with a count of 0 is let through, so the host still sees an empty write and its
  // fEnd flag.
  if (pBuffer == nullptr && cb != 0) {
    im.Debug("WindowsWrite: NULL buffer with " + std::to_string(cb) + " bytes, dropped");
    return;
  }
  std::shared_ptr<const vx::Platform::WriteFn> fn;
  {
    std::lock_guard lock(im.cbMutex);
    fn = im.write;
  }
  // Called without the lock: the host may reach back into this instance.
  if (fn) (*fn)(static_cast<const BYTE*>(pBuffer), cb, fEnd);
}

void TavrelSetMousePosition(PLATFORM* pPlatform, LONG x, LONG y, ULONG flags) {
  if (pPlatform == nullptr) return;
  vx::Platform::Impl& im = pPlatform->impl();
  const vx::PlatformOwn own;  // the host's code
  std::shared_ptr<const vx::Platform::MouseFn> fn;
  {
    // As in WindowsWrite, the copied pointer keeps the function alive after the lock is dropped,
    // even if the host replaces it during the call.
    std::lock_guard lock(im.cbMutex);
    fn = im.mouse;
  }
  if (fn) (*fn)(x, y, flags);
}
