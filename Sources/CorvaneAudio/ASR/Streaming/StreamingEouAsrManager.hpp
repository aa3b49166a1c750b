#pragma once
// Streaming recognition with end-of-utterance detection: overlapping windows of the audio go
// through the 128-band mel front end and a cache-aware streaming encoder (its caches carried from
// window to window), and an RNN-T decoder with an end-of-utterance token decodes each window's
// valid frames. Every window that yields tokens calls the partial callback with the whole text so
// far; once the model has reported the end of the utterance, without new tokens, for the debounce
// time, the end-of-utterance callback fires (once until reset). finish() decodes what is left.
//
// Operations run one at a time (a lock). The callbacks run on the calling thread inside process()
// and finish(), with the lock held: a callback must not call back into the manager.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "CorvaneAudio/ASR/Streaming/RnntDecoder.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "Platform/Media/PcmBuffer.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

enum class StreamingChunkSize { ms160, ms320, ms1600 };

struct StreamingChunkSizeInfo {
  int64_t chunkSamples;     // samples of one window given to the encoder
  int64_t shiftSamples;     // samples the window advances by
  int64_t melFrames;        // mel frames of a full window
  int64_t validOutputLen;   // encoder frames of each window that are decoded
  int64_t preCacheSize;     // time length of the encoder's pre-cache
  int64_t durationMs;       // chunkSamples / 16
  const char* modelSubdirectory;
};
const StreamingChunkSizeInfo& chunkSizeInfo(StreamingChunkSize size);

class StreamingEouAsrManager {
 public:
  using Callback = std::function<void(const std::string&)>;

  explicit StreamingEouAsrManager(platform::nn::ModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int64_t eouDebounceMs = 1280,
                                  bool debugFeatures = false);
  StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
  StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

  bool eouDetected() const;
  int64_t eouDebounceMs() const;
  void setEouDebounceMs(int64_t milliseconds);
  const platform::nn::ModelConfiguration& configuration() const { return configuration_; }
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool debugFeatures() const { return debugFeatures_; }

  void setEouCallback(Callback callback);
  void setPartialCallback(Callback callback);

  // "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and "vocab.json"
  // of `modelDir`; the first failure is thrown and what loaded before it stays.
  void loadModels(const std::filesystem::path& modelDir);
  // Converts the buffer to 16 kHz mono and queues it.
  void appendAudio(const platform::media::PcmBuffer& buffer);
  // Queues the buffer and decodes every full window; returns "" (texts go to the callbacks).
  std::string process(const platform::media::PcmBuffer& audioBuffer);
  // Decodes the rest of the queued audio, the last window padded with zeros, and returns the text
  // of every token since the last finish or reset.
  std::string finish();
  // Back to the state after loadModels; the models stay.
  void reset();
  // Queues `seconds` of zeros; a negative or NaN duration queues nothing, more than an hour throws
  // std::invalid_argument.
  void injectSilence(double seconds);
  // {"mel_features": [...], "count": n} of every window's mel matrix since the last reset.
  void saveDebugFeatures(const std::filesystem::path& file) const;

 private:
  void resetEncoderCaches();
  void processWindow(const std::vector<float>& window);
  std::string textOfTokens() const;
  void processFullWindows();

  AppLogger logger_{"StreamingEOU"};
  platform::nn::ModelConfiguration configuration_;
  StreamingChunkSize chunkSize_;
  bool debugFeatures_;
  AudioConverter audioConverter_;

  mutable std::mutex mutex_;  // everything below
  int64_t processedChunks_ = 0;
  std::optional<platform::nn::Model> streamingEncoder_;
  std::optional<platform::nn::Model> decoder_;
  std::optional<platform::nn::Model> joint_;
  std::optional<RnntDecoder> rnntDecoder_;
  std::optional<Tokenizer> tokenizer_;
  NeMoMelSpectrogram melProcessor_;
  std::vector<float> audioBuffer_;
  std::vector<int64_t> accumulatedTokenIds_;
  bool eouDetected_ = false;
  Callback eouCallback_;
  Callback partialCallback_;
  int64_t eouDebounceMs_ = 1280;
  std::optional<int64_t> eouFirstDetectedAt_;
  int64_t totalSamplesProcessed_ = 0;
  std::vector<float> debugFeatureBuffer_;
  std::optional<platform::nn::MultiArray> preCache_;
  std::optional<platform::nn::MultiArray> cacheLastChannel_;
  std::optional<platform::nn::MultiArray> cacheLastTime_;
  std::optional<platform::nn::MultiArray> cacheLastChannelLen_;
};

}  // namespace corvane
