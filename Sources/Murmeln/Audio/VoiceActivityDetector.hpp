#pragma once
// Voice-activity detectors (frame geometry and ranges in the base, frame decisions in
// subclasses) and the chunker that cuts long audio at silences.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "Murmeln/Core/Results.hpp"

namespace murmeln {

class VoiceActivityDetector {
 public:
  VoiceActivityDetector(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples = 0)
      : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples), frameOverlapSamples_(frameOverlapSamples) {}
  virtual ~VoiceActivityDetector() = default;

  int64_t sampleRate() const { return sampleRate_; }
  int64_t frameLengthSamples() const { return frameLengthSamples_; }
  int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

  virtual std::vector<bool> voiceActivity(std::span<const float> samples) const = 0;
  // voiceActivity on a thread of its own; its errors arrive through the future. The detector and
  // the samples must stay alive until the future is ready.
  virtual std::future<std::vector<bool>> voiceActivityAsync(std::span<const float> samples) const;
  virtual std::vector<std::pair<int64_t, int64_t>> calculateActiveChunks(std::span<const float> samples) const;
  virtual int64_t voiceActivityIndexToAudioSampleIndex(int64_t index) const { return index * frameLengthSamples_; }
  virtual float voiceActivityIndexToSeconds(int64_t index) const {
    return static_cast<float>(index * frameLengthSamples_) / static_cast<float>(sampleRate_);
  }
  virtual std::optional<std::pair<int64_t, int64_t>> findLongestSilence(const std::vector<bool>& flags) const;
  // The voiced ranges in other forms: start and end seconds one after another (the form of
  // DecodingOptions::clipTimestamps), sample pairs, and second pairs.
  virtual std::vector<float> voiceActivityClipTimestamps(std::span<const float> samples) const;
  virtual std::vector<std::pair<int64_t, int64_t>> calculateNonSilentSeekClips(std::span<const float> samples) const;
  virtual std::vector<std::pair<float, float>> calculateSeekTimestamps(std::span<const float> samples) const;

 private:
  int64_t sampleRate_, frameLengthSamples_, frameOverlapSamples_;
};

class EnergyVAD final : public VoiceActivityDetector {
 public:
  // Lengths in seconds (Float32, truncated to samples).
  EnergyVAD(int64_t sampleRate = 16000, float frameLength = 0.1f, float frameOverlap = 0.0f, float energyThreshold = 0.02f);
  static EnergyVAD withSamples(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples,
                               float energyThreshold);
  std::vector<bool> voiceActivity(std::span<const float> samples) const override;
  float energyThreshold() const { return energyThreshold_; }

 private:
  EnergyVAD(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples, float threshold, bool)
      : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold_(threshold) {}
  float energyThreshold_;
};

// One outcome per chunk: its results, or the error that ended its transcription.
using ChunkOutcome = std::variant<std::vector<TranscriptionResultPtr>, std::exception_ptr>;

// Cuts long audio into chunks that are transcribed apart, and puts their results back on the
// whole audio's clock.
class AudioChunking {
 public:
  virtual ~AudioChunking() = default;
  virtual std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, int64_t maxChunkLength,
                                           const std::optional<DecodingOptions>& decodeOptions) const = 0;
  // Moves every chunk's results onto the whole recording's clock (in place) and returns them in
  // chunk order. A failed chunk fails the call: its error is rethrown, never dropped.
  static std::vector<TranscriptionResultPtr> updateSeekOffsetsForResults(const std::vector<ChunkOutcome>& chunkedResults,
                                                                         const std::vector<AudioChunk>& audioChunks);
};

class VADAudioChunker : public AudioChunking {
 public:
  explicit VADAudioChunker(int64_t windowPadding = 16000, std::shared_ptr<const VoiceActivityDetector> vad = nullptr);
  // Chunks no longer than maxChunkLength, cut in the middle of the longest silence of each
  // candidate's second half. Clips are clamped to the samples. Throws
  // WhisperError(audioProcessingFailed) "startIndex is outside the buffer size".
  std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, int64_t maxChunkLength,
                                   const std::optional<DecodingOptions>& decodeOptions) const override;

 private:
  int64_t windowPadding_;
  std::shared_ptr<const VoiceActivityDetector> vad_;
};

}  // namespace murmeln
