#include "CorvaneAudio/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane {

std::string_view Message(AudioStreamErrc code) {
  switch (code) {
    case AudioStreamErrc::bufferTooSmall: return "bufferTooSmall";
    case AudioStreamErrc::invalidChunkSkip: return "invalidChunkSkip";
    case AudioStreamErrc::invalidChunkDuration: return "invalidChunkDuration";
  }
  return "AudioStreamError";
}

namespace {

// Seconds x rate as a whole sample count, halves away from zero; none when it is not finite or
// does not fit comfortably in 64 bits.
std::optional<int64_t> samplesFor(double seconds, double rate) {
  const double product = std::round(seconds * rate);
  if (!std::isfinite(product) || std::abs(product) > 9.0e18) return std::nullopt;
  return static_cast<int64_t>(product);
}

}  // namespace

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy),
      converter_(platform::media::PcmFormat::standard(sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : 1, 1)) {
  const auto chunk = samplesFor(chunkDuration_, sampleRate_);
  if (!chunk || *chunk < 1 || !(sampleRate_ > 0)) throw AudioStreamError(AudioStreamErrc::invalidChunkDuration);
  chunkSize_ = *chunk;
  const auto skip = samplesFor(chunkSkip_, sampleRate_);
  if (!skip || *skip < 1 || *skip > chunkSize_) throw AudioStreamError(AudioStreamErrc::invalidChunkSkip);
  skipSize_ = *skip;
  const auto capacity = samplesFor(bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_), sampleRate_);
  if (!capacity || *capacity < chunkSize_) throw AudioStreamError(AudioStreamErrc::bufferTooSmall);
  buffer_.assign(static_cast<std::size_t>(*capacity), 0.0f);

  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The zeros already in the buffer are the leading silence.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  writeContiguousSamples(samples.data(), static_cast<int64_t>(samples.size()), atTime);
}

void AudioStream::write(const platform::media::PcmBuffer& buffer, std::optional<double> atTime) {
  const auto samples = converter_.resampleBuffer(buffer);
  writeContiguousSamples(samples.data(), static_cast<int64_t>(samples.size()), atTime);
}

void AudioStream::writeContiguousSamples(const float* samples, int64_t count, std::optional<double> atTime) {
  if (count <= 0) return;
  {
    std::unique_lock lock(queue_);
    if (atTime) {
      // atTime marks the end of the batch.
      const auto start = samplesFor(bufferStartTime_, sampleRate_);
      const auto actualEnd = samplesFor(*atTime, sampleRate_);
      if (start && actualEnd) {
        const int64_t expectedEnd = *start + writeIndex_ + count;
        const int64_t gap = *actualEnd - expectedEnd;
        if (gap > 0) {
          appendZeros(gap, count);
        } else if (gap < 0) {
          writeIndex_ += gap;  // the batch overwrites the newest samples
          if (writeIndex_ < 0) {
            bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
            writeIndex_ = 0;
          }
        }
      }
    }
    append(samples, count);
  }

  auto callback = currentCallback();
  while (callback) {
    std::optional<Chunk> next;
    {
      std::unique_lock lock(queue_);
      next = takeChunkLocked();
    }
    if (!next) break;
    (*callback)(next->chunk, next->chunkStartTime);
    callback = currentCallback();
  }
}

void AudioStream::append(const float* samples, int64_t count) {
  const int64_t limit = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
  const int64_t added = prepareToAppendAndReturnNumAdded(count, capacity(), limit);
  if (added > 0) {
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - added), static_cast<std::size_t>(added) * sizeof(float));
    writeIndex_ += added;
  }
}

void AudioStream::appendZeros(int64_t count, int64_t beforeAdding) {
  const int64_t limit = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
  // Keeps room for the samples that follow.
  const int64_t added = prepareToAppendAndReturnNumAdded(count, capacity() - beforeAdding, limit - beforeAdding);
  if (added > 0) {
    std::fill_n(buffer_.data() + writeIndex_, added, 0.0f);
    writeIndex_ += added;
  }
}

