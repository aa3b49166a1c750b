#pragma once
// Sliding-window streaming recognition over the Parakeet recognizer.
//
// Audio buffers pushed with streamAudio queue without limit; one recognition thread converts them
// to 16 kHz mono and cuts overlapping windows: each covers up to leftContextSeconds before its
// centre, the centre (chunkSeconds, also the hop) and, while audio arrives, rightContextSeconds
// after it. Every window is recognised on its own: the decoder starts afresh, the left context
// primes it, and only the tokens that fall in the window's centre join the stream, so no stretch
// of audio reaches the transcript twice or not at all. After finish() the rest of the audio goes
// through tail windows without right context.
//
// A window whose confidence reaches confirmationThreshold, once minContextForConfirmation seconds
// have arrived, is confirmed: it promotes the previous volatile text to the confirmed transcript
// and becomes the volatile text itself. The final text holds every window's text in order.
//
// Threads: public operations may be called from any thread; they and the recognition thread take
// turns (one lock), so a getter waits while a window is being recognised.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/ASR/AsrModels.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/VocabularyBoosting.hpp"
#include "CorvaneAudio/ASR/Streaming/StreamingAsrTypes.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "Platform/Dispatch/AsyncChannel.hpp"
#include "Platform/Media/PcmBuffer.hpp"

namespace corvane {

// What streaming needs of the Parakeet recognizer.
class StreamingChunkRecognizer {
 public:
  virtual ~StreamingChunkRecognizer() = default;
  // Resets the source's decoder state (throws ASRError::notInitialized without a model).
  virtual void initializeDecoderState(AudioSource source) = 0;
  // Token ids, frames within the window, confidences; the source's decoder state carries over.
  virtual AsrManager::StreamingChunkResult transcribeStreamingChunk(std::vector<float> samples, AudioSource source,
                                                                    const std::vector<int64_t>& previousTokens,
                                                                    bool isLastChunk) = 0;
  virtual ASRResult processTranscriptionResult(const TranscriptionInput& input) const = 0;
};

// The recognizer configuration of streaming: blank 8192, 150 tokens a call, streaming on.
ASRConfig streamingRecognizerConfig();
// An AsrManager with streamingRecognizerConfig(), initialised with `models`.
std::unique_ptr<StreamingChunkRecognizer> makeParakeetStreamingRecognizer(const AsrModels& models);

// One reader of the manager's updates. Ends when the manager is cancelled or a newer stream
// replaces it; destroying it stops the manager publishing to it.
class StreamingUpdateStream {
 public:
  using Channel = platform::AsyncChannel<StreamingTranscriptionUpdate>;
  struct Hub {
    std::mutex mutex;
    std::shared_ptr<Channel> current;
  };

  StreamingUpdateStream(std::weak_ptr<Hub> hub, std::shared_ptr<Channel> channel)
      : hub_(std::move(hub)), channel_(std::move(channel)) {}
  StreamingUpdateStream(StreamingUpdateStream&&) noexcept = default;
  StreamingUpdateStream& operator=(StreamingUpdateStream&&) = delete;
  ~StreamingUpdateStream();

  // Blocks for the next update; none once the stream has ended.
  std::optional<StreamingTranscriptionUpdate> next() { return channel_->next(); }
  std::optional<StreamingTranscriptionUpdate> next(std::stop_token stop) { return channel_->next(stop); }
  std::optional<StreamingTranscriptionUpdate> tryNext() { return channel_->tryNext(); }
  bool isFinished() const { return channel_->isFinished(); }

 private:
  std::weak_ptr<Hub> hub_;
  std::shared_ptr<Channel> channel_;
};

class StreamingAsrManager {
 public:
  struct Backend {
    // A recognizer over a freshly downloaded and loaded version-3 bundle: start(source) and the
    // rebuild of error recovery. Default: AsrModels::download, AsrModels::load.
    std::function<std::unique_ptr<StreamingChunkRecognizer>()> loadRecognizer;
    // A recognizer over a bundle the caller loaded. Default: makeParakeetStreamingRecognizer.
    std::function<std::unique_ptr<StreamingChunkRecognizer>(const AsrModels&)> makeRecognizer;
    // Makes the spotting and rescoring steps of a vocabulary configuration. Default:
    // VocabularyBoosting::make.
    std::function<VocabularyBoosting(const CustomVocabularyContext&, const CtcModels&, const VocabularyRescorer::Config&)>
        makeBoosting;
  };

