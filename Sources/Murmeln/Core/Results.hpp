#pragma once
// What the package hands back: words, segments, window results, timings, progress, and the
// shared, per-field-locked TranscriptionResult.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Murmeln/Core/Concurrency.hpp"
#include "Murmeln/Core/DecodingOptions.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace murmeln {

using platform::nn::MultiArray;

struct WordTiming {
  std::string word;
  std::vector<int> tokens;
  float start = 0;
  float end = 0;
  float probability = 0;
  float duration() const { return end - start; }
  bool operator==(const WordTiming&) const = default;
};

using TokenLogProb = std::map<int, float>;

struct TranscriptionSegment {
  int64_t id = 0;
  int64_t seek = 0;
  float start = 0;
  float end = 0;
  std::string text;
  std::vector<int> tokens;
  std::vector<TokenLogProb> tokenLogProbs;
  float temperature = 0;
  float avgLogprob = 0;
  float compressionRatio = 0;
  float noSpeechProb = 0;
  std::optional<std::vector<WordTiming>> words;
  float duration() const { return end - start; }
  bool operator==(const TranscriptionSegment&) const = default;
};

#define MURMELN_TIMING_FIELDS(X)                                                                   \
  X(pipelineStart) X(firstTokenTime) X(inputAudioSeconds) X(modelLoading) X(prewarmLoadTime)      \
  X(encoderLoadTime) X(decoderLoadTime) X(encoderSpecializationTime) X(decoderSpecializationTime) \
  X(tokenizerLoadTime) X(audioLoading) X(audioProcessing) X(logmels) X(encoding) X(prefill)       \
  X(decodingInit) X(decodingLoop) X(decodingPredictions) X(decodingFiltering) X(decodingSampling) \
  X(decodingFallback) X(decodingWindowing) X(decodingKvCaching) X(decodingWordTimestamps)         \
  X(decodingNonPrediction) X(totalAudioProcessingRuns) X(totalLogmelRuns) X(totalEncodingRuns)    \
  X(totalDecodingLoops) X(totalKVUpdateRuns) X(totalTimestampAlignmentRuns)                       \
  X(totalDecodingFallbacks) X(totalDecodingWindows) X(fullPipeline)

struct TranscriptionTimings {
  // What a record is created from, in creation order, each 0 unless given. The alignment time
  // is given as decodingTimestampAlignment and kept as decodingWordTimestamps; pipelineStart,
  // firstTokenTime and inputAudioSeconds always start at their defaults.
  struct Values {
    double modelLoading = 0, prewarmLoadTime = 0, encoderLoadTime = 0, decoderLoadTime = 0,
           encoderSpecializationTime = 0, decoderSpecializationTime = 0, tokenizerLoadTime = 0, audioLoading = 0,
           audioProcessing = 0, logmels = 0, encoding = 0, prefill = 0, decodingInit = 0, decodingLoop = 0,
           decodingPredictions = 0, decodingFiltering = 0, decodingSampling = 0, decodingFallback = 0,
           decodingWindowing = 0, decodingKvCaching = 0, decodingTimestampAlignment = 0, decodingNonPrediction = 0,
           totalAudioProcessingRuns = 0, totalLogmelRuns = 0, totalEncodingRuns = 0, totalDecodingLoops = 0,
           totalKVUpdateRuns = 0, totalTimestampAlignmentRuns = 0, totalDecodingFallbacks = 0,
           totalDecodingWindows = 0, fullPipeline = 0;
  };
  TranscriptionTimings() = default;
  explicit TranscriptionTimings(const Values& values);

  double pipelineStart = std::numeric_limits<double>::max();
  double firstTokenTime = std::numeric_limits<double>::max();
  double inputAudioSeconds = 0.001;
  double modelLoading = 0, prewarmLoadTime = 0, encoderLoadTime = 0, decoderLoadTime = 0;
  double encoderSpecializationTime = 0, decoderSpecializationTime = 0, tokenizerLoadTime = 0;
  double audioLoading = 0, audioProcessing = 0, logmels = 0, encoding = 0, prefill = 0;
  double decodingInit = 0, decodingLoop = 0, decodingPredictions = 0, decodingFiltering = 0;
  double decodingSampling = 0, decodingFallback = 0, decodingWindowing = 0, decodingKvCaching = 0;
  double decodingWordTimestamps = 0, decodingNonPrediction = 0;
  double totalAudioProcessingRuns = 0, totalLogmelRuns = 0, totalEncodingRuns = 0;
  double totalDecodingLoops = 0, totalKVUpdateRuns = 0, totalTimestampAlignmentRuns = 0;
  // A count: the decodes of this run redone at a higher temperature.
  double totalDecodingFallbacks = 0;
  double totalDecodingWindows = 0, fullPipeline = 0;

