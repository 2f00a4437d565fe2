#pragma once
// Polls a condition in real time; for checking what another thread does after a clock step.
#include <chrono>
#include <thread>

namespace vl::rt::test {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives another thread a moment to do something it should not do.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace vl::rt::test
