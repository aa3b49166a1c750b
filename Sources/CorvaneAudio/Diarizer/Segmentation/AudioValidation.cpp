#include "CorvaneAudio/Diarizer/Segmentation/AudioValidation.hpp"

#include <cmath>

namespace corvane {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  float sum = 0;
  for (float x : samples) sum += x * x;
  const float rms = samples.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(samples.size()));
  if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.emplace_back("No audio data");
  if (rms < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
  if (embedding.empty()) return false;
  float sum = 0;
  for (float x : embedding) {
    if (!std::isfinite(x)) return false;
    sum += x * x;
  }
  return std::sqrt(sum) > 0.1f;
}

}  // namespace corvane
