#include "CorvaneAudio/ASR/Streaming/QueuedSamples.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace corvane {

void QueuedSamples::append(std::vector<float> samples) {
  if (samples.empty()) return;
  const auto count = static_cast<int64_t>(samples.size());
  runs_.push_back({std::move(samples), 0, 0});
  size_ += count;
}

void QueuedSamples::appendSilence(int64_t count) {
  if (count <= 0) return;
  if (count > std::numeric_limits<int64_t>::max() - size_) throw std::length_error("QueuedSamples: too many samples");
  if (!runs_.empty() && runs_.back().samples.empty()) runs_.back().zeros += count;
  else runs_.push_back({{}, count, 0});
  size_ += count;
}

void QueuedSamples::copy(int64_t offset, int64_t count, float* out) const {
  for (const Run& run : runs_) {
    if (count <= 0) return;
    const int64_t length = run.length();
    if (offset >= length) {
      offset -= length;
      continue;
    }
    const int64_t n = std::min(count, length - offset);
    if (run.samples.empty()) std::fill_n(out, n, 0.0f);
    else std::copy_n(run.samples.begin() + (run.start + offset), n, out);
    out += n;
    count -= n;
    offset = 0;
  }
}

std::vector<float> QueuedSamples::head(int64_t count) const {
  std::vector<float> out(static_cast<size_t>(std::clamp<int64_t>(count, 0, size_)));
  copy(0, static_cast<int64_t>(out.size()), out.data());
  return out;
}

void QueuedSamples::drop(int64_t count) {
  count = std::clamp<int64_t>(count, 0, size_);
  size_ -= count;
  while (count > 0) {
    Run& run = runs_.front();
    const int64_t n = std::min(count, run.length());
    run.start += n;
    count -= n;
    if (run.length() == 0) runs_.pop_front();
  }
}

void QueuedSamples::clear() {
  runs_.clear();
  size_ = 0;
}

}  // namespace corvane
