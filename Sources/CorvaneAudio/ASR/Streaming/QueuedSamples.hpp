#pragma once
// Samples waiting to be decoded, in arrival order: audio as it came, and silence as a count of
// zeros, so that a long span of silence costs no memory until a window reads it.

#include <cstdint>
#include <deque>
#include <vector>

namespace corvane {

class QueuedSamples {
 public:
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::vector<float> samples);
  // Throws std::length_error when the queue would hold more than INT64_MAX samples.
  void appendSilence(int64_t count);
  // Samples [offset, offset + count), which must lie inside the queue, into `out`.
  void copy(int64_t offset, int64_t count, float* out) const;
  // The first min(count, size()) samples.
  std::vector<float> head(int64_t count) const;
  // Removes the first min(count, size()) samples.
  void drop(int64_t count);
  void clear();

 private:
  struct Run {
    std::vector<float> samples;  // empty for silence
    int64_t zeros = 0;           // silence: its length
    int64_t start = 0;           // samples of the run already dropped
    int64_t length() const { return (samples.empty() ? zeros : static_cast<int64_t>(samples.size())) - start; }
  };
  std::deque<Run> runs_;
  int64_t size_ = 0;
};

}  // namespace corvane
