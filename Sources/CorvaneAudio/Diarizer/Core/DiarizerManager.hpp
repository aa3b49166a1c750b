#pragma once
// The online diarizer. It cuts 16 kHz mono audio into chunks of config.chunkDuration seconds
// (both the duration and the overlap rounded to whole seconds), finds up to three local speakers
// per chunk with the segmentation model, computes one embedding per local speaker, and matches
// each against a speaker database that lives as long as the manager, so a speaker keeps its id
// across chunks and calls. The result is timed segments labelled with the database's ids.
//
// The models take 10 s (160000 samples) at a time: a longer chunk is processed as consecutive
// pieces of at most that length, each with its own local speakers. An overlap that leaves no step
// between chunks is refused; one larger than the chunk gives no chunks at all.
//
// No lock of its own: one call at a time. Logs to category "Diarizer".

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Clustering/SpeakerManager.hpp"
#include "CorvaneAudio/Diarizer/Core/DiarizerModels.hpp"
#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "CorvaneAudio/Diarizer/Segmentation/AudioValidation.hpp"
#include "CorvaneAudio/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

class DiarizerManager {
 public:
  static constexpr double frameStepSeconds = 0.016875;      // between segmentation frames
  static constexpr double frameWindowSeconds = 0.0619375;  // what one frame describes

  // The database matches below 1.2 x clusteringThreshold and refines below 0.8 x it.
  explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::default_);

  const DiarizerConfig& config() const { return config_; }
  bool isAvailable() const { return models_.has_value(); }
  std::optional<platform::nn::Model> segmentationModel() const;
  SpeakerManager& speakerManager() { return *speakerManager_; }
  const SpeakerManager& speakerManager() const { return *speakerManager_; }
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor;

  void initialize(DiarizerModels models);
  // Drops the models; the extractor and the speaker database stay.
  void cleanup();

  AudioValidationResult validateAudio(std::span<const float> samples) const;
  bool validateEmbedding(std::span<const float> embedding) const;
  // Loads known speakers in skip mode, sparing permanent ones.
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers);

  // Segments of every chunk in chunk order (each chunk's sorted by start), times offset by
  // `atTime`. With config.debugMode the result also holds the speaker database and the timings.
  // Throws DiarizerError (notInitialized; processingFailed for an overlap that leaves no step) or
  // the models' errors; the database keeps what earlier chunks changed.
  DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000,
                                               double atTime = 0);

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embedding = 0;
    double clustering = 0;
  };
  ChunkTimings processChunk(std::span<const float> samples, std::int64_t size, double offset,
                            std::vector<float>& buffer, std::vector<TimedSpeakerSegment>& out);

  AppLogger logger_;
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  AudioValidation audioValidation_;
  std::unique_ptr<SpeakerManager> speakerManager_;
};

}  // namespace corvane
