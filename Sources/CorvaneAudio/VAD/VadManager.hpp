#pragma once
// The Silero voice activity detector: speech probabilities of 16 kHz mono audio in chunks of 4096
// samples (256 ms). The model also sees the last 64 samples of the previous chunk and carries a
// recurrent state of two 128-value vectors from chunk to chunk; callers of processChunk carry that
// state themselves, every processAudioSamples starts afresh.
//
// Streaming (processStreamingChunk) turns chunk probabilities into speech start and end events
// with hysteresis; segmentation (segmentSpeech) turns a whole recording into padded speech
// segments, splitting speech longer than a maximum at its best silence.
//
// Operations run one at a time (a lock); one detector may be shared by several threads.

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/Shared/ANEMemoryOptimizer.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/VAD/VadTypes.hpp"
#include "Platform/Media/PcmBuffer.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class VadManager {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int chunkSize = 4096;
  struct SkipModelLoading {};

  // Loads "silero-vad-unified-256ms-v6.0.0.mlmodelc" from <modelDirectory>/Models/silero-vad-coreml
  // (default <data home>/CorvaneAudio), downloading the repository when it is missing. Throws
  // VadError::modelLoadingFailed or the model hub's and runtime's errors.
  explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                      const std::optional<std::filesystem::path>& modelDirectory = std::nullopt,
                      const DownloadUtils::Options& options = {});
  // Around a model the caller has loaded; never touches the model hub.
  VadManager(VadConfig config, platform::nn::Model vadModel);
  // Without a model: not available, and processing fails with notInitialized.
  explicit VadManager(SkipModelLoading, VadConfig config = VadConfig::defaultConfig());
  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  bool isAvailable() const { return vadModel_.has_value(); }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  // One result per 4096-sample chunk (the last may be shorter), from VadState::initial().
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const platform::media::PcmBuffer& buffer);
  std::vector<VadResult> process(const std::vector<float>& samples);
  std::vector<VadResult> processAudioSamples(const std::vector<float>& samples);
  // One chunk: longer ones are cut to 4096 samples, shorter ones extended with their last sample
  // (zeros when empty). No state: zeros. Throws VadError.
  VadResult processChunk(const std::vector<float>& chunk, const std::optional<VadState>& inputState = std::nullopt);

  // Streaming: speech boundaries chunk by chunk, the state carried by the caller. A chunk longer
  // than 4096 samples is processed in 4096-sample pieces, each deciding in turn.
  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  VadStreamResult processStreamingChunk(const std::vector<float>& chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                        bool returnSeconds = false, int timeResolution = 4);

  // Segmentation of a whole recording, or of results whose i-th belongs to the chunk starting at
  // sample i x 4096.
  std::vector<VadSegment> segmentSpeech(const std::vector<float>& samples,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
  // The samples of each segment.
  std::vector<std::vector<float>> segmentSpeechAudio(
      const std::vector<float>& samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

 private:
  struct StepOutput {
    float probability;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };
  VadResult processChunkLocked(const std::vector<float>& chunk, const std::optional<VadState>& inputState);
  std::vector<VadResult> processAudioSamplesLocked(const std::vector<float>& samples);
  StepOutput runModelStep(const float* chunk, const VadState& state);
  float speechThreshold(const VadSegmentationConfig& config) const;

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::optional<platform::nn::Model> vadModel_;
  std::mutex mutex_;
};

// The speech ranges [start, end) in samples of `probabilities` (one per 4096-sample chunk of audio
// `totalSamples` long), padded and clipped; exposed for tests.
std::vector<std::pair<int64_t, int64_t>> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                  int64_t totalSamples, float speechThreshold,
                                                                  const VadSegmentationConfig& config);

}  // namespace corvane
