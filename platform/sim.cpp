// A deterministic scheduler for virtual-time runs. Every participant holds
// the scheduler's mutex while it runs, so exactly one runs at a time; it
// gives the mutex up only when it waits. When every participant waits and
// none of their conditions holds, virtual time jumps to the earliest wake-up.
// With the same calls the threads therefore interleave the same way on every
// run and machine.
#include "sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vx {

namespace {
thread_local SimCore* tlsSim = nullptr;
thread_local std::unique_lock<std::mutex> tlsTurn;
}  // namespace

SimCore* SimCore::Current() { return tlsSim; }

void SimCore::Take() {
  tlsTurn = std::unique_lock<std::mutex>(m_);
  tlsSim = this;
}

void SimCore::Release() {
  tlsSim = nullptr;
  cv_.notify_all();
  tlsTurn.unlock();
  tlsTurn = {};
}

void SimCore::EnterStarter() {
  if (tlsSim != nullptr) {
    // Its turn in the other run would be given up behind that run's back.
    std::fprintf(stderr, "virtual-time run: this thread already takes part in another run\n");
    std::abort();
  }
  Take();
  ++participants_;
}

void SimCore::LeaveStarter() {
  --participants_;
  Release();
}

void SimCore::EnterThread() { Take(); }

void SimCore::LeaveThread() {
  --participants_;
  Release();
}

bool SimCore::SomeoneRunnable() const {
  if (static_cast<size_t>(participants_) > waiters_.size()) return true;
  for (const Waiter* w : waiters_)
    if (w->wake <= now_ || (*w->ready)()) return true;
  return false;
}

void SimCore::Block(const std::function<bool()>& ready, uint64_t wakeNs) {
  Waiter self{&ready, wakeNs};
  waiters_.push_back(&self);
  while (!(self.wake <= now_ || ready())) {
    if (!SomeoneRunnable()) {
      uint64_t next = UINT64_MAX;
      for (const Waiter* w : waiters_) next = std::min(next, w->wake);
      if (next == UINT64_MAX) {
        // Every thread waits for another: a fault of the caller, which a
        // real run would hang on.
        std::fprintf(stderr, "virtual-time run: every thread waits, none can wake\n");
        std::abort();
      }
      now_.store(next);
      cv_.notify_all();
      continue;
    }
    cv_.wait(tlsTurn);
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
}

}  // namespace vx
