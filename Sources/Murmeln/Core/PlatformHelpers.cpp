#include "Murmeln/Core/PlatformHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "Murmeln/Core/Constants.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/HostInfo/HostInfo.hpp"

namespace murmeln {

namespace detail {
void throwNoHalfFloatPlane() { throw WhisperError::initializationError("MLMultiArray: Failed to initialize PixelBuffer"); }

void requireHalfFloatPlane(const std::vector<int64_t>& shape) {
  if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 1; })) throwNoHalfFloatPlane();
}
}  // namespace detail

std::string trimmingFromEnd(std::string_view text, std::string_view character, int64_t upto) {
  for (int64_t removed = 0; removed < upto && !character.empty() && text.ends_with(character); ++removed)
    text.remove_suffix(character.size());
  return std::string(text);
}

std::string trimmingSpecialTokenCharacters(std::string_view text) {
  const size_t first = text.find_first_not_of(Constants::specialTokenCharacters);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(Constants::specialTokenCharacters) - first + 1));
}

float rounded(float value, int places) {
  const float p = std::pow(10.0f, static_cast<float>(places));
  return std::round(value * p) / p;
}

std::vector<std::optional<std::vector<TranscriptionResultPtr>>> toOptionalArrays(
    const std::vector<std::variant<std::vector<TranscriptionResultPtr>, std::exception_ptr>>& outcomes) {
  std::vector<std::optional<std::vector<TranscriptionResultPtr>>> out;
  out.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    if (const auto* results = std::get_if<std::vector<TranscriptionResultPtr>>(&outcome)) out.emplace_back(*results);
    else out.emplace_back(std::nullopt);
  }
  return out;
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
  return std::any_of(segments.begin(), segments.end(), [&](const TranscriptionSegment& s) { return s.start == segment.start; });
}

namespace {
using platform::media::PcmBuffer;
using platform::media::PcmFormat;

// appendContents' checks, in order, for a destination of `format` holding `length` of `capacity`
// frames: how many frames to copy, or none after the refusal's line.
std::optional<std::size_t> framesToAppend(const PcmFormat& format, bool destinationHasFloats, std::size_t length,
                                          std::size_t capacity, const PcmBuffer& source, int64_t startingFrame,
                                          std::size_t frameCount) {
  if (source.format() != format) {
    Logging::debug("Format mismatch");
    return std::nullopt;
  }
  const auto available = static_cast<int64_t>(source.frameLength());
  // Compared as distances, so no sum overflows; a negative start is outside the source too.
  if (startingFrame < 0 || startingFrame > available ||
      frameCount > static_cast<std::size_t>(available - startingFrame)) {
    Logging::error("Insufficient audio in buffer");
    return std::nullopt;
  }
  if (!destinationHasFloats || !source.floatChannelData(0)) {
    Logging::error("Failed to access float channel data");
    return std::nullopt;
  }
  if (frameCount > capacity - std::min(length, capacity)) {
    Logging::debug("Insufficient space in buffer, reducing frame count to fit");
    frameCount = capacity - std::min(length, capacity);
  }
  return frameCount;
}
}  // namespace

bool appendContents(PcmBuffer& destination, const PcmBuffer& source, int64_t startingFrame, uint32_t frameCount) {
  const std::size_t length = destination.frameLength();
  const auto frames = framesToAppend(destination.format(), destination.floatChannelData(0) != nullptr, length,
                                     destination.frameCapacity(), source, startingFrame, frameCount);
  if (!frames) return false;
  const std::size_t perFrame = destination.stride();  // floats per frame
  const float* from = source.floatChannelData(0) + static_cast<std::size_t>(startingFrame) * perFrame;
  std::copy(from, from + *frames * perFrame, destination.floatChannelData(0) + length * perFrame);
  destination.setFrameLength(length + *frames);
  return true;
}

bool appendContents(std::vector<float>& samples, std::size_t base, std::size_t capacity, const PcmFormat& format,
                    const PcmBuffer& source, int64_t startingFrame, std::size_t frameCount) {
  const std::size_t perFrame = format.interleaved ? static_cast<std::size_t>(format.channelCount) : 1;
  const std::size_t length = (samples.size() - base) / perFrame;
  const auto frames = framesToAppend(format, format.commonFormat == platform::media::PcmCommonFormat::float32, length,
                                     capacity, source, startingFrame, frameCount);
  if (!frames) return false;
  const float* from = source.floatChannelData(0) + static_cast<std::size_t>(startingFrame) * perFrame;
  samples.insert(samples.end(), from, from + *frames * perFrame);
  return true;
}

std::string resolveAbsolutePath(std::string_view path) {
  const std::string expanded = platform::expandTilde(path);
  if (expanded.starts_with('/')) return expanded;
  return (std::filesystem::current_path() / expanded).string();
}

const std::string& ProcessInfo::processor() {
  static const std::string value = platform::cpuModelName().value_or("");
  return value;
}

const std::string& ProcessInfo::cores() {
  static const std::string value = std::to_string(platform::physicalCoreCount());
  return value;
}

const std::string& ProcessInfo::threads() {
  static const std::string value = std::to_string(platform::processorCount());
  return value;
}

const std::string& ProcessInfo::vendor() {
  static const std::string value = platform::cpuInfoField("vendor_id").value_or("");
  return value;
}

const std::string& ProcessInfo::family() {
  static const std::string value = platform::cpuInfoField("cpu family").value_or("");
  return value;
}

const std::string& ProcessInfo::hwModel() {
  static const std::string value = platform::hardwareModelName().value_or("Linux");
  return value;
}

}  // namespace murmeln
