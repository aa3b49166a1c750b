#pragma once
// Value records of voice activity detection: the detector's settings, the segmentation settings,
// the recurrent model state, per-chunk results, speech segments, the streaming state with its
// events, and the detector's error.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace corvane {

struct VadConfig {
  float defaultThreshold = 0.85f;  // a chunk at or above this probability is voice
  bool debugMode = false;          // carried; nothing reads it
  platform::nn::ComputeUnits computeUnits = platform::nn::ComputeUnits::cpuAndNeuralEngine;

  static VadConfig defaultConfig() { return {}; }
  bool operator==(const VadConfig&) const = default;
};

class VadSegmentationConfig {
 public:
  double minSpeechDuration = 0.15;          // seconds: shortest speech range kept
  double minSilenceDuration = 0.75;         // seconds of silence that end a speech range
  double maxSpeechDuration = 14.0;          // seconds before a range is split; +inf: no limit
  double speechPadding = 0.1;               // seconds added before and after each range
  float silenceThresholdForSplit = 0.3f;    // a silence this quiet is a preferred split point
  std::optional<float> negativeThreshold;   // explicit silence threshold; none: derived
  float negativeThresholdOffset = 0.15f;    // speech threshold minus this is the silence threshold
  double minSilenceAtMaxSpeech = 0.098;     // seconds a silence must exceed to be a split candidate
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  // Throws std::invalid_argument naming the first field that breaks its range (see the fields).
  VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75,
                        double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                        float silenceThresholdForSplit = 0.3f, std::optional<float> negativeThreshold = std::nullopt,
                        float negativeThresholdOffset = 0.15f, double minSilenceAtMaxSpeech = 0.098,
                        bool useMaxPossibleSilenceAtMaxSpeech = true);
  static VadSegmentationConfig defaultConfig() { return {}; }

  // The silence threshold for speech threshold `baseThreshold`.
  float effectiveNegativeThreshold(float baseThreshold) const;
  bool operator==(const VadSegmentationConfig&) const = default;
};

struct VadState {
  static constexpr int contextLength = 64;
  std::vector<float> hiddenState;  // 128
  std::vector<float> cellState;    // 128
  std::vector<float> context;      // the last 64 samples of the previous chunk

  static VadState initial() {
    return {std::vector<float>(128, 0.0f), std::vector<float>(128, 0.0f), std::vector<float>(contextLength, 0.0f)};
  }
  bool operator==(const VadState&) const = default;
};

struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;
  double processingTime = 0;  // seconds
  VadState outputState;
};

struct VadSegment {
  double startTime = 0;  // seconds
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  // Seconds x rate, truncated; throws std::out_of_range when that is not finite or not an int64.
  int64_t startSample(int64_t sampleRate) const;
  int64_t endSample(int64_t sampleRate) const;
  int64_t sampleCount(int64_t sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }
  bool operator==(const VadSegment&) const = default;
};

struct VadStreamState {
  VadState modelState = VadState::initial();
  bool triggered = false;                // speech in progress
  std::optional<int64_t> tempEndSample;  // where the current silence inside speech began
  int64_t processedSamples = 0;

  static VadStreamState initial() { return {}; }
  bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };
  Kind kind = Kind::speechStart;
  int64_t sampleIndex = 0;
  std::optional<double> time;  // seconds, when the caller asked for them

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
  bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;  // the last boundary the chunk crossed
  float probability = 0;                // of the chunk's last 4096-sample piece
  // Every boundary of the chunk in order: more than one only for chunks longer than 4096 samples.
  std::vector<VadStreamEvent> events;
};

class VadError : public std::runtime_error {
 public:
  enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };
  static VadError modelProcessingFailed(const std::string& text) { return {Kind::modelProcessingFailed, "Model processing failed: " + text, text}; }
  static VadError notInitialized() { return {Kind::notInitialized, "VAD system not initialized"}; }
  static VadError modelLoadingFailed() { return {Kind::modelLoadingFailed, "Failed to load VAD model"}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }  // modelProcessingFailed's payload
  std::string errorDescription() const { return what(); }

 private:
  VadError(Kind kind, const std::string& description, std::string text = {})
      : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace corvane
