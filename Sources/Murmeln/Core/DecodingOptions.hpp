#pragma once
// Per-call choices of one transcription (JSON keys are the field names, `supressTokens` included).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Murmeln/Core/ModelTypes.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace murmeln {

struct DecodingOptions {
  // The constructor's named arguments, with the defaults of a left-out argument. Three are wider
  // than their fields: detectLanguage absent becomes !usePrefillPrompt, supressTokens absent
  // becomes empty, concurrentWorkerCount absent becomes 16.
  struct Arguments {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language{};
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    std::optional<bool> detectLanguage{};
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp{};
    std::optional<int64_t> maxWindowSeek{};
    std::vector<float> clipTimestamps{};
    float windowClipTime = 1.0f;
    std::optional<std::vector<int>> promptTokens{};
    std::optional<std::vector<int>> prefixTokens{};
    bool suppressBlank = false;
    std::optional<std::vector<int>> supressTokens{};
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::optional<int> concurrentWorkerCount{};
    std::optional<ChunkingStrategy> chunkingStrategy{};
  };
  // Every argument left out: detectLanguage false.
  DecodingOptions() : DecodingOptions(Arguments{}) {}
  // Stores the arguments as given (validating nothing), e.g. DecodingOptions({.usePrefillPrompt = false}).
  explicit DecodingOptions(const Arguments& arguments);

  bool verbose;
  DecodingTask task;
  std::optional<std::string> language;
  float temperature;
  float temperatureIncrementOnFallback;
  int temperatureFallbackCount;
  int sampleLength;
  int topK;
  bool usePrefillPrompt;
  bool usePrefillCache;
  bool detectLanguage;  // the window loop detects each window's language (multilingual, no language)
  bool skipSpecialTokens;
  bool withoutTimestamps;
  bool wordTimestamps;
  std::optional<float> maxInitialTimestamp;
  std::optional<int64_t> maxWindowSeek;
  std::vector<float> clipTimestamps;
  float windowClipTime;
  std::optional<std::vector<int>> promptTokens;
  std::optional<std::vector<int>> prefixTokens;
  bool suppressBlank;
  std::vector<int> supressTokens;
  std::optional<float> compressionRatioThreshold;
  std::optional<float> logProbThreshold;
  std::optional<float> firstTokenLogProbThreshold;
  std::optional<float> noSpeechThreshold;
  int concurrentWorkerCount;
  std::optional<ChunkingStrategy> chunkingStrategy;

  // Sample clips (start, end) from `clipTimestamps` (seconds, rounded half away from zero in
  // Float32); one clip for the whole audio when the list is empty.
  std::vector<std::pair<int64_t, int64_t>> prepareSeekClips(int64_t contentFrames) const;

  // Refuses only what cannot be computed: a negative fallback count or sample length, one whose
  // attempt numbers overflow half precision, a fallback temperature that is not finite or is
  // negative in half precision, a maxWindowSeek below 1 sample (the seek would never move),
  // non-finite clip times or window clip time, a maxInitialTimestamp whose 20 ms index overflows
  // an int. Throws WhisperError(transcriptionFailed) naming the field. Run once before a
  // transcription. A topK below 1 samples as 1.
  void validate() const;
  // The largest attempt number that does not round to infinity in half precision (65520 does).
  static constexpr int kMaxTemperatureFallbackCount = 65519;
};

// The temperatures of the fallback ladder, computed in half precision (the element type of the
// models' arrays): half(t) + half(i) * half(inc) for i = 0 ... count.
std::vector<platform::nn::Float16> fallbackTemperatures(float temperature, float increment, int count);

void to_json(nlohmann::json& json, const DecodingOptions& options);
// Every non-optional key is required (throws nlohmann::json::exception otherwise).
void from_json(const nlohmann::json& json, DecodingOptions& options);

}  // namespace murmeln
