#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `pred` until it holds or `seconds` pass; the last look comes after the deadline.
template <class Pred>
bool eventually(Pred pred, double seconds = 30.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testsupport
