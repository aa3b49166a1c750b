#pragma once
// Streaming recognition with end-of-utterance detection: the audio goes through the 128-band mel
// front end and a cache-aware streaming encoder (its caches carried from call to call), and an
// RNN-T decoder with an end-of-utterance token decodes the valid frames of each call. Every call
// that yields tokens calls the partial callback with the whole text so far; once the model has
// reported the end of the utterance, without new tokens, for the debounce time (audio time), the
// end-of-utterance callback fires (once until reset). finish() decodes what is left, once.
//
// How the encoder is fed comes from its declared inputs (streamingEncoderGeometry): the
// published streaming export takes, per call, the mel frames of the next 160 ms (16 frames, two
// encoder frames) with the frames just before them as its pre-cache, all from one front end run
// over the stream as a whole; a bundle of our own format takes the chunk size's overlapping
// windows, each window's mel computed on its own.
//
// Operations run one at a time (a lock; loadModels reads its files before it takes the lock, and
// other calls go on with the models before it meanwhile). The callbacks run on the calling thread
// inside process() and finish(), with the lock held: a callback must not call back into the manager.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "CorvaneAudio/ASR/Streaming/QueuedSamples.hpp"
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

// How one chunk size feeds an encoder.
struct StreamingEncoderGeometry {
  // Adjacent steps over one front end run on the running audio: each call takes the mel frames
  // of the next shiftSamples of audio, with the preCacheSize frames just before them as its
  // pre-cache (the log-mel of silence before the first audio). Otherwise the table's windows,
  // each window's mel computed alone and the pre-cache the encoder's own.
  bool continuous = false;
  int64_t windowSamples = 0;   // audio one call decodes
  int64_t shiftSamples = 0;    // audio the next call starts after
  int64_t melFrames = 0;       // frames given as "audio_signal"
  int64_t validOutputLen = 0;  // encoder frames decoded per call
  int64_t preCacheSize = 0;    // frames of "pre_cache"
  bool operator==(const StreamingEncoderGeometry&) const = default;
};
// The table's row, when the encoder accepts its windows ("audio_signal" of melFrames frames and a
// pre-cache of preCacheSize, or either left undeclared); else the continuous steps, when
// "audio_signal" is fixed at the frames of validOutputLen encoder frames (8 each: 16 for ms160)
// and "pre_cache" at one length. Throws ModelError(kGraphMismatch) naming both shapes otherwise.
StreamingEncoderGeometry streamingEncoderGeometry(const platform::nn::ModelDescription& encoder,
                                                  StreamingChunkSize chunkSize);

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
  // of `modelDir`, all loaded before any replaces what the manager has: the first failure is
  // thrown and leaves the manager as it was. An encoder that fits no geometry of the chunk size is
  // refused so.
  void loadModels(const std::filesystem::path& modelDir);
  // Converts the buffer to 16 kHz mono and queues it.
  void appendAudio(const platform::media::PcmBuffer& buffer);
  // Queues the buffer and decodes every full window or step; returns "" (texts go to the
  // callbacks). A step waits for the 2.5 ms of audio its last mel frame's window reaches past it.
  std::string process(const platform::media::PcmBuffer& audioBuffer);
  // Decodes the rest of the queued audio once and returns the text of every token since the last
  // finish or reset. Windows: the last ones padded with zeros. Steps: the stream's remaining mel
  // frames as the front end ends the whole audio, the last step filled with the log-mel of
  // silence; the audio after it starts as a stream does, after silence.
  std::string finish();
  // Back to the state after loadModels; the models stay.
  void reset();
  // Queues `seconds` of zeros (held as a count, however long); a negative or NaN duration queues
  // nothing, one of more than 2^62 samples (infinity included) throws std::invalid_argument.
  void injectSilence(double seconds);
  // {"mel_features": [...], "count": n}: the "audio_signal" of every call since the last reset.
  void saveDebugFeatures(const std::filesystem::path& file) const;

 private:
  void resetEncoderCaches();
  void resetFrontEnd();
  // The window's mel, computed alone (the table's windows).
  void processWindow(const std::vector<float>& window);
  // The mel frames of the first `samples` queued, as the front end gives them over the stream.
  NeMoMelSpectrogram::FlatResult streamMel(int64_t samples);
  // Band-major frames [first, first + melFrames) of `mel`, the log-mel of silence past its end.
  std::vector<float> stepFrames(const NeMoMelSpectrogram::FlatResult& mel, int64_t first) const;
  // Runs the encoder on one call's band-major mel frames and decodes them.
  void decodeStep(const std::vector<float>& mel, int64_t frames, int64_t validFrames);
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
  StreamingEncoderGeometry geometry_;  // the table's windows until an encoder is loaded
  QueuedSamples audioBuffer_;
  // Continuous steps: the samples just before audioBuffer_'s head (zeros at the stream's start),
  // which the front end's windows and pre-emphasis reach back into.
  std::vector<float> precedingSamples_;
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
