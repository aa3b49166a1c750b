#include "Platform/Dispatch/DispatchGroup.hpp"

#include <cassert>

namespace platform {

void DispatchGroup::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void DispatchGroup::leave() {
  std::vector<std::pair<SerialQueue*, std::function<void()>>> ready;
  {
    std::lock_guard lock(mutex_);
    assert(count_ > 0 && "DispatchGroup::leave without enter");
    if (count_ == 0) return;
    if (--count_ > 0) return;
    ready.swap(notifications_);
    // Notify under the lock: a released waiter may destroy the group at once.
    empty_.notify_all();
  }
  for (auto& [queue, block] : ready) queue->async(std::move(block));
}

void DispatchGroup::notify(SerialQueue& queue, std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      notifications_.emplace_back(&queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

void DispatchGroup::async(SerialQueue& queue, std::function<void()> block) {
  enter();
  queue.async([this, block = std::move(block)] {
    struct Leave {
      DispatchGroup* group;
      ~Leave() { group->leave(); }
    } leaveOnExit{this};
    block();
  });
}

void DispatchGroup::wait() {
  std::unique_lock lock(mutex_);
  empty_.wait(lock, [&] { return count_ == 0; });
}

bool DispatchGroup::wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return empty_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] { return count_ == 0; });
}

void DispatchSemaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++value_;
    available_.notify_one();
  }
}

void DispatchSemaphore::wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return value_ > 0; });
  --value_;
}

bool DispatchSemaphore::wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] { return value_ > 0; }))
    return false;
  --value_;
  return true;
}

}  // namespace platform
