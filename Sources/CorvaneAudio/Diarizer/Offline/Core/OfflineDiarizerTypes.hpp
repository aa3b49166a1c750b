#pragma once
// Configuration, error type and inter-stage records of the offline diarizer.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneAudio/Shared/DecimalText.hpp"

namespace corvane {

struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    int64_t sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;  // validated, read by no stage
    static Segmentation community() { return {}; }
    bool operator==(const Segmentation&) const = default;
  };
  struct Embedding {
    int64_t batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    static Embedding community() { return {}; }
    bool operator==(const Embedding&) const = default;
  };
  struct Clustering {
    double threshold = 0.6;  // cosine similarity at which agglomerative clustering stops merging
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<int64_t> minSpeakers;
    std::optional<int64_t> maxSpeakers;
    std::optional<int64_t> numSpeakers;
    static Clustering community() { return {}; }
    bool operator==(const Clustering&) const = default;
  };
  struct VBx {
    int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;
    static VBx community() { return {}; }
    bool operator==(const VBx&) const = default;
  };
  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    static PostProcessing community() { return {}; }
    bool operator==(const PostProcessing&) const = default;
  };
  struct Export {
    std::optional<std::string> embeddingsPath;
    static Export none() { return {}; }
    bool operator==(const Export&) const = default;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export export_;  // `export` is a C++ keyword

  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Builds a configuration from flat values; the three speaker counts stay absent.
  static OfflineDiarizerConfig fromFlat(double clusteringThreshold, double Fa, double Fb,
                                        double windowDuration, int64_t sampleRate,
                                        double segmentationStepRatio, int64_t embeddingBatchSize,
                                        bool embeddingExcludeOverlap, double minSegmentDuration,
                                        double minGapDuration, float speechOnsetThreshold,
                                        float speechOffsetThreshold, double segmentationMinDurationOn,
                                        double segmentationMinDurationOff, int64_t maxVBxIterations,
                                        double convergenceTolerance,
                                        std::optional<std::string> embeddingExportPath);

  // Flat accessors: each stands for one nested field.
  double clusteringThreshold() const { return clustering.threshold; }
  void setClusteringThreshold(double v) { clustering.threshold = v; }
  double Fa() const { return clustering.warmStartFa; }
  void setFa(double v) { clustering.warmStartFa = v; }
  double Fb() const { return clustering.warmStartFb; }
  void setFb(double v) { clustering.warmStartFb = v; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  void setWindowDuration(double v) { segmentation.windowDurationSeconds = v; }
  int64_t sampleRate() const { return segmentation.sampleRate; }
  void setSampleRate(int64_t v) { segmentation.sampleRate = v; }
  int64_t embeddingBatchSize() const { return embedding.batchSize; }
  void setEmbeddingBatchSize(int64_t v) { embedding.batchSize = v; }
  int64_t maxVBxIterations() const { return vbx.maxIterations; }
  void setMaxVBxIterations(int64_t v) { vbx.maxIterations = v; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  void setConvergenceTolerance(double v) { vbx.convergenceTolerance = v; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  void setEmbeddingExcludeOverlap(bool v) { embedding.excludeOverlap = v; }
  bool shouldExcludeOverlaps() const { return embedding.excludeOverlap; }
  void setShouldExcludeOverlaps(bool v) { embedding.excludeOverlap = v; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  void setMinSegmentDuration(double v) { embedding.minSegmentDurationSeconds = v; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  void setMinGapDuration(double v) { postProcessing.minGapDurationSeconds = v; }
  const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }
  void setEmbeddingExportPath(std::optional<std::string> v) { export_.embeddingsPath = std::move(v); }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  void setSpeechOnsetThreshold(float v) { segmentation.speechOnsetThreshold = v; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  void setSpeechOffsetThreshold(float v) { segmentation.speechOffsetThreshold = v; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  void setSegmentationMinDurationOn(double v) { segmentation.minDurationOn = v; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  void setSegmentationMinDurationOff(double v) { segmentation.minDurationOff = v; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  void setSegmentationStepRatio(double v) { segmentation.stepRatio = v; }

  // windowDurationSeconds x sampleRate, truncated (160000 with the presets).
  int64_t samplesPerWindow() const;
  // stepRatio x samplesPerWindow, truncated, at least 1 (32000 with the presets).
  int64_t samplesPerStep() const;

  // Throws the OfflineDiarizationError of the first broken rule; changes nothing.
  void validate() const;

  OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
  OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

  bool operator==(const OfflineDiarizerConfig&) const = default;
};

enum class OfflineDiarizationErrc {
  modelNotLoaded,
  invalidConfiguration,
  invalidBatchSize,
  processingFailed,
  exportFailed,
  noSpeechDetected,
};

// what() is the user-facing description: the case's prefix followed by the carried message.
class OfflineDiarizationError : public std::runtime_error {
 public:
  OfflineDiarizationError(OfflineDiarizationErrc code, std::string message = {});
  OfflineDiarizationErrc code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  std::string errorDescription() const { return what(); }

 private:
  OfflineDiarizationErrc code_;
  std::string message_;
};

// A diarization stage saw its stop token requested.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled") {}
};

struct SegmentationOutput {
  std::vector<std::vector<std::vector<float>>> logProbs;       // [window][frame][class]
  std::vector<std::vector<std::vector<float>>> speakerWeights;  // [window][frame][local speaker]
  int64_t numChunks = 0;
  int64_t numFrames = 0;
  int64_t numSpeakers = 0;
  std::vector<double> chunkOffsets;  // seconds
  double frameDuration = 0.0;        // seconds
};

struct SegmentationChunk {
  int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0.0;
  double frameDuration = 0.0;
  std::vector<std::vector<float>> logProbs;
  std::vector<std::vector<float>> speakerWeights;
};

enum class SegmentationChunkContinuation { continue_, stop };

struct TimedEmbedding {
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  std::vector<float> frameWeights;
  double startTime = 0.0;
  double endTime = 0.0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
  bool operator==(const TimedEmbedding&) const = default;
};

struct VBxOutput {
  std::vector<std::vector<double>> gamma;
  std::vector<double> pi;
  std::vector<std::vector<int64_t>> hardClusters;
  std::vector<std::vector<double>> centroids;
  int64_t numClusters = 0;
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<int64_t> originalClusterCount;
};


}  // namespace corvane
