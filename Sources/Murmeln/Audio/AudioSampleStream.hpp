#pragma once
// Captured buffers as a stream: the consumer reads them in order from the stream, the producer
// yields them through the continuation. Buffering is unbounded, so a slow consumer never holds
// up the producer. The termination handler runs once, when the producer finishes the stream or
// when the consumer drops it, whichever comes first.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Dispatch/AsyncChannel.hpp"

namespace murmeln {

namespace detail {
struct SampleStreamState {
  platform::AsyncChannel<std::vector<float>> channel;
  std::mutex mutex;
  std::function<void()> onTermination;
  bool terminated = false;

  void terminate() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      if (terminated) return;
      terminated = true;
      handler = std::move(onTermination);
    }
    if (handler) handler();
  }
};
}  // namespace detail

class AudioSampleContinuation {
 public:
  explicit AudioSampleContinuation(std::shared_ptr<detail::SampleStreamState> state) : state_(std::move(state)) {}
  // False once the stream has ended (the value is dropped).
  bool yield(std::vector<float> samples) { return state_->channel.send(std::move(samples)); }
  void finish() {
    state_->channel.finish();
    state_->terminate();
  }
  void finish(std::exception_ptr error) {
    state_->channel.finish(std::move(error));
    state_->terminate();
  }
  // Replaces the handler; one set after the stream ended never runs.
  void setOnTermination(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    if (!state_->terminated) state_->onTermination = std::move(handler);
  }

 private:
  std::shared_ptr<detail::SampleStreamState> state_;
};

class AudioSampleStream {
 public:
  explicit AudioSampleStream(std::shared_ptr<detail::SampleStreamState> state) : state_(std::move(state)) {}
  ~AudioSampleStream() {
    state_->channel.finish();
    state_->terminate();
  }
  AudioSampleStream(const AudioSampleStream&) = delete;
  AudioSampleStream& operator=(const AudioSampleStream&) = delete;

  // The next buffer; none at the end. Rethrows the error the stream was finished with once the
  // buffers before it are read.
  std::optional<std::vector<float>> next() { return state_->channel.next(); }
  // As next(), but also none when `stop` is requested.
  std::optional<std::vector<float>> next(std::stop_token stop) { return state_->channel.next(stop); }

 private:
  std::shared_ptr<detail::SampleStreamState> state_;
};

struct LiveAudioStream {
  std::unique_ptr<AudioSampleStream> stream;
  std::shared_ptr<AudioSampleContinuation> continuation;

  static LiveAudioStream make() {
    auto state = std::make_shared<detail::SampleStreamState>();
    return {std::make_unique<AudioSampleStream>(state), std::make_shared<AudioSampleContinuation>(state)};
  }
};

}  // namespace murmeln
