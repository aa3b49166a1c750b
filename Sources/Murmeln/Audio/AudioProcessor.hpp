#pragma once
// The audio front end: 16 kHz mono samples from files, window padding and trimming, and the
// energy measures the voice-activity detection uses.

#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Murmeln/Core/Results.hpp"

namespace murmeln {

// How the channels of a file become one: all summed (the default, peak-preserving average) or
// one channel (an index past the last channel reads channel 0).
struct AudioInputConfig {
  enum class Mode { sumChannels, specificChannel };
  Mode mode = Mode::sumChannels;
  std::optional<std::vector<int>> channels;  // sumChannels: the channels to sum (all when absent)
  int channel = 0;                           // specificChannel
};

struct AudioEnergy {
  float rel = 0, avg = 0, max = 0, min = 0;
};

class AudioProcessing {
 public:
  virtual ~AudioProcessing() = default;
  // The samples from `startAt`, cut or zero-padded to `toLength`, as Float32 [toLength]; none when
  // nothing is left to take.
  virtual std::optional<MultiArray> padOrTrim(std::span<const float> audio, int64_t startAt, int64_t toLength) = 0;
  virtual void stopRecording() {}
};

class AudioProcessor : public AudioProcessing {
 public:
  std::optional<MultiArray> padOrTrim(std::span<const float> audio, int64_t startAt, int64_t toLength) override;

  static std::optional<MultiArray> padOrTrimAudio(std::span<const float> audio, int64_t startAt = 0,
                                                  int64_t length = 480000);
  // 16 kHz mono samples of a file (throws WhisperError(loadAudioFailed)).
  static std::vector<float> loadAudioAsFloatArray(const std::filesystem::path& path,
                                                  const AudioInputConfig& config = {},
                                                  std::optional<double> startTime = std::nullopt,
                                                  std::optional<double> endTime = std::nullopt);

  static float calculateAverageEnergy(std::span<const float> samples);
  static AudioEnergy calculateEnergy(std::span<const float> samples);  // rel left 0
  static float calculateRelativeEnergy(std::span<const float> samples, std::optional<float> reference = std::nullopt);
  static bool isVoiceDetected(std::span<const float> relativeEnergy, float nextBufferInSeconds, float silenceThreshold);
  static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples, int64_t chunkCount,
                                                          int64_t frameLengthSamples, int64_t frameOverlapSamples,
                                                          float energyThreshold);
  static std::vector<std::pair<int64_t, int64_t>> calculateNonSilentChunks(std::span<const float> samples);
};

}  // namespace murmeln
