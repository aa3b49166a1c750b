#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Shared/RandomUUID.hpp"

namespace corvane {

namespace {

constexpr const char* kStageNames[6] = {"Model Compilation",    "Audio Loading",      "Segmentation",
                                        "Embedding Extraction", "Speaker Clustering", "Post Processing"};

std::string describe(DiarizerErrc code, const std::string& text) {
  switch (code) {
    case DiarizerErrc::processingFailed: return "Processing failed: " + text;
    case DiarizerErrc::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case DiarizerErrc::modelDownloadFailed: return "Failed to download required models.";
    case DiarizerErrc::modelCompilationFailed: return "Failed to compile CoreML models.";
    case DiarizerErrc::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case DiarizerErrc::invalidAudioData: return "Invalid audio data provided.";
    case DiarizerErrc::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case DiarizerErrc::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  return "Diarizer error";
}

}  // namespace

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(makeRandomUUIDString()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                              embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> out;
  if (!(totalProcessingSeconds_ > 0)) return out;  // also NaN
  const double stages[6] = {modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
                            embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_};
  for (int i = 0; i < 6; ++i) out[kStageNames[i]] = stages[i] / totalProcessingSeconds_ * 100.0;
  return out;
}

std::string PipelineTimings::bottleneckStage() const {
  const double stages[6] = {modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
                            embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_};
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (stages[i] > stages[best]) best = i;
  }
  return kStageNames[best];
}

nlohmann::ordered_json PipelineTimings::encode() const {
  nlohmann::ordered_json ordered;
  ordered["modelCompilationSeconds"] = modelCompilationSeconds_;
  ordered["audioLoadingSeconds"] = audioLoadingSeconds_;
  ordered["segmentationSeconds"] = segmentationSeconds_;
  ordered["embeddingExtractionSeconds"] = embeddingExtractionSeconds_;
  ordered["speakerClusteringSeconds"] = speakerClusteringSeconds_;
  ordered["postProcessingSeconds"] = postProcessingSeconds_;
  ordered["totalInferenceSeconds"] = totalInferenceSeconds_;
  ordered["totalProcessingSeconds"] = totalProcessingSeconds_;
  return ordered;
}

PipelineTimings PipelineTimings::decode(const nlohmann::json& json) {
  PipelineTimings t;
  t.modelCompilationSeconds_ = json.at("modelCompilationSeconds").get<double>();
  t.audioLoadingSeconds_ = json.at("audioLoadingSeconds").get<double>();
  t.segmentationSeconds_ = json.at("segmentationSeconds").get<double>();
  t.embeddingExtractionSeconds_ = json.at("embeddingExtractionSeconds").get<double>();
  t.speakerClusteringSeconds_ = json.at("speakerClusteringSeconds").get<double>();
  t.postProcessingSeconds_ = json.at("postProcessingSeconds").get<double>();
  t.totalInferenceSeconds_ = json.at("totalInferenceSeconds").get<double>();
  t.totalProcessingSeconds_ = json.at("totalProcessingSeconds").get<double>();
  return t;
}

DiarizerError::DiarizerError(DiarizerErrc code) : DiarizerError(code, {}) {}

DiarizerError::DiarizerError(DiarizerErrc code, std::string text)
    : code_(code), text_(std::move(text)), description_(describe(code_, text_)) {}

DiarizerError DiarizerError::processingFailed(std::string text) {
  return DiarizerError(DiarizerErrc::processingFailed, std::move(text));
}

}  // namespace corvane
