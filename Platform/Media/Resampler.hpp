#pragma once
// Rate and channel conversion of interleaved 32-bit float audio in memory (libswresample).
//
// Channel rules, set as an explicit mixing matrix so loudness does not depend on channel layouts:
//   N -> 1: plain average of the N channels;
//   1 -> N: the mono signal copied to every channel;
//   N -> N: unchanged;
//   anything else: libswresample's default mix for the standard layouts of those counts.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/Common/Error.hpp"
#include "Platform/Media/AudioFormat.hpp"

namespace platform::media {

enum class ResamplerErrc { kInvalidFormat, kSetupFailed, kConversionFailed };
std::string_view Message(ResamplerErrc code);
using ResamplerError = platform::Error<ResamplerErrc>;

class Resampler {
 public:
  // Throws ResamplerError when a format is invalid (rate or channels below 1) or the converter
  // cannot be set up.
  Resampler(AudioFormat input, AudioFormat output);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  const AudioFormat& inputFormat() const { return input_; }
  const AudioFormat& outputFormat() const { return output_; }

  // Converts `frames` interleaved input frames and appends what is ready to `out`. The resampling
  // filter holds back a few frames; flush() releases them at the end of the stream.
  void process(const float* interleaved, std::size_t frames, std::vector<float>& out);
  // Appends the frames still held in the filter. The resampler can take new input afterwards.
  void flush(std::vector<float>& out);

  // One-shot conversion of a whole buffer, flushed.
  static std::vector<float> convert(std::span<const float> interleaved, AudioFormat input, AudioFormat output);

 private:
  struct Impl;
  AudioFormat input_;
  AudioFormat output_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media
