// Waiting on something outside the test's threads (a program, a file, a
// listening port): the state is polled until it holds or the time runs out.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vx::test {

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls outside state, orders no threads
  }
  return true;
}

}  // namespace vx::test
