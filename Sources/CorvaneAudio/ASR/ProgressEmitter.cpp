#include "CorvaneAudio/ASR/ProgressEmitter.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace corvane {

struct ProgressStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<double> values;
  bool ended = false;
  std::exception_ptr error;
  bool terminationReported = false;
  std::function<void()> onTermination;

  void yield(double value) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      values.push_back(value);
    }
    changed.notify_all();
  }

  // Ends the stream once; the termination handler runs outside the lock.
  void terminate(std::exception_ptr failure) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      error = failure;
      if (!terminationReported) {
        terminationReported = true;
        handler = std::move(onTermination);
      }
    }
    changed.notify_all();
    if (handler) handler();
  }
};

std::optional<double> ProgressStream::next(std::optional<std::chrono::milliseconds> timeout) {
  timedOut_ = false;
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return !state_->values.empty() || state_->ended; };
  if (timeout) {
    if (!state_->changed.wait_for(lock, *timeout, ready)) {
      timedOut_ = true;
      return std::nullopt;
    }
  } else {
    state_->changed.wait(lock, ready);
  }
  if (!state_->values.empty()) {
    double value = state_->values.front();
    state_->values.pop_front();
    return value;
  }
  if (state_->error) std::rethrow_exception(state_->error);
  return std::nullopt;
}

void ProgressStream::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    state_->values.clear();
  }
  state_->terminate(nullptr);
}

std::shared_ptr<ProgressEmitter> ProgressEmitter::create() {
  return std::shared_ptr<ProgressEmitter>(new ProgressEmitter());
}

ProgressEmitter::~ProgressEmitter() {
  // A consumer still waiting sees the end of the stream rather than blocking forever.
  if (continuation_) continuation_->terminate(nullptr);
}

ProgressStream ProgressEmitter::startSessionLocked() {
  if (streamStorage_) return ProgressStream(streamStorage_);
  auto state = std::make_shared<ProgressStream::State>();
  std::weak_ptr<ProgressEmitter> weakSelf = weak_from_this();
  // The handler may run under this emitter's lock (finish, fail), so the reset runs on a task of
  // its own that takes the lock after the current operation.
  state->onTermination = [weakSelf] {
    try {
      std::thread([weakSelf] {
        if (auto self = weakSelf.lock()) self->resetAndPrepareNextSession();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the next ensureSession() finds the ended stream and reports nothing
      // new, which is all a failed reset can cost.
    }
  };
  continuation_ = state;
  streamStorage_ = state;
  isActive_ = true;
  state->yield(0.0);
  return ProgressStream(state);
}

ProgressStream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  return startSessionLocked();
}

ProgressStream ProgressEmitter::currentStream() { return ensureSession(); }

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  continuation_->yield(progress <= 0 ? 0.0 : std::min(progress, 1.0));
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (isActive_) {
    if (continuation_) continuation_->yield(1.0);
    if (continuation_) continuation_->terminate(nullptr);
  } else if (!streamStorage_) {
    startSessionLocked();
  }
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (continuation_) continuation_->terminate(error);
}

void ProgressEmitter::resetAndPrepareNextSession() {
  std::lock_guard lock(mutex_);
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
  startSessionLocked();
}

}  // namespace corvane
