#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include <charconv>
#include <cmath>

namespace corvane {
namespace {

std::string_view prefix(OfflineDiarizationErrc code) {
  switch (code) {
    case OfflineDiarizationErrc::modelNotLoaded: return "Model not loaded: ";
    case OfflineDiarizationErrc::invalidConfiguration: return "Invalid configuration: ";
    case OfflineDiarizationErrc::invalidBatchSize: return "Invalid batch size: ";
    case OfflineDiarizationErrc::processingFailed: return "Processing failed: ";
    case OfflineDiarizationErrc::exportFailed: return "Failed to export data: ";
    case OfflineDiarizationErrc::noSpeechDetected: return "No speech detected in audio";
  }
  return "";
}

std::string describe(OfflineDiarizationErrc code, const std::string& message) {
  if (code == OfflineDiarizationErrc::noSpeechDetected) return std::string(prefix(code));
  return std::string(prefix(code)) + message;
}

[[noreturn]] void fail(OfflineDiarizationErrc code, std::string message) {
  throw OfflineDiarizationError(code, std::move(message));
}

}  // namespace


OfflineDiarizationError::OfflineDiarizationError(OfflineDiarizationErrc code, std::string message)
    : std::runtime_error(describe(code, message)), code_(code), message_(std::move(message)) {}

OfflineDiarizerConfig OfflineDiarizerConfig::fromFlat(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, int64_t sampleRate,
    double segmentationStepRatio, int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    double minSegmentDuration, double minGapDuration, float speechOnsetThreshold,
    float speechOffsetThreshold, double segmentationMinDurationOn, double segmentationMinDurationOff,
    int64_t maxVBxIterations, double convergenceTolerance,
    std::optional<std::string> embeddingExportPath) {
  OfflineDiarizerConfig c;
  c.segmentation = {windowDuration,         sampleRate,           segmentationMinDurationOn,
                    segmentationMinDurationOff, segmentationStepRatio, speechOnsetThreshold,
                    speechOffsetThreshold};
  c.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration};
  c.clustering = {clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt};
  c.vbx = {maxVBxIterations, convergenceTolerance};
  c.postProcessing = {minGapDuration};
  c.export_ = {std::move(embeddingExportPath)};
  return c;
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return static_cast<int64_t>(segmentation.windowDurationSeconds *
                              static_cast<double>(segmentation.sampleRate));
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const auto step =
      static_cast<int64_t>(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
  return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validate() const {
  using E = OfflineDiarizationErrc;
  // Comparisons are written so that NaN breaks every rule.
  const double t = clustering.threshold;
  // The threshold is a cosine similarity (agglomerative clustering turns it into a distance
  // between unit vectors), so its meaningful range is [-1, 1].
  if (!(t >= -1.0 && t <= 1.0))
    fail(E::invalidConfiguration,
         "clustering.threshold must be a cosine similarity within [-1, 1], got " + decimalText(t));
  if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
    fail(E::invalidConfiguration, "clustering warm-start Fa/Fb must be positive (Fa=" +
                                      decimalText(clustering.warmStartFa) +
                                      ", Fb=" + decimalText(clustering.warmStartFb) + ")");
  if (!(segmentation.windowDurationSeconds > 0))
    fail(E::invalidConfiguration, "segmentation.windowDurationSeconds must be positive, got " +
                                      decimalText(segmentation.windowDurationSeconds));
  if (!(segmentation.sampleRate >= 1)) fail(E::invalidConfiguration, "sampleRate must be positive");
  if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
    fail(E::invalidConfiguration, "segmentation.stepRatio must be within (0, 1], got " +
                                      decimalText(segmentation.stepRatio));
  if (!(embedding.batchSize >= 1)) fail(E::invalidBatchSize, "embeddingBatchSize must be > 0");
  if (!(embedding.batchSize <= 32))
    fail(E::invalidBatchSize, "embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  if (!(vbx.maxIterations >= 1))
    fail(E::invalidConfiguration,
         "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  if (!(vbx.convergenceTolerance > 0))
    fail(E::invalidConfiguration, "convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0))
    fail(E::invalidConfiguration, "embedding.minSegmentDuration must be >= 0");
  if (!(postProcessing.minGapDurationSeconds >= 0))
    fail(E::invalidConfiguration, "minGapDuration must be >= 0");
  if (!(segmentation.minDurationOn >= 0))
    fail(E::invalidConfiguration, "segmentation.minDurationOn must be >= 0");
  if (!(segmentation.minDurationOff >= 0))
    fail(E::invalidConfiguration, "segmentation.minDurationOff must be >= 0");
  const float on = segmentation.speechOnsetThreshold;
  const float off = segmentation.speechOffsetThreshold;
  if (!(on >= 0 && on <= 1))
    fail(E::invalidConfiguration,
         "speechOnsetThreshold must be within [0, 1], got " + decimalText(on));
  if (!(off >= 0 && off <= on))
    fail(E::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + decimalText(off));
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min,
                                                          std::optional<int64_t> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

}  // namespace corvane
