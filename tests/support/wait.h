// Waiting in tests for something another thread or process brings about: the condition is looked
// at every few milliseconds until it holds or the time is up, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vantorel::testing {

// True as soon as done() is; false when it still is not once timeout has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantorel::testing
