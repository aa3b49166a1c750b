#include "CorvaneAudio/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane {
namespace {

constexpr std::int64_t kHop = SortformerConfig::melStride;
constexpr std::int64_t kHalfWindow = SortformerConfig::melWindow / 2;
constexpr std::int64_t kMel = SortformerConfig::melFeatures;
constexpr std::int64_t kSub = SortformerConfig::subsamplingFactor;
constexpr std::int64_t kSpeakers = SortformerConfig::numSpeakers;
constexpr std::int64_t kDims = SortformerConfig::preEncoderDims;

}  // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const SortformerPostProcessingConfig& postProcessingConfig)
    : timeline_(std::make_shared<SortformerTimeline>(postProcessingConfig)),
      state_(config),
      config_(config),
      postProcessingConfig_(postProcessingConfig),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config) {}

std::shared_ptr<SortformerTimeline> SortformerDiarizer::timeline() const {
  std::lock_guard lock(lock_);
  return timeline_;
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard lock(lock_);
  return models_.has_value();
}

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard lock(lock_);
  return state_;
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard lock(lock_);
  return numFramesProcessed_;
}

// Lifecycle

void SortformerDiarizer::startStateLocked() {
  state_ = SortformerStreamingState(config_);
  lastAudioSample_ = 0;
}

void SortformerDiarizer::clearStreamBuffersLocked() {
  audioBuffer_.clear();
  audioStart_ = 0;
  lastAudioSample_ = 0;
  nextFeatureFrame_ = 0;
  featureBuffer_.clear();
  startFeat_ = 0;
}

