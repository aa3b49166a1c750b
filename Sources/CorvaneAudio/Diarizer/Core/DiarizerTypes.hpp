#pragma once
// Value types that the offline and online diarizers return or throw, and the online diarizer's
// configuration. No references to models or buffers.

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// One speaker turn. Its id is a fresh random UUID (upper-case text), never supplied by the caller.
class TimedSpeakerSegment {
 public:
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  const std::string& id() const { return id_; }
  const std::string& speakerId() const { return speakerId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  float startTimeSeconds() const { return startTimeSeconds_; }
  float endTimeSeconds() const { return endTimeSeconds_; }
  float qualityScore() const { return qualityScore_; }
  // Not clamped: an end before the start gives a negative duration.
  float durationSeconds() const { return endTimeSeconds_ - startTimeSeconds_; }

 private:
  std::string id_;
  std::string speakerId_;
  std::vector<float> embedding_;
  float startTimeSeconds_;
  float endTimeSeconds_;
  float qualityScore_;
};

// Stage durations of one diarization run, in seconds.
class PipelineTimings {
 public:
  // Works out the two totals from the six stages.
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds() const { return modelCompilationSeconds_; }
  double audioLoadingSeconds() const { return audioLoadingSeconds_; }
  double segmentationSeconds() const { return segmentationSeconds_; }
  double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
  double speakerClusteringSeconds() const { return speakerClusteringSeconds_; }
  double postProcessingSeconds() const { return postProcessingSeconds_; }
  // segmentation + embedding extraction + speaker clustering
  double totalInferenceSeconds() const { return totalInferenceSeconds_; }
  // all six stages
  double totalProcessingSeconds() const { return totalProcessingSeconds_; }

  // Stage name -> percent of totalProcessingSeconds; empty unless that total is above 0.
  std::map<std::string, double> stagePercentages() const;
  // The slowest stage; ties keep the earlier one, NaN never wins, all zero gives "Model Compilation".
  std::string bottleneckStage() const;

  // The eight fields under their own names. Decoding needs all eight and keeps the stored totals;
  // a missing or mistyped key throws the JSON library's exception.
  nlohmann::ordered_json encode() const;
  static PipelineTimings decode(const nlohmann::json& json);

  bool operator==(const PipelineTimings&) const = default;

 private:
  PipelineTimings() = default;
  double modelCompilationSeconds_ = 0;
  double audioLoadingSeconds_ = 0;
  double segmentationSeconds_ = 0;
  double embeddingExtractionSeconds_ = 0;
  double speakerClusteringSeconds_ = 0;
  double postProcessingSeconds_ = 0;
  double totalInferenceSeconds_ = 0;
  double totalProcessingSeconds_ = 0;
};

struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  // Speaker id -> that speaker's representative embedding.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<PipelineTimings> timings;
};

enum class DiarizerErrc {
  processingFailed,
  notInitialized,
  modelDownloadFailed,
  modelCompilationFailed,
  embeddingExtractionFailed,
  invalidAudioData,
  memoryAllocationFailed,
  invalidArrayBounds,
};

// Error of the diarizers and the neural-engine buffer helpers. what() is the description.
class DiarizerError : public std::exception {
 public:
  explicit DiarizerError(DiarizerErrc code);  // for processingFailed the carried text is empty
  static DiarizerError processingFailed(std::string text);

  DiarizerErrc code() const noexcept { return code_; }
  // The text carried by processingFailed; empty for the other cases.
  const std::string& text() const noexcept { return text_; }
  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const DiarizerError& other) const { return code_ == other.code_ && text_ == other.text_; }

 private:
  DiarizerError(DiarizerErrc code, std::string text);
  DiarizerErrc code_;
  std::string text_;
  std::string description_;
};

// Configuration of the online diarizer.
struct DiarizerConfig {
  float clusteringThreshold = 0.7f;         // speaker database: 1.2x speaker threshold, 0.8x update threshold
  float minSpeechDuration = 1.0f;           // seconds; shorter segments are not emitted
  float minEmbeddingUpdateDuration = 2.0f;  // seconds; handed to the speaker database, which only stores it
  float minSilenceGap = 0.5f;               // seconds; carried only
  int numClusters = -1;                     // carried only
  float minActiveFramesCount = 10.0f;       // active segmentation frames a local speaker needs per chunk
  bool debugMode = false;                   // results also carry the speaker database and timings
  float chunkDuration = 10.0f;              // seconds, rounded to whole seconds when used
  float chunkOverlap = 0.0f;                // seconds, rounded to whole seconds when used

  static const DiarizerConfig default_;
  bool operator==(const DiarizerConfig&) const = default;
};

inline const DiarizerConfig DiarizerConfig::default_{};

struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
  bool operator==(const ModelPaths&) const = default;
};

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;
  std::vector<std::string> issues;  // one human-readable text per problem found
  bool operator==(const AudioValidationResult&) const = default;
};

}  // namespace corvane
