#include "CorvaneAudio/Diarizer/Sortformer/SortformerTypes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "CorvaneAudio/Shared/RandomUUID.hpp"

namespace corvane {
namespace {

std::string describe(SortformerErrc code, const std::string& text) {
  switch (code) {
    case SortformerErrc::modelLoadFailed: return "Failed to load Sortformer model: " + text;
    case SortformerErrc::preprocessorFailed: return "Preprocessor failed: " + text;
    case SortformerErrc::inferenceFailed: return "Inference failed: " + text;
    case SortformerErrc::invalidState: return "Invalid state: " + text;
    case SortformerErrc::configurationError: return "Configuration error: " + text;
    case SortformerErrc::insufficientChunkLength: return "Insufficient chunk length: " + text;
    case SortformerErrc::insufficientPredsLength: return "Insufficient preds length: " + text;
    case SortformerErrc::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case SortformerErrc::invalidAudioData: return "Invalid audio data provided.";
  }
  return "Sortformer error";
}

float predictionAt(const std::vector<float>& predictions, std::int64_t count, std::int64_t speaker, std::int64_t frame,
                   std::int64_t numSpeakers) {
  if (frame < 0 || speaker < 0 || frame >= count || speaker >= numSpeakers) return 0;
  const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
  return index < predictions.size() ? predictions[index] : 0;
}

}  // namespace

SortformerError::SortformerError(SortformerErrc code, std::string text)
    : code_(code), text_(std::move(text)), description_(describe(code_, text_)) {}

std::int64_t sortformerFramesFromSeconds(float seconds, float frameDuration) {
  const double frames = std::round(static_cast<double>(seconds / frameDuration));
  if (std::isnan(frames)) return 0;
  if (frames >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (frames < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(frames);
}

SortformerPostProcessingConfig SortformerPostProcessingConfig::fromSeconds(
    float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn,
    float minDurationOff, std::optional<std::int64_t> maxStoredFrames) {
  constexpr float step = 0.08f;
  SortformerPostProcessingConfig c;
  c.onsetThreshold = onsetThreshold;
  c.offsetThreshold = offsetThreshold;
  c.onsetPadFrames = sortformerFramesFromSeconds(onsetPadSeconds, step);
  c.offsetPadFrames = sortformerFramesFromSeconds(offsetPadSeconds, step);
  c.minFramesOn = sortformerFramesFromSeconds(minDurationOn, step);
  c.minFramesOff = sortformerFramesFromSeconds(minDurationOff, step);
  c.maxStoredFrames = maxStoredFrames;
  return c;
}

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
  const auto dims = static_cast<std::size_t>(SortformerConfig::preEncoderDims);
  spkcache.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, config.spkcacheLen + config.spkcacheUpdatePeriod)) *
                   dims);
  fifo.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, config.fifoLen + config.chunkLen)) * dims);
}

void SortformerStreamingState::cleanup() {
  spkcache = {};
  spkcacheLength = 0;
  spkcachePreds.reset();
  fifo = {};
  fifoLength = 0;
  fifoPreds.reset();
  meanSilenceEmbedding = {};
  silenceFrameCount = 0;
}

// Feature loader

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& audio)
    : lc(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc(config.chunkRightContext * SortformerConfig::subsamplingFactor),
      chunkLen(config.chunkLen * SortformerConfig::subsamplingFactor),
      melFeatures(SortformerConfig::melFeatures) {
  NeMoMelSpectrogram mel;
  auto features = mel.computeFlatTransposed(audio, 0.0f);
  featSeq = std::move(features.mel);
  featLength = features.melLength;
  featSeqLength = features.numFrames;
  numChunks = chunkLen > 0 ? (featLength + chunkLen - 1) / chunkLen : 0;
}

std::optional<SortformerFeatureLoader::Window> SortformerFeatureLoader::next() {
  endFeat = std::min(featLength, startFeat + chunkLen);
  if (startFeat >= endFeat) return std::nullopt;
  // The last windows take what right context the recording still has, so that its final frames
  // are diarized too.
  const std::int64_t rightOffset = std::min(rc, featLength - endFeat);
  const std::int64_t leftOffset = std::min(startFeat, lc);
  const std::int64_t chunkStart = startFeat - leftOffset;
  const std::int64_t windowEnd = endFeat + rightOffset;
  Window w;
  w.chunkFeatures.assign(featSeq.begin() + chunkStart * melFeatures, featSeq.begin() + windowEnd * melFeatures);
  w.chunkLength = std::max<std::int64_t>(0, std::min(windowEnd, featSeqLength) - chunkStart);
  w.leftOffset = leftOffset;
  w.rightOffset = rightOffset;
  startFeat = endFeat;
  return w;
}

// Results

float SortformerChunkResult::getSpeakerPrediction(std::int64_t speaker, std::int64_t frame,
                                                  std::int64_t numSpeakers) const {
  return predictionAt(speakerPredictions, frameCount, speaker, frame, numSpeakers);
}

float SortformerChunkResult::getTentativePrediction(std::int64_t speaker, std::int64_t frame,
                                                    std::int64_t numSpeakers) const {
  return predictionAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

// Segments

SortformerSegment::SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                     bool finalized, float frameDurationSeconds)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      id_(makeRandomUUIDString()),
      frameDurationSeconds_(frameDurationSeconds) {}

SortformerSegment SortformerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                               bool finalized, float frameDurationSeconds) {
  return SortformerSegment(speakerIndex, sortformerFramesFromSeconds(startTime, frameDurationSeconds),
                           sortformerFramesFromSeconds(endTime, frameDurationSeconds), finalized,
                           frameDurationSeconds);
}

void SortformerSegment::absorb(const SortformerSegment& other) {
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

void SortformerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void SortformerSegment::extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

}  // namespace corvane