  // Throws StreamingAsrError::invalidConfiguration for a centre under one sample, a negative or
  // non-finite length, or lengths beyond 2^40 samples.
  explicit StreamingAsrManager(StreamingAsrConfig config = StreamingAsrConfig::defaultConfig(), Backend backend = {});
  ~StreamingAsrManager();  // cancels and waits for the recognition thread
  StreamingAsrManager(const StreamingAsrManager&) = delete;
  StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;

  const StreamingAsrConfig& config() const { return config_; }
  AudioSource source() const;
  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  // A new stream of updates; an earlier one ends.
  StreamingUpdateStream transcriptionUpdates();

  // Queues a buffer without waiting; dropped after finish or cancel.
  void streamAudio(platform::media::PcmBuffer buffer);
  // Downloads and loads the models, then starts. Failures are thrown unchanged.
  void start(AudioSource source = AudioSource::microphone);
  // Starts with a loaded bundle. A second start once recognition runs throws invalidConfiguration.
  void start(const AsrModels& models, AudioSource source = AudioSource::microphone);
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
  // Ends the input, waits for the remaining audio to be recognised and returns the final text.
  std::string finish();
  // Clears the windows and transcripts and resets the decoder state (its failure is thrown).
  void reset();
  // Ends the input and the update stream. Buffers still queued are dropped; the audio already
  // taken is still recognised by the tail windows, whose updates go nowhere, so a later finish()
  // returns the text of everything taken.
  void cancel();

 private:
  struct Window {
    int64_t start;        // stream sample of the window's first sample
    int64_t centreStart;  // the samples whose tokens the window contributes
    int64_t centreEnd;
    bool isLastChunk;
  };

  void startRecognizer(std::unique_ptr<StreamingChunkRecognizer> recognizer, AudioSource source);
  void recognitionLoop(std::stop_token cancelled, std::stop_token abandoned);
  void appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token abandoned);
  void flushRemaining(std::stop_token abandoned);
  void processWindow(const std::vector<float>& samples, const Window& window);
  // How many of a window's leading centre tokens the previous window already contributed.
  size_t seamRepeatLength(const std::vector<int64_t>& tokens, const std::vector<size_t>& centre,
                          const std::vector<int64_t>& positions, int64_t centreStart) const;
  void trimBuffer();
  void updateTranscriptionState(const ASRResult& result, bool shouldConfirm);
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                           const std::vector<TokenTiming>& tokenTimings,
                                                                           const std::vector<float>& windowSamples);
  void attemptErrorRecovery(const std::exception& error);
  void resetDecoderForRecovery();
  std::string finalText();
  double receivedSeconds() const;
  void publish(StreamingTranscriptionUpdate update);

  AppLogger logger_{"StreamingASR"};
  AudioConverter audioConverter_;
  StreamingAsrConfig config_;
  Backend backend_;
  int64_t chunkSamples_, leftSamples_, rightSamples_;
  std::shared_ptr<platform::AsyncChannel<platform::media::PcmBuffer>> input_;
  std::shared_ptr<StreamingUpdateStream::Hub> updates_;
  std::stop_source stop_;     // cancel(): the recognition thread takes no further buffer
  std::stop_source abandon_;  // destruction: it stops between windows, tail windows included

  mutable std::mutex mutex_;  // everything below
  std::unique_ptr<StreamingChunkRecognizer> recognizer_;
  std::thread recognizerTask_;
  std::exception_ptr taskError_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::vector<int64_t> accumulatedTokens_;
  std::vector<int64_t> accumulatedPositions_;  // stream sample of each token
  std::vector<float> sampleBuffer_;
  int64_t bufferStartIndex_ = 0;
  int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  std::vector<std::string> windowTexts_;  // every window's text, for the final text
  int64_t processedChunks_ = 0;
  std::optional<CustomVocabularyContext> customVocabulary_;
  std::optional<VocabularyBoosting> boosting_;  // the CTC spotter and the rescorer
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

}  // namespace corvane
