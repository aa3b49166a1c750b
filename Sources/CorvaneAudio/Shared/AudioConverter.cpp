#include "CorvaneAudio/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/Resampler.hpp"

namespace corvane {

using platform::media::PcmBuffer;
using platform::media::PcmCommonFormat;
using platform::media::PcmFormat;

namespace {

std::string describe(AudioConverterErrc code) {
  switch (code) {
    case AudioConverterErrc::conversionFailed: return "Audio conversion failed: Unknown error";
    case AudioConverterErrc::sampleBufferCopyFailed: return "Failed to copy samples from CMSampleBuffer (status: 0)";
    case AudioConverterErrc::failedToCreateConverter: return "Failed to create audio converter";
    case AudioConverterErrc::failedToCreateBuffer: return "Failed to create conversion buffer";
    case AudioConverterErrc::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
    case AudioConverterErrc::failedToCreateSourceFormat:
      return "Failed to create a source audio format description for CMSampleBuffer.";
  }
  return "Audio converter error";
}

// Channel c of frame i as float, whatever the sample type.
float sampleAt(const PcmBuffer& b, int c, std::size_t i) {
  const std::size_t at = i * b.stride();
  switch (b.format().commonFormat) {
    case PcmCommonFormat::float32: return b.floatChannelData(c)[at];
    case PcmCommonFormat::float64: return static_cast<float>(b.float64ChannelData(c)[at]);
    case PcmCommonFormat::int16: return static_cast<float>(b.int16ChannelData(c)[at]) / 32768.0f;
    case PcmCommonFormat::int32: return static_cast<float>(static_cast<double>(b.int32ChannelData(c)[at]) / 2147483648.0);
  }
  return 0.0f;
}

// The media layer's resampler takes whole-number rates.
int wholeRate(double rate) {
  if (!std::isfinite(rate) || rate < 1.0 || rate > 4.0e6) return 0;
  return static_cast<int>(std::lround(rate));
}

}  // namespace

AudioConverterError::AudioConverterError(AudioConverterErrc code) : AudioConverterError(code, describe(code)) {}

AudioConverterError::AudioConverterError(AudioConverterErrc code, std::string description)
    : code_(code), description_(std::move(description)) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  return AudioConverterError(AudioConverterErrc::conversionFailed,
                             "Audio conversion failed: " + underlying.value_or("Unknown error"));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
  return AudioConverterError(AudioConverterErrc::sampleBufferCopyFailed,
                             "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
}

AudioConverter::AudioConverter(std::optional<PcmFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat.value_or(PcmFormat::standard(16000, 1))),
      debug_(debug) {}

bool AudioConverter::isTargetFormat(const PcmFormat& format) const {
  return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
         format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
  if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
  return convertBuffer(buffer, targetFormat_);
}

namespace {

// What the reader has left, at most `limit` frames, in one buffer sized once from the file's
// length plus a little for the resampler's last frames; it grows only when the container
// understated the length.
std::vector<float> readWholeFile(platform::media::AudioFileReader& reader, std::size_t limit) {
  const auto channels = static_cast<std::size_t>(std::max(reader.outputFormat().channels, 1));
  const int64_t estimate = reader.estimatedOutputFrames() - reader.framesRead();
  std::size_t capacity = estimate > 0 ? static_cast<std::size_t>(estimate) + 4096 : std::size_t{1} << 20;
  capacity = std::max<std::size_t>(std::min(capacity, limit), 1);
  std::vector<float> all(capacity * channels);
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == capacity) {
      capacity = std::min(capacity + capacity / 2, limit);
      all.resize(capacity * channels);
    }
    const std::size_t n = reader.read(all.data() + filled * channels, capacity - filled);
    if (n == 0) break;
    filled += n;
  }
  all.resize(filled * channels);
  return all;
}

}  // namespace

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path,
                                                     std::optional<std::size_t> maxFrames) const {
  // Same results as reading the whole file into one buffer and converting it, but decoded in
  // pieces straight into the target format, so an hour-long recording never sits in memory at its
  // source rate and channel count.
  const auto source = platform::media::AudioFileReader(path).sourceFormat();
  const int outRate = wholeRate(targetFormat_.sampleRate);
  if (outRate == 0 || targetFormat_.channelCount < 1) throw AudioConverterError(AudioConverterErrc::failedToCreateConverter);
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::size_t wanted = maxFrames && *maxFrames < kAll ? *maxFrames + 1 : kAll;
  if (source.channels >= 3) {
    // Averaged to mono at the source rate, then the linear path. Output frame i reads source
    // frames up to ratio x i + 1, so a bounded read keeps the source frames the wanted ones need.
    platform::media::AudioFileReader reader(path, 0, 1);
    if (reader.estimatedSourceFrames() > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
      throw AudioConverterError(AudioConverterErrc::failedToCreateBuffer);
    }
    const double sourceNeeded = std::ceil(source.sampleRate / targetFormat_.sampleRate * static_cast<double>(wanted)) + 2.0;
    const std::size_t sourceLimit = wanted < kAll && sourceNeeded < 0x1p52 ? static_cast<std::size_t>(sourceNeeded) : kAll;
    auto converted = linearResampleMono(readWholeFile(reader, sourceLimit), source.channels, source.sampleRate,
                                        targetFormat_.sampleRate);
    if (converted.size() > wanted) converted.resize(wanted);
    return converted;
  }
  platform::media::AudioFileReader reader(path, outRate, targetFormat_.channelCount);
  if (reader.estimatedSourceFrames() > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw AudioConverterError(AudioConverterErrc::failedToCreateBuffer);
  }
  auto converted = readWholeFile(reader, wanted);
  const auto channels = static_cast<std::size_t>(targetFormat_.channelCount);
  if (channels == 1) return converted;
  std::vector<float> first(converted.size() / channels);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = converted[i * channels];
  return first;
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sampleRate) const {
  if (samples.empty()) return {};
  if (sampleRate == targetFormat_.sampleRate) return samples;
  if (wholeRate(sampleRate) == 0) throw AudioConverterError(AudioConverterErrc::failedToCreateSourceFormat);
  PcmBuffer buffer(PcmFormat::standard(sampleRate, 1), samples.size());
  buffer.setFrameLength(samples.size());
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  if (wholeRate(targetFormat_.sampleRate) == 0) throw AudioConverterError(AudioConverterErrc::failedToCreateSourceFormat);
  return convertBuffer(buffer, PcmFormat::standard(targetFormat_.sampleRate, 1));
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const PcmFormat& destination) const {
  const PcmFormat& source = buffer.format();
  if (source.channelCount >= 3) return linearResample(buffer, destination);

  const int inRate = wholeRate(source.sampleRate);
  const int outRate = wholeRate(destination.sampleRate);
  if (inRate == 0 || outRate == 0 || destination.channelCount < 1) {
    throw AudioConverterError(AudioConverterErrc::failedToCreateConverter);
  }
  const std::size_t frames = buffer.frameLength();
  const double capacity = std::ceil(destination.sampleRate / source.sampleRate * static_cast<double>(frames));
  if (!(capacity <= std::numeric_limits<uint32_t>::max())) throw AudioConverterError(AudioConverterErrc::failedToCreateBuffer);

  std::vector<float> interleaved(frames * static_cast<std::size_t>(source.channelCount));
  for (int c = 0; c < source.channelCount; ++c) {
    for (std::size_t i = 0; i < frames; ++i) interleaved[i * source.channelCount + c] = sampleAt(buffer, c, i);
  }
  std::vector<float> converted;
  try {
    platform::media::Resampler resampler({inRate, source.channelCount}, {outRate, destination.channelCount});
    converted.reserve((static_cast<std::size_t>(capacity) + 64) * static_cast<std::size_t>(destination.channelCount));
    resampler.process(interleaved.data(), frames, converted);
    resampler.flush(converted);
  } catch (const platform::media::ResamplerError& e) {
    if (e.code() == platform::media::ResamplerErrc::kConversionFailed) throw AudioConverterError::conversionFailed(e.what());
    throw AudioConverterError(AudioConverterErrc::failedToCreateConverter);
  }
  std::vector<float> result;
  const auto outChannels = static_cast<std::size_t>(destination.channelCount);
  if (outChannels == 1) {
    result = std::move(converted);
  } else {
    result.reserve(converted.size() / outChannels);
    for (std::size_t i = 0; i < converted.size(); i += outChannels) result.push_back(converted[i]);
  }
  if (debug_) {
    const double ratio = frames == 0 ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(result.size()) / static_cast<double>(frames);
    logger_.debug("Audio conversion: " + std::to_string(frames) + " samples \u2192 " + std::to_string(result.size()) +
                  " samples, ratio: " + decimalText(ratio));
  }
  return result;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const PcmFormat& destination) const {
  const PcmFormat& source = buffer.format();
  if (source.commonFormat != PcmCommonFormat::float32) throw AudioConverterError(AudioConverterErrc::failedToCreateBuffer);
  const int channels = source.channelCount;
  const std::size_t frames = buffer.frameLength();
  std::vector<float> mono(frames, 0.0f);
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += buffer.floatChannelData(c)[i * buffer.stride()];
    mono[i] = scale * sum;
  }
  // The destination's channel count is not consulted: this path always gives mono.
  return linearResampleMono(std::move(mono), channels, source.sampleRate, destination.sampleRate);
}

std::vector<float> AudioConverter::linearResampleMono(std::vector<float> mono, int channels, double sourceRate,
                                                      double destinationRate) const {
  if (sourceRate == destinationRate) return mono;
  const double ratio = sourceRate / destinationRate;
  if (!std::isfinite(ratio) || ratio <= 0) throw AudioConverterError(AudioConverterErrc::failedToCreateConverter);
  const std::size_t frames = mono.size();
  const auto outCount = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
  std::vector<float> out(outCount, 0.0f);
  for (std::size_t i = 0; i < outCount; ++i) {
    const double position = ratio * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(k));
    if (k + 1 < frames) {
      out[i] = (1.0f - fraction) * mono[k] + mono[k + 1] * fraction;
    } else if (k < frames) {
      out[i] = mono[k];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels \u2192 mono, " + decimalText(sourceRate) +
                  "Hz \u2192 " + decimalText(destinationRate) + "Hz");
  }
  return out;
}

std::vector<float> AudioConverter::extractFloatArray(const PcmBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  if (!data || buffer.frameLength() == 0) return {};
  std::vector<float> out(buffer.frameLength());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i * buffer.stride()];
  return out;
}

}  // namespace corvane
