#pragma once
// Value types of streaming Sortformer diarization (the configuration itself is SortformerConfig).
//
// Two frame rates: a feature frame is one log-mel frame (melStride samples, 10 ms); an encoder
// frame is one row of speaker predictions (subsamplingFactor feature frames, 80 ms). Counts in the
// post-processing configuration, chunk results and segments are encoder frames; the feature
// loader counts feature frames. Prediction arrays are frame-major: speaker s of frame f is element
// f x numSpeakers + s.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/Shared/SortformerConfig.hpp"

namespace corvane {

enum class SortformerErrc {
  modelLoadFailed,
  preprocessorFailed,
  inferenceFailed,
  invalidState,
  configurationError,
  insufficientChunkLength,
  insufficientPredsLength,
  notInitialized,
  invalidAudioData,
};

// what() is the description: the case's prefix followed by the carried text, where it has one.
class SortformerError : public std::exception {
 public:
  SortformerError(SortformerErrc code, std::string text = {});
  SortformerErrc code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  SortformerErrc code_;
  std::string text_;
  std::string description_;
};

// Seconds to frames: round(seconds / frameDuration), halves away from zero, clamped to the
// 64-bit range (NaN gives 0).
std::int64_t sortformerFramesFromSeconds(float seconds, float frameDuration);

struct SortformerPostProcessingConfig {
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr float frameDurationSeconds = 0.08f;

  float onsetThreshold = 0.5f;   // an inactive speaker starts where the probability is above it
  float offsetThreshold = 0.5f;  // an active speaker stays active while at least this
  std::int64_t onsetPadFrames = 0;
  std::int64_t offsetPadFrames = 0;
  std::int64_t minFramesOn = 0;   // closing segments must be longer than this
  std::int64_t minFramesOff = 0;  // gaps up to this long are joined
  std::optional<std::int64_t> maxStoredFrames;  // keep only this many newest frames of probabilities

  static SortformerPostProcessingConfig default_() { return {}; }
  // The four durations in seconds, each divided by the constant 0.08.
  static SortformerPostProcessingConfig fromSeconds(float onsetThreshold, float offsetThreshold,
                                                    float onsetPadSeconds, float offsetPadSeconds, float minDurationOn,
                                                    float minDurationOff,
                                                    std::optional<std::int64_t> maxStoredFrames = std::nullopt);

  float onsetPadSeconds() const { return static_cast<float>(onsetPadFrames) * frameDurationSeconds; }
  float offsetPadSeconds() const { return static_cast<float>(offsetPadFrames) * frameDurationSeconds; }
  float minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
  float minDurationOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds; }
  void setOnsetPadSeconds(float s) { onsetPadFrames = sortformerFramesFromSeconds(s, frameDurationSeconds); }
  void setOffsetPadSeconds(float s) { offsetPadFrames = sortformerFramesFromSeconds(s, frameDurationSeconds); }
  void setMinDurationOn(float s) { minFramesOn = sortformerFramesFromSeconds(s, frameDurationSeconds); }
  void setMinDurationOff(float s) { minFramesOff = sortformerFramesFromSeconds(s, frameDurationSeconds); }

  bool operator==(const SortformerPostProcessingConfig&) const = default;
};

// The speaker cache and FIFO carried from window to window (preEncoderDims values per frame).
struct SortformerStreamingState {
  std::vector<float> spkcache;
  std::int64_t spkcacheLength = 0;
  std::optional<std::vector<float>> spkcachePreds;  // numSpeakers per cache frame; none until it first overflows
  std::vector<float> fifo;
  std::int64_t fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;  // running mean of the silent frames that left the FIFO
  std::int64_t silenceFrameCount = 0;

  SortformerStreamingState() = default;
  // Empty, with room reserved for a full cache and FIFO; the silence mean is zeros.
  explicit SortformerStreamingState(const SortformerConfig& config);
  // Releases everything (the silence mean becomes empty); make a new state before the next update.
  void cleanup();
};

// Cuts the features of a whole recording into model windows, counted in feature frames.
// Every feature frame is covered: the windows near the end take what right context is left,
// and the last core may be shorter than a full one.
class SortformerFeatureLoader {
 public:
  struct Window {
    std::vector<float> chunkFeatures;  // frame-major, melFeatures values per frame
    std::int64_t chunkLength = 0;      // valid frames
    std::int64_t leftOffset = 0;       // left-context frames before the core
    std::int64_t rightOffset = 0;      // right-context frames after the core
  };

  // Runs a fresh log-mel front end over all of `audio` (16 kHz) from a previous sample of 0.
  SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& audio);

  std::optional<Window> next();

  std::int64_t numChunks = 0;  // windows the recording yields
  std::int64_t lc = 0;
  std::int64_t rc = 0;
  std::int64_t chunkLen = 0;
  std::int64_t melFeatures = 0;
  std::vector<float> featSeq;
  std::int64_t featLength = 0;
  std::int64_t featSeqLength = 0;
  std::int64_t startFeat = 0;
  std::int64_t endFeat = 0;
};

struct SortformerChunkResult {
  std::vector<float> speakerPredictions;  // confirmed frames
  std::int64_t frameCount = 0;
  std::int64_t startFrame = 0;              // encoder frame of the first confirmed frame
  std::vector<float> tentativePredictions;  // the right context, replaced by later chunks
  std::int64_t tentativeFrameCount = 0;

  std::int64_t tentativeStartFrame() const { return startFrame + frameCount; }
  // 0 outside the confirmed (tentative) frames or the speakers.
  float getSpeakerPrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
  float getTentativePrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers = 0;
  std::int64_t confirmedFrameCount() const {
    return numSpeakers > 0 ? static_cast<std::int64_t>(confirmed.size()) / numSpeakers : 0;
  }
  std::int64_t tentativeFrameCount() const {
    return numSpeakers > 0 ? static_cast<std::int64_t>(tentative.size()) / numSpeakers : 0;
  }
};

// One speaker segment over encoder frames [startFrame, endFrame). Identified by a random UUID.
class SortformerSegment {
 public:
  SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds = 0.08f);
  static SortformerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds = 0.08f);

  const std::string& id() const { return id_; }
  std::int64_t speakerIndex;
  std::int64_t startFrame;
  std::int64_t endFrame;
  bool isFinalized;
  float frameDurationSeconds() const { return frameDurationSeconds_; }

  std::int64_t length() const { return endFrame - startFrame; }
  float startTime() const { return static_cast<float>(startFrame) * frameDurationSeconds_; }
  float endTime() const { return static_cast<float>(endFrame) * frameDurationSeconds_; }
  float duration() const { return static_cast<float>(endFrame - startFrame) * frameDurationSeconds_; }
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }  // counted from 0

  // Touching segments overlap.
  bool overlaps(const SortformerSegment& other) const {
    return other.endFrame >= startFrame && endFrame >= other.startFrame;
  }
  void absorb(const SortformerSegment& other);
  void extendEnd(std::int64_t toFrame);
  void extendStart(std::int64_t toFrame);

  bool operator==(const SortformerSegment& other) const { return id_ == other.id_; }

 private:
  std::string id_;
  float frameDurationSeconds_;
};

}  // namespace corvane