  double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
  double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
  bool operator==(const TranscriptionTimings&) const = default;
};

void to_json(nlohmann::json& json, const TranscriptionTimings& timings);
void from_json(const nlohmann::json& json, TranscriptionTimings& timings);  // all 34 keys required
void to_json(nlohmann::json& json, const WordTiming& word);
void from_json(const nlohmann::json& json, WordTiming& word);
void to_json(nlohmann::json& json, const TranscriptionSegment& segment);
void from_json(const nlohmann::json& json, TranscriptionSegment& segment);

struct DecodingFallback {
  bool needsFallback = false;
  std::string fallbackReason;
  // The verdict rules, first match wins; none when no rule fires.
  static std::optional<DecodingFallback> make(const DecodingOptions& options, bool isFirstTokenLogProbTooLow,
                                              float noSpeechProb, float compressionRatio, float avgLogProb);
  bool operator==(const DecodingFallback&) const = default;
};

// Key cache, value cache and alignment weights (handles onto the decoder's buffers).
struct DecodingCache {
  std::optional<MultiArray> keyCache;
  std::optional<MultiArray> valueCache;
  std::optional<MultiArray> alignmentWeights;
};

struct DecodingResult {
  std::string language;
  std::map<std::string, float> languageProbs;
  std::vector<int> tokens;
  std::vector<TokenLogProb> tokenLogProbs;
  std::string text;
  float avgLogProb = 0;
  float noSpeechProb = 0;
  float temperature = 0;
  float compressionRatio = 0;
  std::optional<DecodingCache> cache;
  std::optional<TranscriptionTimings> timings;
  std::optional<DecodingFallback> fallback;
  static DecodingResult emptyResults() { return {}; }
};

struct TranscriptionProgress {
  TranscriptionTimings timings;
  std::string text;
  std::vector<int> tokens;
  std::optional<float> temperature;
  std::optional<float> avgLogprob;
  std::optional<float> compressionRatio;
  int64_t windowId = 0;
};

// Answers nullopt (go on), true (go on) or false (stop this window).
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;
using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

enum class TranscriptionState { convertingAudio, transcribing, finished };
std::string_view description(TranscriptionState state);

// Shared between threads; every field has its own lock.
class TranscriptionResult {
 public:
  TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                      TranscriptionTimings timings, std::optional<float> seekTime = std::nullopt);
  virtual ~TranscriptionResult() = default;

  std::string text() const;
  void setText(std::string value);
  std::vector<TranscriptionSegment> segments() const;
  void setSegments(std::vector<TranscriptionSegment> value);
  void updateSegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change);
  std::string language() const;
  void setLanguage(std::string value);
  TranscriptionTimings timings() const;
  void setTimings(TranscriptionTimings value);
  std::optional<float> seekTime() const;
  void setSeekTime(std::optional<float> value);

  std::vector<WordTiming> allWords() const;
  void logSegments() const;
  // The fixed-layout timing report (also written at info level by logTimings()).
  std::string timingsReport() const;
  void logTimings() const;

  nlohmann::json toJson() const;  // "seekTime": null when absent
  static std::shared_ptr<TranscriptionResult> fromJson(const nlohmann::json& json);  // all five keys required

 private:
  TranscriptionPropertyLock<std::string> text_;
  TranscriptionPropertyLock<std::vector<TranscriptionSegment>> segments_;
  TranscriptionPropertyLock<std::string> language_;
  TranscriptionPropertyLock<TranscriptionTimings> timings_;
  TranscriptionPropertyLock<std::optional<float>> seekTime_;
};

using TranscriptionResultPtr = std::shared_ptr<TranscriptionResult>;

// The same five fields as a plain value, without locks. Its JSON leaves "seekTime" out when it
// is absent and reads it as absent when missing or null; the other four keys are required.
struct TranscriptionResultStruct {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::string language;
  TranscriptionTimings timings;
  std::optional<float> seekTime;
  bool operator==(const TranscriptionResultStruct&) const = default;
};

// Both throw on a non-finite number or a missing or mistyped key.
void to_json(nlohmann::json& json, const TranscriptionResultStruct& result);
void from_json(const nlohmann::json& json, TranscriptionResultStruct& result);

}  // namespace murmeln