void SortformerDiarizer::resetBuffersLocked() {
  clearStreamBuffersLocked();
  timeline_->reset();
  diarizerChunkIndex_ = 0;
  featureBuffer_.reserve(static_cast<std::size_t>(
      std::max<std::int64_t>(0, (2 * config_.chunkLen + config_.chunkLeftContext + config_.chunkRightContext) * kSub) *
      kMel));
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  SortformerModels models = SortformerModels::load(config_, mainModelPath);  // without the lock
  const double duration = models.compilationDuration();
  {
    std::lock_guard lock(lock_);
    models_ = std::move(models);
    startStateLocked();
    resetBuffersLocked();
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", duration);
  logger_.info(std::string("Sortformer initialized in ") + text + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  std::lock_guard lock(lock_);
  models_ = std::move(models);
  startStateLocked();
  resetBuffersLocked();
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::reset() {
  std::lock_guard lock(lock_);
  startStateLocked();
  resetBuffersLocked();
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::lock_guard lock(lock_);
  models_.reset();
  state_.cleanup();
  resetBuffersLocked();
  logger_.info("Sortformer resources cleaned up");
}

// Streaming

void SortformerDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard lock(lock_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  preprocessAudioToFeaturesLocked();
}

std::optional<SortformerChunkResult> SortformerDiarizer::process() {
  std::lock_guard lock(lock_);
  return processLocked(false);
}

std::optional<SortformerChunkResult> SortformerDiarizer::processSamples(std::span<const float> samples) {
  std::lock_guard lock(lock_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  preprocessAudioToFeaturesLocked();
  return processLocked(false);
}

std::optional<SortformerChunkResult> SortformerDiarizer::finish() {
  std::lock_guard lock(lock_);
  if (!models_) throw SortformerError(SortformerErrc::notInitialized);
  computeFeaturesLocked(true);
  auto result = processLocked(true);
  timeline_->finalize();
  clearStreamBuffersLocked();
  return result;
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
  if (audioBuffer_.empty()) return;
  const std::int64_t buffered = static_cast<std::int64_t>(featureBuffer_.size()) / kMel;
  const std::int64_t need = startFeat_ + (config_.chunkLen + config_.chunkRightContext) * kSub - buffered;
  if (need < 1) return;
  // The last frame the next window needs must have every sample of its window.
  const std::int64_t lastNeeded = nextFeatureFrame_ + need - 1;
  const std::int64_t availableEnd = audioStart_ + static_cast<std::int64_t>(audioBuffer_.size());
  if (availableEnd < lastNeeded * kHop + kHalfWindow) return;
  computeFeaturesLocked(false);
}

// Frame t of the stream covers samples [160 t - 200, 160 t + 200), zeros before the stream's start
// (and, at its end, after it), as the whole-recording front end has them. The block handed to the
// front end starts two frames early, so that the first frame kept has real samples on its left;
// the frames it gives for those two are dropped. Before the end only frames whose window is
// complete are kept.
void SortformerDiarizer::computeFeaturesLocked(bool atEnd) {
  const std::int64_t availableEnd = audioStart_ + static_cast<std::int64_t>(audioBuffer_.size());
  const std::int64_t blockStart = std::max<std::int64_t>(0, (nextFeatureFrame_ - 2) * kHop);
  const std::int64_t offset = blockStart - audioStart_;  // never negative: the buffer is trimmed to blockStart
  if (offset < 0 || availableEnd <= blockStart) return;
  const std::vector<float> block(audioBuffer_.begin() + offset, audioBuffer_.end());
  const float previous = offset > 0 ? audioBuffer_[static_cast<std::size_t>(offset - 1)] : lastAudioSample_;
  const auto mel = melSpectrogram_.computeFlatTransposed(block, previous);

  const std::int64_t blockLength = static_cast<std::int64_t>(block.size());
  std::int64_t usable = mel.melLength;
  if (!atEnd) usable = std::min(usable, blockLength < kHalfWindow ? 0 : (blockLength - kHalfWindow) / kHop + 1);
  const std::int64_t skip = nextFeatureFrame_ - blockStart / kHop;
  if (usable > skip) {
    featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin() + skip * kMel, mel.mel.begin() + usable * kMel);
    nextFeatureFrame_ += usable - skip;
  }

  const std::int64_t keepFrom = std::max<std::int64_t>(0, (nextFeatureFrame_ - 2) * kHop);
  if (keepFrom > audioStart_) {
    const std::int64_t drop = std::min<std::int64_t>(keepFrom - audioStart_, static_cast<std::int64_t>(audioBuffer_.size()));
    lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(drop - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
    audioStart_ += drop;
  }
}

std::optional<SortformerDiarizer::Window> SortformerDiarizer::getNextChunkFeaturesLocked(bool atEnd) {
  const std::int64_t buffered = static_cast<std::int64_t>(featureBuffer_.size()) / kMel;
  const std::int64_t s = startFeat_;
  const std::int64_t cf = config_.chunkLen * kSub;
  const std::int64_t lf = config_.chunkLeftContext * kSub;
  const std::int64_t rf = config_.chunkRightContext * kSub;
  const std::int64_t end = std::min(buffered, s + cf);
  if (end <= s) return std::nullopt;
  // Before the end a window needs its whole core and right context; at the end it takes what is left.
  if (!atEnd && (end < s + cf || buffered < end + rf)) return std::nullopt;
  const std::int64_t right = std::min(rf, buffered - end);
  const std::int64_t windowStart = s - std::min(s, lf);
  Window w;
  w.mel.assign(featureBuffer_.begin() + windowStart * kMel, featureBuffer_.begin() + (end + right) * kMel);
  w.melLength = end + right - windowStart;
  w.leftOffset = s - windowStart;
  w.rightOffset = right;
  startFeat_ = end;
  if (end - lf >= 1) {  // keep only the next core's left context
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + (end - lf) * kMel);
    startFeat_ = lf;
  }
  return w;
}

StreamingUpdateResult SortformerDiarizer::runWindowLocked(const std::vector<float>& features, std::int64_t length,
                                                          std::int64_t leftOffset, std::int64_t rightOffset) {
  auto out = models_->runMainModel(features, length, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                   state_.fifoLength, config_);
  const auto keep = static_cast<std::size_t>(
      std::clamp<std::int64_t>(out.chunkLength * kDims, 0, static_cast<std::int64_t>(out.chunkEmbeddings.size())));
  out.chunkEmbeddings.resize(keep);
  // Contexts in encoder frames: the left one rounded to the nearest, the right one up.
  const std::int64_t leftContext = (leftOffset + kSub / 2) / kSub;
  const std::int64_t rightContext = (rightOffset + kSub - 1) / kSub;
  return stateUpdater_.streamingUpdate(state_, out.chunkEmbeddings, out.predictions, leftContext, rightContext);
}

std::optional<SortformerChunkResult> SortformerDiarizer::processLocked(bool atEnd) {
  if (!models_) throw SortformerError(SortformerErrc::notInitialized);
  std::vector<float> confirmed;
  std::int64_t frames = 0;
  std::vector<float> tentative;
  bool ran = false;
  while (auto window = getNextChunkFeaturesLocked(atEnd)) {
    const auto update = runWindowLocked(window->mel, window->melLength, window->leftOffset, window->rightOffset);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
    frames += update.confirmedFrameCount();
    tentative = update.tentative;  // only the last window's survive
    ++diarizerChunkIndex_;
    ran = true;
  }
  if (!ran) return std::nullopt;
  SortformerChunkResult result;
  result.startFrame = numFramesProcessed_;
  result.speakerPredictions = std::move(confirmed);
  result.frameCount = frames;
  result.tentativeFrameCount = static_cast<std::int64_t>(tentative.size()) / kSpeakers;
  result.tentativePredictions = std::move(tentative);
  numFramesProcessed_ += frames;
  timeline_->addChunk(result);
  return result;
}

// Whole recording

std::shared_ptr<SortformerTimeline> SortformerDiarizer::processComplete(const std::vector<float>& samples,
                                                                        const ProgressCallback& progressCallback) {
  std::lock_guard lock(lock_);
  if (!models_) throw SortformerError(SortformerErrc::notInitialized);
  startStateLocked();
  resetBuffersLocked();
  SortformerFeatureLoader loader(config_, samples);
  const auto total = static_cast<std::int64_t>(samples.size());
  std::vector<float> predictions;
  std::vector<float> tentative;
  std::int64_t windows = 0;
  while (auto window = loader.next()) {
    const auto update =
        runWindowLocked(window->chunkFeatures, window->chunkLength, window->leftOffset, window->rightOffset);
    predictions.insert(predictions.end(), update.confirmed.begin(), update.confirmed.end());
    ++diarizerChunkIndex_;
    ++windows;
    if (progressCallback)
      progressCallback(std::min(total, diarizerChunkIndex_ * config_.chunkLen * kSub * kHop), total, windows);
    tentative = update.tentative;
  }
  predictions.insert(predictions.end(), tentative.begin(), tentative.end());
  numFramesProcessed_ = static_cast<std::int64_t>(predictions.size()) / kSpeakers;
  if (config_.debugMode) {
    std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                static_cast<long long>(diarizerChunkIndex_), predictions.size(),
                static_cast<long long>(numFramesProcessed_));
    std::fflush(stdout);
  }
  timeline_ = std::make_shared<SortformerTimeline>(predictions, postProcessingConfig_, true);
  return timeline_;
}

}  // namespace corvane
