#include "CorvaneAudio/ASR/ProgressEmitter.hpp"

#include <algorithm>

namespace corvane {

struct ProgressStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<double> values;
  bool ended = false;
  std::exception_ptr error;

  bool hasEnded() {
    std::lock_guard lock(mutex);
    return ended;
  }

  void yield(double value) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      values.push_back(value);
    }
    changed.notify_all();
  }

  // Ends the stream once.
  void terminate(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      error = failure;
    }
    changed.notify_all();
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
  continuation_ = state;
  streamStorage_ = state;
  isActive_ = true;
  state->yield(0.0);
  return ProgressStream(state);
}

// A stream that has ended (finished, failed, or its consumer stopped reading) is replaced by a
// fresh one before anything else happens, so the next session never meets the ended stream.
void ProgressEmitter::replaceEndedStreamLocked() {
  if (streamStorage_ && streamStorage_->hasEnded()) resetAndPrepareNextSessionLocked();
}

ProgressStream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  replaceEndedStreamLocked();
  return startSessionLocked();
}

ProgressStream ProgressEmitter::currentStream() { return ensureSession(); }

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  replaceEndedStreamLocked();
  if (!isActive_ || !continuation_) return;
  continuation_->yield(progress <= 0 ? 0.0 : std::min(progress, 1.0));
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  replaceEndedStreamLocked();
  if (isActive_) {
    if (continuation_) continuation_->yield(1.0);
    if (continuation_) continuation_->terminate(nullptr);
  } else if (!streamStorage_) {
    startSessionLocked();
  }
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  replaceEndedStreamLocked();
  if (continuation_) continuation_->terminate(error);
}

void ProgressEmitter::resetAndPrepareNextSessionLocked() {
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
  startSessionLocked();
}

}  // namespace corvane
