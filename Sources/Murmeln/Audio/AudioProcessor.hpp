#pragma once
// The audio front end: 16 kHz mono samples from files, window padding and trimming, and the
// energy measures the voice-activity detection uses.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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

// A capture device with at least one input channel.
struct AudioDevice {
  uint32_t id = 0;
  std::string name;
  int channels = 0;
  bool operator==(const AudioDevice&) const = default;
};

using AudioBufferCallback = std::function<void(const std::vector<float>&)>;

class AudioProcessing {
 public:
  virtual ~AudioProcessing() = default;
  // The samples from `startAt`, cut or zero-padded to `toLength`, as Float32 [toLength]; none when
  // nothing is left to take.
  virtual std::optional<MultiArray> padOrTrim(std::span<const float> audio, int64_t startAt, int64_t toLength) = 0;

  // Live capture (16 kHz mono). The default implementation records nothing.
  virtual void startRecordingLive(std::optional<uint32_t> = std::nullopt, AudioBufferCallback = {}) {}
  virtual void pauseRecording() {}
  virtual void resumeRecordingLive(std::optional<uint32_t> = std::nullopt, AudioBufferCallback = {}) {}
  virtual void stopRecording() {}
  virtual void purgeAudioSamples(size_t) {}
  virtual std::vector<float> audioSamples() const { return {}; }
  virtual std::vector<float> relativeEnergy() const { return {}; }
};

class AudioProcessor : public AudioProcessing {
 public:
  AudioProcessor();
  ~AudioProcessor() override;
  std::optional<MultiArray> padOrTrim(std::span<const float> audio, int64_t startAt, int64_t toLength) override;

  // --- Live capture over the sound server ---
  // Input devices with at least one channel (monitors of outputs excluded); empty when the
  // server cannot be reached.
  static std::vector<AudioDevice> getAudioDevices();
  // Recording needs no grant on this platform: always true.
  static bool requestRecordPermission() { return true; }
  // Clears the buffers and records from the device (the default source when absent). Throws
  // platform::AudioError when the sound server or the device cannot be opened.
  void startRecordingLive(std::optional<uint32_t> inputDeviceID = std::nullopt, AudioBufferCallback callback = {}) override;
  void pauseRecording() override;
  void resumeRecordingLive(std::optional<uint32_t> inputDeviceID = std::nullopt, AudioBufferCallback callback = {}) override;
  void stopRecording() override;
  void purgeAudioSamples(size_t keepingLast) override;
  std::vector<float> audioSamples() const override;
  std::vector<float> relativeEnergy() const override;
  std::vector<AudioEnergy> audioEnergy() const;
  bool isRecording() const;
  // Appends one captured buffer with its energy record and hands it to the callback.
  void processBuffer(const std::vector<float>& samples);
  int relativeEnergyWindow = 20;
  int minBufferLength = 1600;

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

 private:
  struct Capture;
  void openStream(std::optional<uint32_t> inputDeviceID);
  std::shared_ptr<Capture> capture_;
};

}  // namespace murmeln
