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

#include <future>
#include <variant>

#include <nlohmann/json.hpp>

#include "Murmeln/Audio/AudioFile.hpp"
#include "Murmeln/Audio/AudioSampleStream.hpp"
#include "Murmeln/Core/Results.hpp"
#include "Platform/Media/PcmBuffer.hpp"
#include "Platform/Media/Resampler.hpp"

namespace murmeln {

// How the channels of a file become one.
struct AudioInputConfig {
  // specificChannel: that channel alone (an index past the last channel reads channel 0).
  // sumChannels: the listed channels mixed, keeping the loudest one's peak; all channels when the
  // list is absent or empty. Compared by case and payload.
  struct ChannelMode {
    enum class Kind { specificChannel, sumChannels };
    Kind kind = Kind::sumChannels;
    int channel = 0;
    std::optional<std::vector<int>> channels;

    static ChannelMode specificChannel(int index) { return {Kind::specificChannel, index, std::nullopt}; }
    static ChannelMode sumChannels(std::optional<std::vector<int>> indices = std::nullopt) {
      return {Kind::sumChannels, 0, std::move(indices)};
    }
    bool operator==(const ChannelMode& other) const {
      if (kind != other.kind) return false;
      return kind == Kind::specificChannel ? channel == other.channel : channels == other.channels;
    }
  };
  ChannelMode channelMode;
  bool operator==(const AudioInputConfig&) const = default;
};
using ChannelMode = AudioInputConfig::ChannelMode;

// {"specificChannel": {"_0": 1}}, {"sumChannels": {"_0": [0, 2]}}, {"sumChannels": {}}. Reading
// needs exactly one of the two keys (others are ignored) and throws std::invalid_argument
// "Invalid number of keys found, expected one." otherwise.
void to_json(nlohmann::json& json, const ChannelMode& mode);
void from_json(const nlohmann::json& json, ChannelMode& mode);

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
  // The recording as a stream of buffers. Ending the stream (or dropping it) stops the recording
  // and clears the callback; a start that fails gives a stream that ends with the error.
  virtual LiveAudioStream startStreamingRecordingLive(std::optional<uint32_t> inputDeviceID = std::nullopt);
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
  LiveAudioStream startStreamingRecordingLive(std::optional<uint32_t> inputDeviceID = std::nullopt) override;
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

  // --- Files (16 kHz mono, 32-bit float) ---
  // Frames per read of a file that needs converting: 30 s at 44.1 kHz.
  static constexpr uint32_t defaultMaxReadFrameSize = 1323000;
  // Stretches loadAudioAsFloatArray loads one after another.
  static constexpr double stretchSeconds = 600.0;

  // The file from `startTime` (default 0) to `endTime` (default: its end; clamped to it) as one
  // buffer. Files at 16 kHz mono are read as they are; others are mixed and resampled
  // `maxReadFrameSize` frames at a time. Throws WhisperError(loadAudioFailed) for a missing or
  // unreadable file, an end before the start or a read size of 0; the file layer's
  // platform::media::AudioFileError when it cannot be opened. A start at or past the end gives an
  // empty buffer.
  static platform::media::PcmBuffer loadAudio(const std::filesystem::path& path, const ChannelMode& mode = {},
                                              std::optional<double> startTime = std::nullopt,
                                              std::optional<double> endTime = std::nullopt,
                                              std::optional<uint32_t> maxReadFrameSize = std::nullopt);
  // The same from an open file, from the position the start time gives.
  static platform::media::PcmBuffer loadAudio(AudioFile& file, const ChannelMode& mode = {},
                                              std::optional<double> startTime = std::nullopt,
                                              std::optional<double> endTime = std::nullopt,
                                              std::optional<uint32_t> maxReadFrameSize = std::nullopt);
  // The samples of a file, loaded in 600 s stretches so that no more than one stretch is held
  // at the source rate; stops at the end time. Errors as loadAudio.
  static std::vector<float> loadAudioAsFloatArray(const std::filesystem::path& path, const ChannelMode& mode = {},
                                                  std::optional<double> startTime = std::nullopt,
                                                  std::optional<double> endTime = std::nullopt);
  // Every path loaded at once, one thread each; one outcome per path, in path order.
  using LoadOutcome = std::variant<std::vector<float>, std::exception_ptr>;
  static std::vector<LoadOutcome> loadAudio(const std::vector<std::filesystem::path>& paths, const ChannelMode& mode = {});
  // loadAudio(path) with every default, on a thread of its own.
  static std::future<platform::media::PcmBuffer> loadAudioAsync(const std::filesystem::path& path);

  // From the file's current position, `frameCount` frames (default: to its end) mixed by `mode`
  // and converted to one channel at `sampleRate`, read `maxReadFrameSize` frames at a time, each
  // read with a converter of its own. None, with an error line, when a step fails (also for a
  // channel count other than 1: the loaders only ever ask for mono).
  static std::optional<platform::media::PcmBuffer> resampleAudio(AudioFile& file, double sampleRate, uint32_t channelCount,
                                                                 const ChannelMode& mode,
                                                                 std::optional<int64_t> frameCount,
                                                                 uint32_t maxReadFrameSize);
  static std::optional<platform::media::PcmBuffer> resampleAudio(const platform::media::PcmBuffer& buffer,
                                                                 double sampleRate, uint32_t channelCount);
  // One conversion of the whole buffer. Throws WhisperError(audioProcessingFailed).
  static platform::media::PcmBuffer resampleBuffer(const platform::media::PcmBuffer& buffer,
                                                   platform::media::Resampler& converter);
  // The buffer's channels as one (a one-channel buffer is returned as it is); none for a buffer
  // without 32-bit float samples.
  static std::optional<platform::media::PcmBuffer> convertToMono(const platform::media::PcmBuffer& buffer,
                                                                 const ChannelMode& mode);
  // Channel 0 copied out `chunkSize` frames at a time (the whole channel when chunkSize < 1);
  // every copied stretch of the buffer is zeroed behind the copy.
  static std::vector<float> convertBufferToArray(platform::media::PcmBuffer& buffer, int chunkSize = 1024);

  // The bytes of the samples as a 32-bit premultiplied-alpha-first little-endian RGB image (each
  // sample one pixel, rows of 4 x width bytes). None when there are fewer samples than pixels or
  // a side is not positive.
  struct WaveformImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
  };
  static std::optional<WaveformImage> createWaveformImage(std::span<const float> audio, double width, double height);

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
  static void stopCapture(Capture& capture);
  void openStream(std::optional<uint32_t> inputDeviceID);
  std::shared_ptr<Capture> capture_;
};

}  // namespace murmeln
