#pragma once
// A first-in first-out lock with direct hand-over, a value behind it, and a box whose value is
// taken out exactly once. Work in this package runs on threads, so waiting for the lock blocks the
// waiting thread; the order in which waiters get the lock is the order in which they asked.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace parlance {

class AsyncMutex {
 public:
  // Returns once the caller holds the lock. A waiter cannot leave the queue: it waits for its turn.
  void lock() {
    std::unique_lock guard(mutex_);
    if (!isLocked_) {
      isLocked_ = true;
      return;
    }
    const uint64_t ticket = nextTicket_++;
    waiters_.push_back(ticket);
    changed_.wait(guard, [&] { return granted_ == ticket; });
    granted_.reset();
  }
  // Hands the lock straight to the oldest waiter, or frees it.
  void unlock() {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      isLocked_ = false;
      return;
    }
    // One hand-over at a time: the previous grantee has taken its grant before the lock can come
    // back to us, since it must hold the lock to unlock it.
    granted_ = waiters_.front();
    waiters_.pop_front();
    changed_.notify_all();
  }
  template <class Body>
  decltype(auto) withLock(Body&& body) {
    lock();
    struct Release {
      AsyncMutex* m;
      ~Release() { m->unlock(); }
    } release{this};
    return std::forward<Body>(body)();
  }
  // For tests: the number of waiting callers.
  size_t waiterCount() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
  }
  bool isLocked() const {
    std::lock_guard guard(mutex_);
    return isLocked_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool isLocked_ = false;
  std::deque<uint64_t> waiters_;
  std::optional<uint64_t> granted_;
  uint64_t nextTicket_ = 0;
};

template <class T>
class SerialAccessContainer {
 public:
  explicit SerialAccessContainer(T value) : value_(std::move(value)) {}
  // Runs body(copy) under the lock; changes to the copy are not kept.
  template <class Body>
  decltype(auto) read(Body&& body) {
    return lock_.withLock([&]() -> decltype(auto) {
      T copy = value_;
      return body(copy);
    });
  }
  // Runs body(stored value) under the lock; changes are kept.
  template <class Body>
  decltype(auto) update(Body&& body) {
    return lock_.withLock([&]() -> decltype(auto) { return body(value_); });
  }
  AsyncMutex& lock() { return lock_; }

 private:
  T value_;
  AsyncMutex lock_;
};

template <class T>
class SendableBox {
 public:
  explicit SendableBox(T value) : value_(std::move(value)) {}
  T consume() {
    std::lock_guard guard(mutex_);
    if (!value_) {
      std::fputs("value already consumed\n", stderr);
      std::abort();
    }
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace parlance