int64_t AudioStream::prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt,
                                                      int64_t shiftWriteIndexTo) {
  int64_t end = writeIndex_ + count;
  if (end > cappingWriteIndexAt) {
    forgetOldest(end - shiftWriteIndexTo);
    end = shiftWriteIndexTo;
  }
  if (end <= 0) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  const int64_t dropped = -writeIndex_;  // these first samples of the batch fall before the buffer
  writeIndex_ = 0;
  return count - dropped;
}

void AudioStream::forgetOldest(int64_t count) {
  if (count < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  }
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk out;
  const bool steady = temporaryChunkSize_ == chunkSize_;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    out.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
    out.chunkStartTime = bufferStartTime_;
    if (steady) forgetOldest(skipSize_);
  } else {
    const int64_t first = writeIndex_ - temporaryChunkSize_;
    out.chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
    out.chunkStartTime = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
    if (steady) forgetOldest(writeIndex_ - overlapSize());
  }
  if (!steady) temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  return out;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  std::unique_lock lock(queue_);
  return takeChunkLocked();
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(queue_);
  return writeIndex_ >= temporaryChunkSize_;
}

std::shared_ptr<const AudioStream::Callback> AudioStream::currentCallback() const {
  std::shared_lock lock(queue_);
  return callback_;
}

void AudioStream::bind(Callback callback) {
  auto stored = std::make_shared<const Callback>(std::move(callback));
  std::unique_lock lock(queue_);
  callback_ = std::move(stored);
}

namespace {

// Delivers one binding's chunks in order on a single worker thread. The worker starts with the
// first chunk and ends once the binding is gone (replaced, removed, or the stream released) and
// every chunk handed to it has been delivered; it holds its queue itself, so a slow receiver never
// keeps the stream alive. When no thread can be started, chunks are delivered on the writing thread.
class ChunkDelivery {
 public:
  using Receiver = std::function<void(std::vector<float>, double)>;

  explicit ChunkDelivery(Receiver receiver) : queue_(std::make_shared<Queue>(std::move(receiver))) {}
  ChunkDelivery(const ChunkDelivery&) = delete;
  ChunkDelivery& operator=(const ChunkDelivery&) = delete;
  ~ChunkDelivery() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
    }
    queue_->ready.notify_one();
  }

  void post(const std::vector<float>& chunk, double start) {
    std::unique_lock lock(queue_->mutex);
    if (!workerStarted_) {
      try {
        std::thread([queue = queue_] { queue->run(); }).detach();
        workerStarted_ = true;
      } catch (const std::system_error&) {
        lock.unlock();
        Queue::deliver(queue_->receiver, chunk, start);
        return;
      }
    }
    queue_->pending.emplace_back(chunk, start);
    lock.unlock();
    queue_->ready.notify_one();
  }

 private:
  struct Queue {
    explicit Queue(Receiver r) : receiver(std::move(r)) {}

    static void deliver(const Receiver& receiver, std::vector<float> chunk, double start) {
      try {
        receiver(std::move(chunk), start);
      } catch (...) {
        // Asynchronous callbacks cannot fail; nothing is waiting for the result.
      }
    }

    void run() {
      std::unique_lock lock(mutex);
      for (;;) {
        ready.wait(lock, [&] { return closed || !pending.empty(); });
        if (pending.empty()) return;  // closed and drained
        auto [chunk, start] = std::move(pending.front());
        pending.pop_front();
        lock.unlock();
        deliver(receiver, std::move(chunk), start);
        lock.lock();
      }
    }

    Receiver receiver;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::vector<float>, double>> pending;
    bool closed = false;
  };

  std::shared_ptr<Queue> queue_;
  bool workerStarted_ = false;  // guarded by queue_->mutex
};

}  // namespace

void AudioStream::bind(TaskPriority, std::function<void(std::vector<float>, double)> callback) {
  auto delivery = std::make_shared<ChunkDelivery>(std::move(callback));
  bind(Callback([delivery](const std::vector<float>& chunk, double start) { delivery->post(chunk, start); }));
}

void AudioStream::unbind() {
  std::unique_lock lock(queue_);
  callback_.reset();
}

}  // namespace corvane
