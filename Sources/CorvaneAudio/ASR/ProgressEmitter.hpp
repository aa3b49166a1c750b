#pragma once
// Publishes the progress of a long transcription as a stream of fractions 0..1 that ends after
// 1.0 or with the transcription's error. When a stream has ended for any reason (finished, failed,
// or its consumer stopped reading), the next operation replaces it with a fresh one holding 0.0
// before it does anything else, so a session that follows another never meets the ended stream.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane {

// The consumer end of one session's progress values. Unbounded: nothing reported is dropped.
class ProgressStream {
 public:
  struct State;

  // Blocks for the next value; nullopt once the stream has ended normally; rethrows the error
  // the session failed with. `timeout` bounds the wait (nullopt is returned when it runs out,
  // with timedOut() then true).
  std::optional<double> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  bool timedOut() const noexcept { return timedOut_; }
  // The consumer stops reading; this ends the session early.
  void cancel();

  bool operator==(const ProgressStream& other) const { return state_ == other.state_; }

 private:
  friend class ProgressEmitter;
  explicit ProgressStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  bool timedOut_ = false;
};

class ProgressEmitter {
 public:
  static std::shared_ptr<ProgressEmitter> create();
  ~ProgressEmitter();
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  ProgressStream ensureSession();
  ProgressStream currentStream();
  void report(double progress);
  void finishSession();
  void failSession(std::exception_ptr error);

 private:
  ProgressEmitter() = default;
  ProgressStream startSessionLocked();
  void replaceEndedStreamLocked();
  void resetAndPrepareNextSessionLocked();

  std::mutex mutex_;
  std::shared_ptr<ProgressStream::State> continuation_;    // producer end
  std::shared_ptr<ProgressStream::State> streamStorage_;   // consumer end (same shared state)
  bool isActive_ = false;
};

}  // namespace corvane
