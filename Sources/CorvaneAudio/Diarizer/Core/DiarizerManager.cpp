#include "CorvaneAudio/Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kModelWindow = 160000;    // samples the models take at once
constexpr float kSpeechSecondsPerFrame = 0.016875f;
constexpr int kLocalSpeakers = SegmentationProcessor::localSpeakers;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Whole seconds, halves away from zero, as samples.
std::int64_t wholeSecondsInSamples(float seconds, int sampleRate) {
  return static_cast<std::int64_t>(std::round(seconds)) * sampleRate;
}

}  // namespace

DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(std::make_unique<SpeakerManager>(config.clusteringThreshold * 1.2f,
                                                       config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                                                       config.minEmbeddingUpdateDuration)) {}

std::optional<platform::nn::Model> DiarizerManager::segmentationModel() const {
  if (!models_) return std::nullopt;
  return models_->segmentationModel;
}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
  return audioValidation_.validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
  return audioValidation_.validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
  speakerManager_->initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime) {
  if (!models_) throw DiarizerError(DiarizerErrc::notInitialized);
  const std::int64_t chunkSize = wholeSecondsInSamples(config_.chunkDuration, sampleRate);
  const std::int64_t step = chunkSize - wholeSecondsInSamples(config_.chunkOverlap, sampleRate);
  // A step of zero would never leave the first chunk.
  if (step == 0)
    throw DiarizerError::processingFailed("the chunk overlap leaves no step between chunks (both are rounded to "
                                          "whole seconds)");

  std::vector<TimedSpeakerSegment> segments;
  std::vector<float> buffer;
  ChunkTimings sums;
  const auto count = static_cast<std::int64_t>(samples.size());
  for (std::int64_t chunkStart = 0; step > 0 && chunkStart < count; chunkStart += step) {
    const std::int64_t real = std::min(chunkSize, count - chunkStart);
    const double chunkOffset = static_cast<double>(chunkStart) / sampleRate + atTime;
    // A chunk longer than the models' window is segmented whole, one window-long piece at a time.
    for (std::int64_t piece = 0; piece < real; piece += kModelWindow) {
      const std::int64_t size = std::min(kModelWindow, chunkSize - piece);
      const auto part = samples.subspan(static_cast<std::size_t>(chunkStart + piece),
                                        static_cast<std::size_t>(std::min(size, real - piece)));
      const ChunkTimings t =
          processChunk(part, size, chunkOffset + static_cast<double>(piece) / sampleRate, buffer, segments);
      sums.segmentation += t.segmentation;
      sums.embedding += t.embedding;
      sums.clustering += t.clustering;
    }
  }
  const auto postStart = Clock::now();
  const double postProcessing = secondsBetween(postStart, Clock::now());  // nothing runs after the chunks

  DiarizationResult result;
  result.segments = std::move(segments);
  if (config_.debugMode) {
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, speaker] : speakerManager_->getAllSpeakers()) database[id] = speaker->currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0, sums.segmentation, sums.embedding,
                                     sums.clustering, postProcessing);
  }
  return result;
}

DiarizerManager::ChunkTimings DiarizerManager::processChunk(std::span<const float> samples, std::int64_t size,
                                                            double offset, std::vector<float>& buffer,
                                                            std::vector<TimedSpeakerSegment>& out) {
  ChunkTimings timings;
  const auto start = Clock::now();
  buffer.assign(static_cast<std::size_t>(size), 0.0f);  // a short chunk is padded with zeros
  std::copy(samples.begin(), samples.end(), buffer.begin());
  const std::span<const float> chunk(buffer);

  auto [batches, ignored] = segmentationProcessor_.getSegments(chunk, models_->segmentationModel, kModelWindow);
  const std::vector<std::vector<float>> seg = batches.empty() ? std::vector<std::vector<float>>{} : batches.front();
  const auto afterSegmentation = Clock::now();
  timings.segmentation = secondsBetween(start, afterSegmentation);
  if (!embeddingExtractor) throw DiarizerError(DiarizerErrc::notInitialized);

  // Frames where two speakers overlap belong to neither mask.
  const std::size_t frames = seg.size();
  std::vector<std::vector<float>> masks(kLocalSpeakers, std::vector<float>(frames, 0.0f));
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (float v : seg[f]) sum += v;
    if (sum < 2.0f)
      for (int s = 0; s < kLocalSpeakers; ++s) masks[static_cast<std::size_t>(s)][f] = seg[f][static_cast<std::size_t>(s)];
  }
  const auto embeddings = embeddingExtractor->getEmbeddings(chunk, masks, config_.minActiveFramesCount);
  const auto afterEmbedding = Clock::now();
  timings.embedding = secondsBetween(afterSegmentation, afterEmbedding);

  std::vector<float> activity(kLocalSpeakers, 0.0f);
  for (const auto& frame : seg)
    for (int s = 0; s < kLocalSpeakers; ++s) activity[static_cast<std::size_t>(s)] += frame[static_cast<std::size_t>(s)];
  std::vector<std::string> ids(kLocalSpeakers);
  for (int s = 0; s < kLocalSpeakers; ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (!(activity[i] > config_.minActiveFramesCount) || !validateEmbedding(embeddings[i])) continue;
    if (auto speaker = speakerManager_->assignSpeaker(embeddings[i], activity[i] * kSpeechSecondsPerFrame))
      ids[i] = speaker->id();
  }
  timings.clustering = secondsBetween(afterEmbedding, Clock::now());

  // Runs of activity per local speaker; a frame's threshold drops while another speaker is active.
  std::vector<TimedSpeakerSegment> chunkSegments;
  for (int s = 0; s < kLocalSpeakers; ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (!(activity[i] >= config_.minActiveFramesCount)) continue;
    const auto emit = [&](std::size_t a, std::size_t b) {
      if (ids[i].empty()) return;
      const double startTime = static_cast<double>(a) * frameStepSeconds + offset;
      const double endTime = static_cast<double>(b) * frameStepSeconds + offset;
      if (!(config_.minSpeechDuration <= static_cast<float>(endTime - startTime))) return;
      float squares = 0;
      for (float v : embeddings[i]) squares += v * v;
      const float quality = (activity[i] / static_cast<float>(b - a)) * std::min(std::sqrt(squares) / 10.0f, 1.0f);
      chunkSegments.emplace_back(ids[i], embeddings[i], static_cast<float>(startTime), static_cast<float>(endTime),
                                 quality);
    };
    bool open = false;
    std::size_t openedAt = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      bool othersActive = false;
      for (int o = 0; o < kLocalSpeakers; ++o)
        if (o != s && seg[f][static_cast<std::size_t>(o)] > 0.3f) othersActive = true;
      const float threshold = othersActive ? 0.15f : 0.3f;
      const float v = seg[f][i];
      if (v > threshold && !open) {
        open = true;
        openedAt = f;
      } else if (v <= threshold && open) {
        emit(openedAt, f);
        open = false;
      }
    }
    if (open) emit(openedAt, frames);
  }
  std::stable_sort(chunkSegments.begin(), chunkSegments.end(), [](const auto& a, const auto& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
  });
  out.insert(out.end(), std::make_move_iterator(chunkSegments.begin()), std::make_move_iterator(chunkSegments.end()));
  return timings;
}

}  // namespace corvane
