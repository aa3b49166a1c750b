#pragma once
// Turns a live stream of mono audio into fixed-length chunks that may overlap, each with the stream
// time of its first sample. Gaps in the batches' time stamps are filled with silence and overlaps
// overwrite. Chunks go to a bound callback as soon as they are complete, or are taken by polling.
//
// Thread-safe: the state sits behind one reader-writer lock. A synchronous callback runs on the
// writing thread, outside the lock, one chunk after another.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "Platform/Common/Error.hpp"
#include "Platform/Media/PcmBuffer.hpp"

namespace corvane {

enum class AudioStreamChunkingStrategy {
  useFixedSkip,   // chunks start at the front; a backlog yields every chunk in turn
  useMostRecent,  // chunks are the newest samples; a backlog is skipped
};

enum class AudioStreamStartupStrategy {
  startSilent,       // as if chunkSize - skipSize samples of silence came first
  rampUpChunkSize,   // chunks grow by skipSize from skipSize up to chunkSize
  waitForFullChunk,  // nothing until chunkSize samples have arrived
};

enum class AudioStreamErrc { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
std::string_view Message(AudioStreamErrc code);
using AudioStreamError = platform::Error<AudioStreamErrc>;

class AudioStream {
 public:
  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime = 0;  // seconds
  };
  using Callback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
  // Scheduling hint for asynchronous callbacks; kept for the callers' sake, not used on this platform.
  enum class TaskPriority { background, utility, low, medium, high, userInitiated };

  // chunkSkip defaults to chunkDuration; bufferCapacitySeconds to chunkDuration + chunkSkip.
  // Throws AudioStreamError: invalidChunkDuration when the chunk holds no whole sample (also for
  // values that are not finite or a sample rate that is not positive), invalidChunkSkip when the
  // skip is below one sample or beyond the chunk, bufferTooSmall when the capacity is below a chunk.
  AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
              AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
              double sampleRate, std::optional<double> bufferCapacitySeconds);
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // `atTime` is the stream time just after the batch's last sample. Throws what the callback throws;
  // chunks not yet delivered then stay in the stream.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // A buffer in the converter's target format is copied out, any other converted first;
  // conversion errors (AudioConverterError) fail the write before anything is buffered.
  void write(const platform::media::PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);

  std::optional<Chunk> readChunkIfAvailable();
  // The next chunk, converted into the caller's collection type, handed to `body`.
  template <class Collection, class Body>
  auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::declval<Collection>(), 0.0))> {
    auto next = readChunkIfAvailable();
    if (!next) return std::nullopt;
    return body(Collection(next->chunk.begin(), next->chunk.end()), next->chunkStartTime);
  }

  // Replaces any earlier callback.
  void bind(Callback callback);
  // The same with each chunk converted into the caller's collection type first.
  template <class Collection>
  void bind(std::function<void(Collection, double)> callback) {
    bind(Callback([callback = std::move(callback)](const std::vector<float>& chunk, double start) {
      callback(Collection(chunk.begin(), chunk.end()), start);
    }));
  }
  // Chunks go to `callback` in order on one worker thread of this binding; the write does not wait
  // for it. Chunks already handed over are still delivered after the binding is replaced or the
  // stream released. The callback must not throw (an escaping exception is dropped).
  void bind(TaskPriority priority, std::function<void(std::vector<float>, double)> callback);
  // Chunks then stay in the buffer until they are read.
  void unbind();

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  int64_t chunkSize() const { return chunkSize_; }
  int64_t skipSize() const { return skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  bool hasNewChunk() const;
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  int64_t overlapSize() const { return chunkSize_ - skipSize_; }

 private:
  void writeContiguousSamples(const float* samples, int64_t count, std::optional<double> atTime);
  void append(const float* samples, int64_t count);
  void appendZeros(int64_t count, int64_t beforeAdding);
  int64_t prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt, int64_t shiftWriteIndexTo);
  void forgetOldest(int64_t count);
  std::optional<Chunk> takeChunkLocked();
  std::shared_ptr<const Callback> currentCallback() const;
  int64_t capacity() const { return static_cast<int64_t>(buffer_.size()); }

  double sampleRate_;
  double chunkDuration_;
  double chunkSkip_;
  int64_t chunkSize_ = 0;
  int64_t skipSize_ = 0;
  AudioStreamChunkingStrategy chunkingStrategy_;
  int64_t writeIndex_ = 0;
  std::shared_ptr<const Callback> callback_;
  int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
  mutable std::shared_mutex queue_;
  AudioConverter converter_;
};

}  // namespace corvane
