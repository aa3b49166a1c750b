#pragma once
// A multi-producer, multi-consumer stream of values. Producers send and finally finish (or
// finish with an error); consumers call next() until it returns nullopt. Values sent before
// finish are still delivered after it; an error is raised only once they are drained.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

namespace platform {

template <class T>
class AsyncChannel {
 public:
  AsyncChannel() = default;
  AsyncChannel(const AsyncChannel&) = delete;
  AsyncChannel& operator=(const AsyncChannel&) = delete;

  // False (and the value is dropped) once the channel is finished.
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  // Later calls to finish are ignored: the first end wins.
  void finish() { finishWith(nullptr); }
  void finish(std::exception_ptr error) { finishWith(std::move(error)); }

  // Blocks until a value arrives or the channel ends. Returns nullopt at the end; rethrows the
  // finishing error (to every consumer) once buffered values are drained.
  std::optional<T> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || finished_; });
    return take();
  }

  // As next(), but also returns nullopt when stop is requested.
  std::optional<T> next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [&] { return !items_.empty() || finished_; })) return std::nullopt;
    return take();
  }

  // Never blocks: nullopt when nothing is buffered.
  std::optional<T> tryNext() {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !finished_) return std::nullopt;
    return take();
  }

  bool isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  void finishWith(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    ready_.notify_all();
  }

  // Mutex held; items_ non-empty or finished_.
  std::optional<T> take() {
    if (!items_.empty()) {
      std::optional<T> value(std::move(items_.front()));
      items_.pop_front();
      return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace platform
