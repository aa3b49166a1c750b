#include "CorvaneAudio/VAD/VadTypes.hpp"

#include <cmath>

namespace corvane {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + what);
}

int64_t samplesAt(double seconds, int64_t sampleRate) {
  const double position = std::trunc(seconds * static_cast<double>(sampleRate));
  // 2^63 is exactly representable; every double below it fits.
  if (!std::isfinite(position) || position >= 0x1p63 || position < -0x1p63) {
    throw std::out_of_range("VadSegment: sample position does not fit an integer");
  }
  return static_cast<int64_t>(position);
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeech, double minSilence, double maxSpeech, double padding,
                                             float splitThreshold, std::optional<float> negative, float negativeOffset,
                                             double minSilenceAtMax, bool useMaxPossible)
    : minSpeechDuration(minSpeech),
      minSilenceDuration(minSilence),
      maxSpeechDuration(maxSpeech),
      speechPadding(padding),
      silenceThresholdForSplit(splitThreshold),
      negativeThreshold(negative),
      negativeThresholdOffset(negativeOffset),
      minSilenceAtMaxSpeech(minSilenceAtMax),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossible) {
  // Written so that NaN fails every check.
  require(splitThreshold >= 0.0f && splitThreshold <= 1.0f, "silenceThresholdForSplit must lie in [0, 1]");
  require(minSpeech >= 0, "minSpeechDuration must not be negative");
  require(minSilence >= 0, "minSilenceDuration must not be negative");
  require(padding >= 0, "speechPadding must not be negative");
  require(negativeOffset >= 0, "negativeThresholdOffset must not be negative");
  require(minSilenceAtMax >= 0, "minSilenceAtMaxSpeech must not be negative");
  require(maxSpeech > 0, "maxSpeechDuration must be greater than 0");
  require(!negative || (*negative >= 0.0f && *negative <= 1.0f), "negativeThreshold must lie in [0, 1]");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  const float value = baseThreshold - negativeThresholdOffset;
  return value <= 0.01f ? 0.01f : value;
}

int64_t VadSegment::startSample(int64_t sampleRate) const { return samplesAt(startTime, sampleRate); }
int64_t VadSegment::endSample(int64_t sampleRate) const { return samplesAt(endTime, sampleRate); }

}  // namespace corvane
