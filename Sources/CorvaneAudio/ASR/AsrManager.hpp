#pragma once
// The Parakeet batch recognizer: holds the four models, one decoder state per audio source, the
// optional vocabulary boosting and the progress stream of long transcriptions, and transcribes
// 16 kHz mono samples or audio files. Inputs up to one 15 s window run as one window; longer
// ones, and every disk-backed file, run in overlapping chunks.
//
// Operations block their caller; use one manager from one thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/AsrModels.hpp"
#include "CorvaneAudio/ASR/AsrResultAssembly.hpp"
#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/ChunkProcessor.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "CorvaneAudio/ASR/MLArrayCache.hpp"
#include "CorvaneAudio/ASR/ProgressEmitter.hpp"
#include "CorvaneAudio/ASR/TDT/TdtDecoderV3.hpp"
#include "CorvaneAudio/ASR/TokenDeduplication.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "Platform/Media/PcmBuffer.hpp"

namespace corvane {

class AsrManager {
 public:
  struct StreamingChunkResult {
    std::vector<int64_t> tokens;
    std::vector<int64_t> timestamps;  // frames within the chunk's window
    std::vector<float> confidences;
    int64_t encoderSequenceLength = 0;
  };

  // `arrayCache` is the package's shared pool of window arrays (a private one when null).
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::shared_ptr<MLArrayCache> arrayCache = nullptr);
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  bool isAvailable() const;
  void initialize(AsrModels models);
  // The current session's stream; a consumer reads it before starting a long transcription.
  ProgressStream transcriptionProgressStream();

  // Resets the state and runs the prediction network once on a fixed input. Throws
  // ASRError::notInitialized (state untouched) without a decoder model.
  void initializeDecoderState(TdtDecoderState& decoderState);
  platform::nn::DictionaryFeatureProvider prepareDecoderInput(const platform::nn::MultiArray& hiddenState,
                                                              const platform::nn::MultiArray& cellState) const;
  void resetDecoderState();
  void resetDecoderState(AudioSource source);
  void resetState();
  void cleanup();

  // Every later transcription rescores its words towards the vocabulary. The rescorer loads the
  // CTC tokenizer from the folder the models came from; its error is thrown, and the rescorer
  // of an earlier configuration then stays.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
  void disableVocabularyBoosting();

  // Entry points. Fewer than 16000 samples fail with invalidAudioData. After every successful
  // call both decoder states are primed afresh.
  ASRResult transcribe(const std::vector<float>& samples, AudioSource source = AudioSource::microphone);
  ASRResult transcribe(const platform::media::PcmBuffer& buffer, AudioSource source = AudioSource::microphone);
  // Files estimated longer than config().streamingThreshold (with streaming enabled) take the
  // disk-backed road; others are converted in memory.
  ASRResult transcribe(const std::filesystem::path& audioFile, AudioSource source = AudioSource::microphone);
  // Converts the file into a temporary mono sample file, transcribes it chunk by chunk and removes
  // the temporary file whatever happens. `source` has no effect.
  ASRResult transcribeStreaming(const std::filesystem::path& audioFile, AudioSource source = AudioSource::microphone);
  ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState);
  // Chunk by chunk from a sample reader (the disk-backed road); the decoder states are only primed.
  // `startTime` (default: now) is where the result's processing time starts counting.
  ASRResult transcribeSampleSource(const ChunkSampleReader& reader, int64_t sampleCount,
                                   std::optional<std::chrono::steady_clock::time_point> startTime = std::nullopt);

  // One window: preprocessor, encoder, decoding. `window` is already padded.
  std::pair<TdtHypothesis, int64_t> executeMLInferenceWithTimings(const std::vector<float>& window,
                                                                  std::optional<int64_t> originalLength,
                                                                  std::optional<int64_t> actualAudioFrames,
                                                                  TdtDecoderState& decoderState,
                                                                  int64_t contextFrameAdjustment, bool isLastChunk,
                                                                  int64_t globalFrameOffset);
  ASRResult processTranscriptionResult(const TranscriptionInput& input) const;

  // One chunk of a stream, decoded with the source's state, which carries on to the next call.
  StreamingChunkResult transcribeStreamingChunk(std::vector<float> samples, AudioSource source,
                                                const std::vector<int64_t>& previousTokens, bool isLastChunk);
  DedupResult removeDuplicateTokenSequence(const std::vector<int64_t>& previous, const std::vector<int64_t>& current,
                                           int64_t maxOverlap) const;
  // Never fails: a failed spotting leaves the result as it was.
  ASRResult applyVocabularyRescoring(const ASRResult& result, const std::vector<float>& audioSamples);

  const ASRConfig& config() const { return config_; }
  TdtDecoderState& decoderState(AudioSource source) {
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
  }
  const std::optional<ContextBiasingConstants::VocabSizeConfig>& vocabSizeConfig() const { return vocabSizeConfig_; }

 private:
  class ChunkRunner;
  // Long audio: overlapping chunks, with progress reported to the current session.
  ASRResult transcribeChunked(const ChunkSampleReader& reader, int64_t sampleCount,
                              std::chrono::steady_clock::time_point startTime);
  ASRResult transcribeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                   std::chrono::steady_clock::time_point startTime);
  TdtHypothesis tdtDecodeWithTimings(const platform::nn::MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                     int64_t actualAudioFrames, TdtDecoderState& decoderState,
                                     int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset);
  platform::nn::DictionaryFeatureProvider preparePreprocessorInput(const std::vector<float>& samples,
                                                                   std::optional<int64_t> actualLength);
  platform::nn::DictionaryFeatureProvider prepareEncoderInput(const platform::nn::Model& encoder,
                                                              const platform::nn::DictionaryFeatureProvider& preprocessorOutput,
                                                              const platform::nn::DictionaryFeatureProvider& originalInput) const;
  void primeBothStates();

  AppLogger logger_{"ASR"};
  ASRConfig config_;
  AudioConverter audioConverter_;
  std::optional<platform::nn::Model> preprocessorModel_;
  std::optional<platform::nn::Model> encoderModel_;
  std::optional<platform::nn::Model> decoderModel_;
  std::optional<platform::nn::Model> jointModel_;
  std::optional<AsrModels> asrModels_;
  std::shared_ptr<ProgressEmitter> progressEmitter_;
  TokenVocabulary vocabulary_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;
  std::optional<CustomVocabularyContext> customVocabulary_;
  std::optional<CtcKeywordSpotter> ctcSpotter_;
  std::optional<VocabularyRescorer> vocabularyRescorer_;
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
  platform::nn::PredictionOptions predictionOptions_;
  std::shared_ptr<MLArrayCache> arrayCache_;
};

}  // namespace corvane
