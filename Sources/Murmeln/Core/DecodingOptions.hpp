#pragma once
// Per-call choices of one transcription (JSON keys are the field names, `supressTokens` included).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Murmeln/Core/ModelTypes.hpp"

namespace murmeln {

struct DecodingOptions {
  bool verbose = false;
  DecodingTask task = DecodingTask::transcribe;
  std::optional<std::string> language;
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  int temperatureFallbackCount = 5;
  int sampleLength = 224;
  int topK = 5;
  bool usePrefillPrompt = true;
  bool usePrefillCache = true;
  bool detectLanguage = false;  // the constructor default: !usePrefillPrompt
  bool skipSpecialTokens = false;
  bool withoutTimestamps = false;
  bool wordTimestamps = false;
  std::optional<float> maxInitialTimestamp;
  std::optional<int64_t> maxWindowSeek;
  std::vector<float> clipTimestamps;
  float windowClipTime = 1.0f;
  std::optional<std::vector<int>> promptTokens;
  std::optional<std::vector<int>> prefixTokens;
  bool suppressBlank = false;
  std::vector<int> supressTokens;
  std::optional<float> compressionRatioThreshold = 2.4f;
  std::optional<float> logProbThreshold = -1.0f;
  std::optional<float> firstTokenLogProbThreshold = -1.5f;
  std::optional<float> noSpeechThreshold = 0.6f;
  int concurrentWorkerCount = 16;
  std::optional<ChunkingStrategy> chunkingStrategy;

  // Sample clips (start, end) from `clipTimestamps` (seconds, rounded half away from zero in
  // Float32); one clip for the whole audio when the list is empty.
  std::vector<std::pair<int64_t, int64_t>> prepareSeekClips(int64_t contentFrames) const;

  // Values that would make the pipeline misbehave (a fallback count outside 0...20, a negative
  // sample length, a temperature of the fallback ladder outside 0...10, a maxWindowSeek below one
  // second of samples, non-finite clip times or window clip time, topK below 1 with a non-zero
  // temperature, a maxInitialTimestamp beyond a million seconds): throws WhisperError(transcriptionFailed) naming the field and its bounds. Run
  // once before a transcription.
  void validate() const;
  static constexpr int kMaxTemperatureFallbackCount = 20;
  static constexpr float kMaxTemperature = 10.0f;
  static constexpr int64_t kMinMaxWindowSeek = 16000;
  static constexpr float kMaxInitialTimestamp = 1000000.0f;
};

// The temperatures of the fallback ladder, computed in half precision (_Float16, the element
// type of the models' arrays): half(t) + half(i) * half(inc) for i = 0 ... count.
std::vector<_Float16> fallbackTemperatures(float temperature, float increment, int count);

void to_json(nlohmann::json& json, const DecodingOptions& options);
// Every non-optional key is required (throws nlohmann::json::exception otherwise).
void from_json(const nlohmann::json& json, DecodingOptions& options);

}  // namespace murmeln
