#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stop_token>
#include <thread>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineClusteringStage.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineEmbeddingExport.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/SegmentationChunkStream.hpp"
#include "CorvaneAudio/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "CorvaneAudio/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "CorvaneAudio/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fixed(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config, DownloadUtils::Options downloadOptions)
    : config_(std::move(config)), downloadOptions_(std::move(downloadOptions)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& directory) const {
  // Only the repository's own folder, never the caller's folder around it.
  const fs::path repo = OfflineDiarizerModels::repositoryFolder(directory);
  if (fs::exists(fs::symlink_status(repo))) fs::remove_all(repo);
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<nn::ModelConfiguration>&, bool forceRedownload) {
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const fs::path target =
      (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
  if (forceRedownload) {
    try {
      purgeDiarizerRepo(target);
    } catch (const std::exception& e) {
      logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + e.what());
    }
  }
  try {
    models_ = OfflineDiarizerModels::load(target, downloadOptions_);
    logger_.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded(*models_);
    logger_.info("Offline diarizer models loaded from " + target.string());
    return;
  } catch (const std::exception& e) {
    logger_.error(std::string("Initial offline diarizer model load failed: ") + e.what());
  }
  logger_.info("Attempting fallback download and compilation");
  try {
    purgeDiarizerRepo(target);
  } catch (const std::exception& e) {
    logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + e.what());
  }
  try {
    OfflineDiarizerModels loaded = OfflineDiarizerModels::load(target, downloadOptions_);
    models_ = std::move(loaded);
  } catch (const std::exception& e) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + e.what());
    throw;
  }
  logger_.info("Offline diarizer models initialized");
  prewarmModelsIfNeeded(*models_);
  logger_.info("Fallback download + compile completed in " + fixed("%.2f", models_->compilationDuration) +
               "s at " + target.string());
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  const int64_t n = config_.samplesPerWindow();
  auto start = Clock::now();
  try {
    nn::MultiArray audio({1, 1, n}, nn::MultiArrayDataType::float32);
    (void)models.segmentationModel.prediction(nn::DictionaryFeatureProvider{{"audio", audio}});
    logger_.debug("Segmentation model prewarmed in " + fixed("%.3f", secondsSince(start)) + "s");
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + e.what());
  }
  start = Clock::now();
  try {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    SegmentationOutput one;
    one.logProbs = {{{0.0f}}};
    one.speakerWeights = {{{1.0f}}};
    one.numChunks = 1;
    one.numFrames = 1;
    one.numSpeakers = 1;
    one.chunkOffsets = {0.0};
    one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    (void)extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(std::max<int64_t>(0, n)), 0.0f), one);
    logger_.debug("Embedding stack prewarmed in " + fixed("%.3f", secondsSince(start)) + "s");
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + e.what());
  }
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio) {
  return process(ArrayAudioSampleSource(audio), 0.0);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile) {
  StreamingAudioSourceFactory factory;
  auto loaded = factory.makeDiskBackedSource(audioFile, static_cast<int>(config_.segmentation.sampleRate));
  struct Cleanup {
    const DiskBackedAudioSampleSource& source;
    ~Cleanup() { source.cleanup(); }
  } cleanup{loaded.source};
  return process(loaded.source, loaded.loadDuration);
}

DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& source,
                                                  double audioLoadingSeconds) {
  config_.validate();
  if (!models_) prepareModels();
  if (!models_) throw OfflineDiarizationError(OfflineDiarizationErrc::modelNotLoaded, "offline-diarizer");
  const OfflineDiarizerModels models = *models_;
  const OfflineDiarizerConfig config = config_;
  const auto runStart = Clock::now();

  SegmentationChunkStream stream;
  std::stop_source segmentationStop, embeddingStop;
  std::exception_ptr segmentationError, embeddingError;
  SegmentationOutput segmentation;
  std::vector<TimedEmbedding> embeddings;
  double segmentationSeconds = 0, embeddingSeconds = 0;

  // Joining threads: should starting the second fail, the first is still waited for on the way out.
  std::jthread segmentationTask([&] {
    try {
      const auto start = Clock::now();
      OfflineSegmentationProcessor processor;
      segmentation = processor.process(
          source, models.segmentationModel, config,
          [&](const SegmentationChunk& chunk) {
            return stream.yield(chunk) == SegmentationChunkStream::YieldResult::terminated
                       ? SegmentationChunkContinuation::stop
                       : SegmentationChunkContinuation::continue_;
          },
          segmentationStop.get_token());
      stream.finish();
      segmentationSeconds = secondsSince(start);
    } catch (...) {
      segmentationError = std::current_exception();
      stream.finish(segmentationError);
    }
  });
  const auto embeddingStage = [&] {
    try {
      OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                          PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
      const auto start = Clock::now();
      embeddings = extractor.extractEmbeddings(source, stream, embeddingStop.get_token());
      embeddingSeconds = secondsSince(start);
    } catch (...) {
      embeddingError = std::current_exception();
      stream.cancelConsumer();  // segmentation runs on but stops handing over windows
    }
  };
  std::jthread embeddingTask;
  try {
    embeddingTask = std::jthread(embeddingStage);
  } catch (...) {
    // No consumer will come: segmentation stops at its next window and is joined on the way out.
    segmentationStop.request_stop();
    stream.cancelConsumer();
    throw;
  }
  segmentationTask.join();
  embeddingTask.join();
  if (segmentationError || embeddingError) {
    segmentationStop.request_stop();
    embeddingStop.request_stop();
    const std::exception_ptr error = segmentationError ? segmentationError : embeddingError;
    stream.finish(error);
    std::rethrow_exception(error);
  }

  logger_.debug("Segmentation completed in " + decimalText(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                decimalText(embeddingSeconds) + "s (async)");
  if (embeddings.empty()) throw OfflineDiarizationError(OfflineDiarizationErrc::noSpeechDetected);

  const auto clustering = OfflineClusteringStage::run(embeddings, segmentation, config, models.pldaPsi);
  const OfflineReconstruction reconstruction{config};
  const auto segments = reconstruction.buildSegments(segmentation, clustering.chunkAssignments, clustering.centroids);
  const auto database = OfflineReconstruction::buildSpeakerDatabase(segments);

  if (config.export_.embeddingsPath) {
    // The export is a diagnostic: its failure must not cost the diarization.
    try {
      exportEmbeddings(embeddings, clustering.assignments, *config.export_.embeddingsPath);
    } catch (const std::exception& e) {
      logger_.error(std::string("Embedding export failed; returning the diarization anyway: ") + e.what());
    }
  }

  const double elapsed = secondsSince(runStart);
  double post = elapsed - segmentationSeconds - embeddingSeconds - clustering.seconds;
  if (!(post >= 0)) post = 0;
  DiarizationResult result;
  for (const auto& s : segments)
    result.segments.emplace_back(s.speakerId, s.embedding, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore);
  result.speakerDatabase = database;
  result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                   embeddingSeconds, clustering.seconds, post);
  return result;
}

}  // namespace corvane
