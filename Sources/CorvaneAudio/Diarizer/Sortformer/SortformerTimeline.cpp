#include "CorvaneAudio/Diarizer/Sortformer/SortformerTimeline.hpp"

#include <algorithm>

namespace corvane {
namespace {

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

SortformerTimeline::SortformerTimeline(const SortformerPostProcessingConfig& config)
    : config_(config), numSpeakers_(SortformerPostProcessingConfig::numSpeakers) {
  reset();
}

SortformerTimeline::SortformerTimeline(const std::vector<float>& allPredictions,
                                       const SortformerPostProcessingConfig& config, bool isComplete)
    : SortformerTimeline(config) {
  const auto n = static_cast<std::int64_t>(allPredictions.size()) / numSpeakers_;
  updateSegments(allPredictions, n, true, true);
  framePredictions_.assign(allPredictions.begin(), allPredictions.begin() + n * numSpeakers_);
  numFrames_ = n;
  trim();
  if (isComplete) finalize();
}

void SortformerTimeline::reset() {
  framePredictions_.clear();
  trimmedFrames_ = 0;
  tentativePredictions_.clear();
  numFrames_ = 0;
  const auto n = at(numSpeakers_);
  segments_.assign(n, {});
  tentativeSegments_.assign(n, {});
  pendingSegments_.assign(n, {});
  activeSpeakers_.assign(n, false);
  activeStarts_.assign(n, 0);
  recentSegments_.assign(n, Span{});
  openSpeechShown_ = true;
}

std::int64_t SortformerTimeline::numTentative() const {
  return static_cast<std::int64_t>(tentativePredictions_.size()) / numSpeakers_;
}

float SortformerTimeline::duration() const {
  return static_cast<float>(numFrames_) * SortformerPostProcessingConfig::frameDurationSeconds;
}

float SortformerTimeline::tentativeDuration() const {
  return static_cast<float>(numFrames_ + numTentative()) * SortformerPostProcessingConfig::frameDurationSeconds;
}

void SortformerTimeline::updateSegments(const std::vector<float>& predictions, std::int64_t frameCount,
                                        bool isFinalized, bool addTrailingTentative) {
  if (frameCount <= 0) return;
  const std::int64_t frames = frameCount;
  const std::int64_t base = numFrames_;
  const std::int64_t lag = config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOff;
  const std::int64_t finalizeBefore = base + frames - lag;
  const std::int64_t trailingEnd = base + frames + config_.offsetPadFrames;
  const float step = SortformerPostProcessingConfig::frameDurationSeconds;

  for (std::int64_t s = 0; s < numSpeakers_; ++s) {
    auto& finalized = segments_[at(s)];
    auto& pending = pendingSegments_[at(s)];
    auto& tentative = tentativeSegments_[at(s)];
    if (isFinalized) {
      // No speech from here on can join what ended before finalizeBefore.
      std::size_t ready = 0;
      while (ready < pending.size() && pending[ready].endFrame < finalizeBefore) ++ready;
      for (std::size_t i = 0; i < ready; ++i) {
        pending[i].isFinalized = true;
        finalized.push_back(pending[i]);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(ready));
    }

    bool active = activeSpeakers_[at(s)];
    std::int64_t start = activeStarts_[at(s)];
    Span recent = recentSegments_[at(s)];
    // Where the most recent segment sits: among the final ones unless one is pending.
    bool lastFinalized = isFinalized && pending.empty();
    for (std::int64_t i = 0; i < frames; ++i) {
      const std::size_t index = at(i * numSpeakers_ + s);
      const float p = index < predictions.size() ? predictions[index] : 0.0f;
      const std::int64_t t = base + i;
      if (active) {
        if (p >= config_.offsetThreshold) continue;  // NaN falls through: it counts as below
        const std::int64_t end = t + config_.offsetPadFrames;
        active = false;
        if (end - start > config_.minFramesOn) {
          SortformerSegment segment(s, start, end, isFinalized && end < finalizeBefore, step);
          lastFinalized = segment.isFinalized;
          if (segment.isFinalized) {
            finalized.push_back(std::move(segment));
          } else if (isFinalized) {
            pending.push_back(std::move(segment));
          } else {
            tentative.push_back(std::move(segment));
          }
          recent = {start, end};
        }
      } else if (p > config_.onsetThreshold) {
        const std::int64_t candidate = std::max<std::int64_t>(0, t - config_.onsetPadFrames);
        active = true;
        if (candidate - recent.end > config_.minFramesOff) {
          start = candidate;
        } else {
          // The speech continues the previous segment, which is taken back. (A scan of tentative
          // frames never reaches back to a final segment: none ends close enough.)
          auto& holder = lastFinalized ? finalized : (isFinalized ? pending : tentative);
          if (!holder.empty()) holder.pop_back();
          start = recent.start;
        }
      }
    }
    if (isFinalized) {
      activeSpeakers_[at(s)] = active;
      activeStarts_[at(s)] = start;
      recentSegments_[at(s)] = recent;
      tentative = pending;  // the waiting segments lead the tentative view
    }
    if (addTrailingTentative) {
      if (active && start < trailingEnd) tentative.emplace_back(s, start, trailingEnd, false, step);
      openSpeechShown_ = true;
    }
  }
}

void SortformerTimeline::addChunk(const SortformerChunkResult& chunk) {
  const auto confirmedValues = std::min<std::size_t>(chunk.speakerPredictions.size(),
                                                     at(std::max<std::int64_t>(chunk.frameCount, 0) * numSpeakers_));
  framePredictions_.insert(framePredictions_.end(), chunk.speakerPredictions.begin(),
                           chunk.speakerPredictions.begin() + static_cast<std::ptrdiff_t>(confirmedValues));
  tentativePredictions_ = chunk.tentativePredictions;
  openSpeechShown_ = false;
  updateSegments(chunk.speakerPredictions, chunk.frameCount, true, false);
  for (std::int64_t s = 0; s < numSpeakers_; ++s) tentativeSegments_[at(s)] = pendingSegments_[at(s)];
  numFrames_ += std::max<std::int64_t>(chunk.frameCount, 0);
  updateSegments(tentativePredictions_, chunk.tentativeFrameCount, false, true);
  trim();
}

void SortformerTimeline::finalize() {
  const std::int64_t tentativeFrames = numTentative();
  framePredictions_.insert(framePredictions_.end(), tentativePredictions_.begin(),
                           tentativePredictions_.begin() + tentativeFrames * numSpeakers_);
  numFrames_ += tentativeFrames;
  tentativePredictions_.clear();
  for (std::int64_t s = 0; s < numSpeakers_; ++s) {
    auto& list = segments_[at(s)];
    auto& tentative = tentativeSegments_[at(s)];
    // Speech still open after a last chunk without tentative frames is in no list yet: it ends
    // with the stream.
    const std::int64_t end = numFrames_ + config_.offsetPadFrames;
    if (!openSpeechShown_ && activeSpeakers_[at(s)] && activeStarts_[at(s)] < end)
      tentative.emplace_back(s, activeStarts_[at(s)], end, false, SortformerPostProcessingConfig::frameDurationSeconds);
    list.insert(list.end(), tentative.begin(), tentative.end());  // pending ones included, still not final
    tentative.clear();
    pendingSegments_[at(s)].clear();
    if (!list.empty() && list.back().length() < config_.minFramesOn) list.pop_back();
  }
  openSpeechShown_ = true;
  trim();
}

void SortformerTimeline::trim() {
  if (!config_.maxStoredFrames) return;
  const std::int64_t keep = std::max<std::int64_t>(*config_.maxStoredFrames, 0) * numSpeakers_;
  const std::int64_t excess = static_cast<std::int64_t>(framePredictions_.size()) - keep;
  if (excess < 1) return;
  framePredictions_.erase(framePredictions_.begin(), framePredictions_.begin() + excess);
  trimmedFrames_ += excess / numSpeakers_;
}

float SortformerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  if (speaker < 0 || speaker >= numSpeakers_ || frame < trimmedFrames_ || frame >= numFrames_) return 0;
  const std::size_t index = at((frame - trimmedFrames_) * numSpeakers_ + speaker);
  return index < framePredictions_.size() ? framePredictions_[index] : 0;
}

float SortformerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  if (speaker < 0 || speaker >= numSpeakers_ || frame < 0 || frame >= numTentative()) return 0;
  return tentativePredictions_[at(frame * numSpeakers_ + speaker)];
}

}  // namespace corvane
