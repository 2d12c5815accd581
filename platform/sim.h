// The scheduler behind a virtual-time run (Platform::StartSimulation): the
// threads of one instance take turns, one at a time, and time moves only when
// every one of them waits. Private to the platform layer.
#pragma once

#include <platform/platform.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vx {

class SimCore {
 public:
  // The simulation the calling thread takes part in, or nullptr.
  static SimCore* Current();

  uint64_t Now() const { return now_.load(); }
  // Blocks the calling participant until `ready` holds (or virtual time
  // reaches `wakeNs`), letting the others run meanwhile.
  void Block(const std::function<bool()>& ready, uint64_t wakeNs = UINT64_MAX);
  void SleepUntil(uint64_t ns) { Block([] { return false; }, ns); }
  // Something a waiter may be waiting for has changed.
  void Notify() { cv_.notify_all(); }

  // A thread created by a participant: counted at creation, so nobody takes
  // the not yet started thread for a waiting one.
  void AddPending() { ++participants_; }
  void DropPending() { --participants_; }  // the thread could not be created
  void EnterThread();  // the new thread's first step: waits for its turn
  void LeaveThread();  // its last step

  void EnterStarter();  // the thread that starts the simulation
  void LeaveStarter();

 private:
  struct Waiter {
    const std::function<bool()>* ready;
    uint64_t wake;
  };
  bool SomeoneRunnable() const;
  void Take();
  void Release();

  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<uint64_t> now_{0};  // changed only by a thread holding its turn
  int participants_ = 0;
  std::vector<Waiter*> waiters_;
};

}  // namespace vx
