#pragma once
// The streaming Sortformer diarizer's configuration. The sizes, in encoder frames, must match the
// shapes a bundle was exported with (ModelNames::Sortformer::bundle picks the bundle that fits).
// The static members are fixed for every configuration; the others start at the `default`
// variant's values and may be changed (assignments bypass the normalisation of make()).

#include <cstdint>

#include "CorvaneAudio/Shared/PackageDefaults.hpp"

namespace corvane {

struct SortformerConfig {
  using Defaults = defaults::SortformerConfig;

  static constexpr std::int64_t numSpeakers = Defaults::numSpeakers;
  static constexpr std::int64_t preEncoderDims = Defaults::preEncoderDims;
  static constexpr std::int64_t subsamplingFactor = Defaults::subsamplingFactor;
  std::int64_t chunkLen = Defaults::chunkLen;
  std::int64_t chunkLeftContext = Defaults::chunkLeftContext;
  std::int64_t chunkRightContext = Defaults::chunkRightContext;
  std::int64_t fifoLen = Defaults::fifoLen;
  std::int64_t spkcacheLen = Defaults::spkcacheLen;
  std::int64_t spkcacheUpdatePeriod = Defaults::spkcacheUpdatePeriod;
  std::int64_t spkcacheSilFramesPerSpk = Defaults::spkcacheSilFramesPerSpk;
  bool debugMode = Defaults::debugMode;
  static constexpr std::int64_t sampleRate = Defaults::sampleRate;
  static constexpr std::int64_t melWindow = Defaults::melWindow;
  static constexpr std::int64_t melStride = Defaults::melStride;
  static constexpr std::int64_t melFeatures = Defaults::melFeatures;
  float silenceThreshold = Defaults::silenceThreshold;
  float predScoreThreshold = Defaults::predScoreThreshold;
  float scoresBoostLatest = Defaults::scoresBoostLatest;
  float strongBoostRate = Defaults::strongBoostRate;
  float weakBoostRate = Defaults::weakBoostRate;
  float minPosScoresRate = Defaults::minPosScoresRate;
  static constexpr std::int64_t maxIndex = Defaults::maxIndex;

  // The configuration from these values, normalised: chunkLen at least 1, spkcacheLen at least
  // (spkcacheSilFramesPerSpk + 1) x numSpeakers, spkcacheUpdatePeriod within chunkLen...
  // fifoLen + chunkLen. Everything else is kept as given.
  static SortformerConfig make(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                               std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                               float silenceThreshold, std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                               float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                               float minPosScoresRate, bool debugMode);
  // The configurations of the three bundles, values as they are.
  static SortformerConfig default_();
  static SortformerConfig nvidiaLowLatency();
  static SortformerConfig nvidiaHighLatency();

  // Feature frames of one full model window and of its core.
  std::int64_t chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
  std::int64_t coreFrames() const { return chunkLen * subsamplingFactor; }
  // Seconds per encoder frame (0.08).
  static float frameDurationSeconds() {
    return static_cast<float>(subsamplingFactor * melStride) / static_cast<float>(sampleRate);
  }
  // Both give the model inputs of the same shapes.
  bool isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
  }

  bool operator==(const SortformerConfig&) const = default;
};

}  // namespace corvane
