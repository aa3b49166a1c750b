#pragma once
// Tracks a set of outstanding tasks: enter() before each, leave() when it ends. Waiters and
// notify blocks are released each time the count drops to zero.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"

namespace platform {

class DispatchGroup {
 public:
  DispatchGroup() = default;
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void enter();
  // Unbalanced leave is a programmer error: asserts in debug builds, ignored otherwise.
  void leave();

  // Runs block on queue once the group is empty (at once if it is empty now). The queue must
  // outlive the pending notification.
  void notify(SerialQueue& queue, std::function<void()> block);
  // enter(), run block on queue, leave().
  void async(SerialQueue& queue, std::function<void()> block);

  void wait();
  // True when the group emptied within timeout, false when the time ran out first.
  bool wait(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  long count_ = 0;
  std::vector<std::pair<SerialQueue*, std::function<void()>>> notifications_;
};

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0) : value_(value) {}
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void signal();
  void wait();
  // True when a signal was taken within timeout.
  bool wait(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long value_;
};

}  // namespace platform
