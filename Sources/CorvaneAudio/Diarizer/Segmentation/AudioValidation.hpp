#pragma once
// The online diarizer's checks of audio and embeddings.

#include <span>
#include <vector>

#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"

namespace corvane {

struct AudioValidation {
  // Duration as count / 16000, whatever the audio's rate. Issues, in order: "Audio too short
  // (minimum 1 second)" under 1 s, "No audio data" without samples, "Audio too quiet or silent"
  // for an RMS below 0.01.
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // Not empty, every value finite, Euclidean norm above 0.1.
  bool validateEmbedding(std::span<const float> embedding) const;
};

}  // namespace corvane
