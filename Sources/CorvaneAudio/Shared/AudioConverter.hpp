#pragma once
// Conversion of any audio the caller holds to 32-bit float samples in one target format, by
// default 16 kHz mono. Buffers with one or two channels go through the media layer's resampler
// (stereo to mono is a plain average); three or more channels are averaged to mono and resampled
// by linear interpolation here. Results are always the first channel of the converted audio.
//
// No mutable state: one instance may serve several threads.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/DecimalText.hpp"
#include "Platform/Media/PcmBuffer.hpp"

namespace corvane {

enum class AudioConverterErrc {
  conversionFailed,
  sampleBufferCopyFailed,
  failedToCreateConverter,
  failedToCreateBuffer,
  sampleBufferFormatMissing,
  failedToCreateSourceFormat,
};

class AudioConverterError : public std::exception {
 public:
  explicit AudioConverterError(AudioConverterErrc code);
  // The underlying error's description; none gives "Unknown error".
  static AudioConverterError conversionFailed(std::optional<std::string> underlying);
  static AudioConverterError sampleBufferCopyFailed(int32_t status);

  AudioConverterErrc code() const noexcept { return code_; }
  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AudioConverterError(AudioConverterErrc code, std::string description);
  AudioConverterErrc code_;
  std::string description_;
};

class AudioConverter {
 public:
  // No format: 32-bit float, 16000 Hz, 1 channel, non-interleaved.
  explicit AudioConverter(std::optional<platform::media::PcmFormat> targetFormat = std::nullopt, bool debug = false);

  const platform::media::PcmFormat& targetFormat() const { return targetFormat_; }

  // A buffer already in the target format is copied out; any other is converted.
  std::vector<float> resampleBuffer(const platform::media::PcmBuffer& buffer) const;
  // The whole file converted as resampleBuffer would convert it, decoded in pieces. The media
  // layer's AudioFileError passes through unchanged. With `maxFrames`, decoding stops once more
  // than that many frames are converted: a longer file gives its first maxFrames + 1 frames, as
  // the whole conversion has them.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path,
                                       std::optional<std::size_t> maxFrames = std::nullopt) const;
  // Mono samples at `sampleRate` Hz; an empty input, or one already at the target rate, comes back as is.
  std::vector<float> resample(const std::vector<float>& samples, double sampleRate) const;

 private:
  bool isTargetFormat(const platform::media::PcmFormat& format) const;
  std::vector<float> convertBuffer(const platform::media::PcmBuffer& buffer,
                                   const platform::media::PcmFormat& destination) const;
  std::vector<float> linearResample(const platform::media::PcmBuffer& buffer,
                                    const platform::media::PcmFormat& destination) const;
  std::vector<float> linearResampleMono(std::vector<float> mono, int channels, double sourceRate,
                                        double destinationRate) const;
  static std::vector<float> extractFloatArray(const platform::media::PcmBuffer& buffer);

  AppLogger logger_;
  platform::media::PcmFormat targetFormat_;
  bool debug_;
};


}  // namespace corvane
