#pragma once
// Unbounded single-producer, single-consumer stream of segmentation windows between the
// segmentation task and the embedding task. The producer finishes it normally or with an error;
// the consumer reads until the end and then sees that error.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace corvane {

class SegmentationChunkStream {
 public:
  enum class YieldResult { enqueued, dropped, terminated };

  // Producer side.
  YieldResult yield(SegmentationChunk chunk) {
    std::lock_guard lock(mutex_);
    if (finished_ || consumerGone_) return YieldResult::terminated;
    queue_.push_back(std::move(chunk));
    ready_.notify_one();
    return YieldResult::enqueued;
  }
  // Ends the stream; later calls change nothing.
  void finish(std::exception_ptr error = nullptr) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = error;
    ready_.notify_all();
  }

  // Consumer side: the next chunk, or none at the normal end; rethrows the finishing error once
  // the queued chunks are used up.
  std::optional<SegmentationChunk> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || finished_; });
    if (!queue_.empty()) {
      SegmentationChunk chunk = std::move(queue_.front());
      queue_.pop_front();
      return chunk;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }
  // The consumer stops reading; the producer's next yield reports `terminated`.
  void cancelConsumer() {
    std::lock_guard lock(mutex_);
    consumerGone_ = true;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SegmentationChunk> queue_;
  bool finished_ = false;
  bool consumerGone_ = false;
  std::exception_ptr error_;
};

}  // namespace corvane
