#pragma once
// An unbounded stream of values from one producer task to one consumer, with a termination
// handler, and a handle on the producing task that can be cancelled and awaited. A producer that
// fails ends the stream with its error, which the consumer's next() rethrows.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "Platform/Dispatch/AsyncChannel.hpp"

namespace parlance {

enum class StreamTermination { finished, cancelled };

namespace detail {
template <class T>
struct StreamState {
  platform::AsyncChannel<T> channel;
  std::mutex mutex;
  std::function<void(StreamTermination)> onTermination;
  bool terminated = false;

  void terminate(StreamTermination how, std::exception_ptr error = nullptr) {
    std::function<void(StreamTermination)> handler;
    {
      std::lock_guard lock(mutex);
      if (terminated) return;
      terminated = true;
      handler = std::move(onTermination);
    }
    channel.finish(std::move(error));
    if (handler) handler(how);
  }
};
}  // namespace detail

// The producer's side.
template <class T>
class StreamContinuation {
 public:
  explicit StreamContinuation(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) {}
  // False when the stream has ended (the consumer went away); the value is dropped then.
  bool yield(T value) { return state_->channel.send(std::move(value)); }
  void finish() { state_->terminate(StreamTermination::finished); }
  // Ends the stream with `error`: the consumer receives the values sent before it, then the error.
  void finish(std::exception_ptr error) { state_->terminate(StreamTermination::finished, std::move(error)); }
  bool isTerminated() const { return state_->channel.isFinished(); }

 private:
  std::shared_ptr<detail::StreamState<T>> state_;
};

// The consumer's side. Dropping the last copy, or cancel(), ends the stream for the producer.
template <class T>
class AsyncStream {
 public:
  // Values until the end; blocks while none is buffered. Rethrows the producer's error.
  std::optional<T> next() { return holder_->state->channel.next(); }
  void cancel() { holder_->state->terminate(StreamTermination::cancelled); }

  static std::pair<AsyncStream, StreamContinuation<T>> make(std::function<void(StreamTermination)> onTermination = {}) {
    auto state = std::make_shared<detail::StreamState<T>>();
    state->onTermination = std::move(onTermination);
    AsyncStream stream;
    stream.holder_ = std::make_shared<Holder>(state);
    return {stream, StreamContinuation<T>(state)};
  }
  void setOnTermination(std::function<void(StreamTermination)> handler) {
    std::lock_guard lock(holder_->state->mutex);
    holder_->state->onTermination = std::move(handler);
  }

 private:
  struct Holder {
    explicit Holder(std::shared_ptr<detail::StreamState<T>> s) : state(std::move(s)) {}
    ~Holder() { state->terminate(StreamTermination::cancelled); }
    std::shared_ptr<detail::StreamState<T>> state;
  };
  std::shared_ptr<Holder> holder_;
};

// A background task: runs on its own thread, can be cancelled (cooperatively, through its stop
// token) and awaited. Dropping the handle leaves the task running.
class TaskHandle {
 public:
  static TaskHandle start(std::function<void(std::stop_token)> body) {
    auto state = std::make_shared<State>();
    std::thread([state, body = std::move(body)]() mutable {
      body(state->stop.get_token());
      body = nullptr;  // release what the task held before anyone waiting is woken
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->cv.notify_all();
    }).detach();
    TaskHandle h;
    h.state_ = state;
    return h;
  }
  void cancel() const { state_->stop.request_stop(); }
  bool isCancelled() const { return state_->stop.stop_requested(); }
  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
  }
  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

 private:
  struct State {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace parlance
