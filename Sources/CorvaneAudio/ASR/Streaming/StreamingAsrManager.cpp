#include "CorvaneAudio/ASR/Streaming/StreamingAsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvaneAudio/Shared/DecimalText.hpp"
#include "CorvaneAudio/Shared/PrintfText.hpp"
#include "CorvaneAudio/Shared/StringUtils.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSampleRate = 16000;
constexpr int64_t kFrame = 1280;  // samples per encoder frame

class ParakeetStreamingRecognizer final : public StreamingChunkRecognizer {
 public:
  explicit ParakeetStreamingRecognizer(const AsrModels& models) : manager_(streamingRecognizerConfig()) {
    manager_.initialize(models);
  }
  void initializeDecoderState(AudioSource source) override {
    manager_.initializeDecoderState(manager_.decoderState(source));
  }
  AsrManager::StreamingChunkResult transcribeStreamingChunk(std::vector<float> samples, AudioSource source,
                                                            const std::vector<int64_t>& previousTokens,
                                                            bool isLastChunk) override {
    return manager_.transcribeStreamingChunk(std::move(samples), source, previousTokens, isLastChunk);
  }
  ASRResult processTranscriptionResult(const TranscriptionInput& input) const override {
    return manager_.processTranscriptionResult(input);
  }

 private:
  AsrManager manager_;
};

// seconds x 16000 truncated; refuses what cannot describe a window.
int64_t windowSamples(double seconds, const char* name) {
  const double samples = std::trunc(seconds * static_cast<double>(kSampleRate));
  if (!std::isfinite(seconds) || samples < 0 || samples > 0x1p40) {
    throw StreamingAsrError::invalidConfiguration(std::string(name) + " must be a finite, non-negative length");
  }
  return static_cast<int64_t>(samples);
}

std::string joinNonEmpty(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace

ASRConfig streamingRecognizerConfig() {
  ASRConfig config;
  config.sampleRate = kSampleRate;
  config.tdtConfig.includeTokenDuration = true;
  config.tdtConfig.maxSymbolsPerStep = 10;
  config.tdtConfig.durationBins = {0, 1, 2, 3, 4};
  config.tdtConfig.blankId = 8192;
  config.tdtConfig.boundarySearchFrames = 20;
  config.tdtConfig.maxTokensPerChunk = 150;
  config.tdtConfig.consecutiveBlankLimit = 5;
  config.streamingEnabled = true;
  config.streamingThreshold = 480000;
  return config;
}

std::unique_ptr<StreamingChunkRecognizer> makeParakeetStreamingRecognizer(const AsrModels& models) {
  return std::make_unique<ParakeetStreamingRecognizer>(models);
}

StreamingUpdateStream::~StreamingUpdateStream() {
  if (!channel_) return;
  // Only this stream's own registration is cleared: a newer stream keeps receiving.
  if (auto hub = hub_.lock()) {
    std::lock_guard lock(hub->mutex);
    if (hub->current == channel_) hub->current.reset();
  }
}

StreamingAsrManager::StreamingAsrManager(StreamingAsrConfig config, Backend backend)
    : config_(config),
      backend_(std::move(backend)),
      chunkSamples_(windowSamples(config.chunkSeconds, "chunkSeconds")),
      leftSamples_(windowSamples(config.leftContextSeconds, "leftContextSeconds")),
      rightSamples_(windowSamples(config.rightContextSeconds, "rightContextSeconds")),
      input_(std::make_shared<platform::AsyncChannel<platform::media::PcmBuffer>>()),
      updates_(std::make_shared<StreamingUpdateStream::Hub>()) {
  if (chunkSamples_ < 1) throw StreamingAsrError::invalidConfiguration("chunkSeconds must cover at least one sample");
  if (!backend_.makeRecognizer) backend_.makeRecognizer = makeParakeetStreamingRecognizer;
  if (!backend_.makeBoosting) backend_.makeBoosting = &VocabularyBoosting::make;
  if (!backend_.loadRecognizer) {
    backend_.loadRecognizer = [] {
      const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
      return makeParakeetStreamingRecognizer(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
    };
  }
  logger_.info("Initialized StreamingAsrManager with config: chunk=" + decimalText(config.chunkSeconds) +
               "s left=" + decimalText(config.leftContextSeconds) + "s right=" + decimalText(config.rightContextSeconds) +
               "s");
}

StreamingAsrManager::~StreamingAsrManager() {
  abandon_.request_stop();
  stop_.request_stop();
  input_->finish();
  std::thread task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(recognizerTask_);
  }
  if (task.joinable()) task.join();
}

AudioSource StreamingAsrManager::source() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

std::string StreamingAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string StreamingAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

StreamingUpdateStream StreamingAsrManager::transcriptionUpdates() {
  auto channel = std::make_shared<StreamingUpdateStream::Channel>();
  std::lock_guard lock(updates_->mutex);
  // The replaced stream ends, so its reader is not left waiting for updates that never come.
  if (updates_->current) updates_->current->finish();
  updates_->current = channel;
  return StreamingUpdateStream(updates_, channel);
}

void StreamingAsrManager::publish(StreamingTranscriptionUpdate update) {
  std::lock_guard lock(updates_->mutex);
  if (updates_->current) updates_->current->send(std::move(update));
}

void StreamingAsrManager::streamAudio(platform::media::PcmBuffer buffer) { input_->send(std::move(buffer)); }

void StreamingAsrManager::start(AudioSource source) {
  logger_.info("Starting streaming ASR engine for source: " + audioSourceName(source) + "...");
  startRecognizer(backend_.loadRecognizer(), source);
}

void StreamingAsrManager::start(const AsrModels& models, AudioSource source) {
  startRecognizer(backend_.makeRecognizer(models), source);
}

void StreamingAsrManager::startRecognizer(std::unique_ptr<StreamingChunkRecognizer> recognizer, AudioSource source) {
  std::lock_guard lock(mutex_);
  logger_.info("Starting streaming ASR engine with pre-loaded models for source: " + audioSourceName(source) + "...");
  // One thread reads the one input stream; a second would split the audio between them.
  if (recognizerTask_.joinable()) throw StreamingAsrError::invalidConfiguration("the manager has already been started");
  audioSource_ = source;
  recognizer_ = std::move(recognizer);
  recognizer_->initializeDecoderState(source);
  accumulatedTokens_.clear();
  accumulatedPositions_.clear();
  recognizerTask_ = std::thread([this] { recognitionLoop(stop_.get_token(), abandon_.get_token()); });
  logger_.info("Streaming ASR engine started successfully");
}

void StreamingAsrManager::recognitionLoop(std::stop_token cancelled, std::stop_token abandoned) {
  logger_.info("Recognition task started, waiting for audio...");
  try {
    // cancel() ends the intake at once (queued buffers are dropped), but the audio already taken
    // still goes through the tail windows; only the destructor abandons those.
    while (!cancelled.stop_requested()) {
      auto buffer = input_->next(cancelled);
      if (!buffer) break;
      std::vector<float> samples;
      try {
        samples = audioConverter_.resampleBuffer(*buffer);
      } catch (const std::exception& e) {
        const auto error = StreamingAsrError::audioBufferProcessingFailed(e.what());
        logger_.error(std::string("Audio buffer processing error: ") + error.what());
        std::lock_guard lock(mutex_);
        attemptErrorRecovery(error);
        continue;
      }
      std::lock_guard lock(mutex_);
      appendSamplesAndProcess(samples, abandoned);
    }
    if (!abandoned.stop_requested()) {
      std::lock_guard lock(mutex_);
      flushRemaining(abandoned);
    }
    logger_.info("Recognition task completed");
  } catch (...) {
    std::lock_guard lock(mutex_);
    taskError_ = std::current_exception();
  }
}

void StreamingAsrManager::trimBuffer() {
  const int64_t newStart = std::max<int64_t>(nextWindowCenterStart_ - leftSamples_, 0);
  if (newStart > bufferStartIndex_) {
    const int64_t drop = std::min<int64_t>(newStart - bufferStartIndex_, static_cast<int64_t>(sampleBuffer_.size()));
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ = newStart;
  }
}

void StreamingAsrManager::appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token abandoned) {
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  while (!abandoned.stop_requested()) {
    const int64_t c = nextWindowCenterStart_;
    const int64_t end = c + chunkSamples_ + rightSamples_;
    const int64_t available = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
    if (available < end) return;
    const int64_t start = std::max<int64_t>(c - leftSamples_, 0);
    if (start >= end || start < bufferStartIndex_) return;
    const std::vector<float> window(sampleBuffer_.begin() + (start - bufferStartIndex_),
                                    sampleBuffer_.begin() + (end - bufferStartIndex_));
    processWindow(window, {start, c, c + chunkSamples_, false});
    nextWindowCenterStart_ = c + chunkSamples_;
    trimBuffer();
  }
}

void StreamingAsrManager::flushRemaining(std::stop_token abandoned) {
  while (!abandoned.stop_requested()) {
    const int64_t c = nextWindowCenterStart_;
    const int64_t end = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
    if (c >= end) return;
    const int64_t length = std::min(end - c, chunkSamples_);
    const int64_t start = std::max<int64_t>(c - leftSamples_, 0);
    if (start >= c + length || start < bufferStartIndex_) return;
    const std::vector<float> window(sampleBuffer_.begin() + (start - bufferStartIndex_),
                                    sampleBuffer_.begin() + (c + length - bufferStartIndex_));
    processWindow(window, {start, c, c + length, c + length >= end});
    nextWindowCenterStart_ = c + length;
    trimBuffer();
  }
}

double StreamingAsrManager::receivedSeconds() const {
  return static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) / 16000.0;
}

size_t StreamingAsrManager::seamRepeatLength(const std::vector<int64_t>& tokens, const std::vector<size_t>& centre,
                                             const std::vector<int64_t>& positions, int64_t centreStart) const {
  // The decoder may emit several tokens in one frame, so the repeat is a run: the longest run of
  // this window's leading tokens near the centre's start that repeats the end of the stream token
  // for token, each within a frame of its earlier place.
  size_t seam = 0;
  while (seam < centre.size() && positions[seam] < centreStart + kFrame) ++seam;
  const size_t have = accumulatedTokens_.size();
  for (size_t run = std::min(seam, have); run > 0; --run) {
    bool same = true;
    for (size_t m = 0; m < run && same; ++m) {
      const size_t earlier = have - run + m;
      same = accumulatedTokens_[earlier] == tokens[centre[m]] &&
             std::llabs(accumulatedPositions_[earlier] - positions[m]) < kFrame;
    }
    if (same) return run;
  }
  return 0;
}

void StreamingAsrManager::processWindow(const std::vector<float>& samples, const Window& window) {
  if (!recognizer_) return;
  const auto started = Clock::now();
  AsrManager::StreamingChunkResult chunk;
  try {
    // Each window decodes afresh: its left context primes the decoder, whose carried state would
    // otherwise stand after audio that lies beyond this window's centre.
    recognizer_->initializeDecoderState(audioSource_);
    chunk = recognizer_->transcribeStreamingChunk(samples, audioSource_, {}, window.isLastChunk);
  } catch (const std::exception& e) {
    const auto error = StreamingAsrError::modelProcessingFailed(e.what());
    logger_.error(std::string("Model processing error: ") + error.what());
    attemptErrorRecovery(error);
    return;
  }

  // Only the tokens of the centre join the stream: the contexts belong to the neighbours. A token
  // sits in the middle of its frame, and two windows' frame grids can be half a frame apart, so a
  // token next to the centre's start may have been taken by the previous window a frame away.
  std::vector<size_t> centre;  // indices into chunk.tokens
  std::vector<int64_t> positions;
  for (size_t i = 0; i < chunk.tokens.size() && i < chunk.timestamps.size(); ++i) {
    const int64_t position = window.start + chunk.timestamps[i] * kFrame + kFrame / 2;
    if (position >= window.centreEnd || position < window.centreStart - kFrame) continue;
    centre.push_back(i);
    positions.push_back(position);
  }
  std::vector<int64_t> tokens;
  std::vector<int64_t> localFrames;
  std::vector<float> confidences;
  for (size_t c = seamRepeatLength(chunk.tokens, centre, positions, window.centreStart); c < centre.size(); ++c) {
    const size_t i = centre[c];
    tokens.push_back(chunk.tokens[i]);
    localFrames.push_back(chunk.timestamps[i]);
    accumulatedTokens_.push_back(chunk.tokens[i]);
    accumulatedPositions_.push_back(positions[c]);
    if (i < chunk.confidences.size()) confidences.push_back(chunk.confidences[i]);
  }
  const int64_t offset = window.start / kFrame;
  std::vector<int64_t> streamFrames = localFrames;
  for (int64_t& f : streamFrames) f += offset;

  ++processedChunks_;
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  TranscriptionInput input{tokens, streamFrames, confidences, {}, static_cast<int64_t>(samples.size()), elapsed, {}};
  ASRResult result = recognizer_->processTranscriptionResult(input);
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text + "', time: " +
                printfText("%.3f", elapsed) + "s)");

  const double received = receivedSeconds();
  const bool shouldConfirm = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                             received >= config_.minContextForConfirmation;
  const std::optional<std::vector<TokenTiming>> streamTimings = result.tokenTimings;
  if (shouldConfirm && customVocabulary_ && boosting_) {
    input.timestamps = localFrames;
    const ASRResult local = recognizer_->processTranscriptionResult(input);
    if (auto output = applyVocabularyRescoring(result.text, local.tokenTimings.value_or(std::vector<TokenTiming>{}), samples)) {
      std::vector<std::string> detected;
      std::vector<std::string> applied;
      for (const auto& r : output->replacements) {
        if (!r.replacementWord) continue;
        detected.push_back(*r.replacementWord);
        if (r.shouldReplace) applied.push_back(*r.replacementWord);
      }
      result = result.withRescoring(output->text, detected.empty() ? std::nullopt : std::optional(detected),
                                    applied.empty() ? std::nullopt : std::optional(applied));
    }
  }
  updateTranscriptionState(result, shouldConfirm);
  windowTexts_.push_back(result.text);

  publish({result.text, shouldConfirm, result.confidence, std::chrono::system_clock::now(), tokens,
           streamTimings.value_or(std::vector<TokenTiming>{})});
}

std::optional<VocabularyRescorer::RescoreOutput> StreamingAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& windowSamples) {
  if (!boosting_ || !customVocabulary_ || tokenTimings.empty()) return std::nullopt;
  CtcKeywordSpotter::SpotKeywordsResult spotted;
  try {
    spotted = boosting_->spot(windowSamples, *customVocabulary_);
  } catch (const std::exception& e) {
    logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
    return std::nullopt;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  const float cbw = vocabSizeConfig_ ? vocabSizeConfig_->cbw : 3.0f;
  const float minSimilarity = vocabSizeConfig_ ? vocabSizeConfig_->minSimilarity : 0.5f;
  const VocabularyRescorer::Arguments arguments{text, tokenTimings, spotted.logProbs, spotted.frameDuration,
                                                cbw, 0.5, minSimilarity};
  VocabularyRescorer::RescoreOutput output;
  try {
    output = boosting_->rescore(arguments);
  } catch (const std::exception& e) {
    logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
    return std::nullopt;
  }
  if (!output.wasModified) return std::nullopt;
  logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& r : output.replacements) {
    if (r.shouldReplace) logger_.debug("  '" + r.originalWord + "' \u2192 '" + r.replacementWord.value_or("") + "'");
  }
  return output;
}

void StreamingAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm) {
  const double received = receivedSeconds();
  if (shouldConfirm) {
    if (!volatileTranscript_.empty()) confirmedTranscript_ = joinNonEmpty({confirmedTranscript_, volatileTranscript_});
    volatileTranscript_ = result.text;
    logger_.debug("CONFIRMED (" + decimalText(result.confidence) + ", " + printfText("%.1f", received) +
                  "s context): promoted to confirmed; new volatile '" + result.text + "'");
  } else {
    volatileTranscript_ = result.text;
    const std::string reason = received >= config_.minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + printfText("%.1f", received) + "s)";
    logger_.debug("VOLATILE (" + decimalText(result.confidence) + "): " + reason + " - updated volatile '" +
                  result.text + "'");
  }
}

std::string StreamingAsrManager::finalText() {
  std::string text;
  if (customVocabulary_ && boosting_) {
    // Every window's (rescored) text, in order: a volatile text that a later window replaced in
    // the live transcripts still belongs to the recording.
    text = joinNonEmpty(windowTexts_);
  } else if (recognizer_ && !accumulatedTokens_.empty()) {
    TranscriptionInput input;
    input.tokenIds = accumulatedTokens_;
    text = recognizer_->processTranscriptionResult(input).text;
  } else {
    text = joinNonEmpty({confirmedTranscript_, volatileTranscript_});
  }
  logger_.info("Final transcription: " + std::to_string(StringUtils::characterCount(text)) + " characters");
  return text;
}

std::string StreamingAsrManager::finish() {
  logger_.info("Finishing streaming ASR...");
  input_->finish();
  std::thread task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(recognizerTask_);
  }
  if (task.joinable()) task.join();
  std::lock_guard lock(mutex_);
  if (taskError_) {
    try {
      std::rethrow_exception(taskError_);
    } catch (const std::exception& e) {
      logger_.error(std::string("Recognition task failed: ") + e.what());
      throw;
    }
  }
  return finalText();
}

void StreamingAsrManager::reset() {
  std::lock_guard lock(mutex_);
  volatileTranscript_.clear();
  confirmedTranscript_.clear();
  windowTexts_.clear();
  processedChunks_ = 0;
  sampleBuffer_.clear();
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  if (recognizer_) recognizer_->initializeDecoderState(audioSource_);
  accumulatedTokens_.clear();
  accumulatedPositions_.clear();
  logger_.info("StreamingAsrManager reset for source: " + audioSourceName(audioSource_));
}

void StreamingAsrManager::cancel() {
  // The stop comes first, so the recognition thread takes no buffer that is still queued.
  stop_.request_stop();
  input_->finish();
  {
    std::lock_guard lock(updates_->mutex);
    if (updates_->current) updates_->current->finish();
    updates_->current.reset();
  }
  logger_.info("StreamingAsrManager cancelled");
}

void StreamingAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                      const CtcModels& ctcModels,
                                                      const std::optional<VocabularyRescorer::Config>& config) {
  std::lock_guard lock(mutex_);
  customVocabulary_ = vocabulary;
  // A rescorer of an earlier vocabulary must not rescore against this one.
  boosting_.reset();
  const auto termCount = static_cast<int64_t>(vocabulary.terms.size());
  vocabSizeConfig_ = ContextBiasingConstants::rescorerConfig(termCount);
  boosting_ = backend_.makeBoosting(vocabulary, ctcModels, config.value_or(VocabularyRescorer::Config::defaultConfig()));
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
               (termCount > 10 ? "true" : "false") + ")");
}

void StreamingAsrManager::attemptErrorRecovery(const std::exception& error) {
  logger_.warning(std::string("Attempting error recovery for: ") + error.what());
  const auto* streaming = dynamic_cast<const StreamingAsrError*>(&error);
  if (!streaming) {
    resetDecoderForRecovery();
    return;
  }
  using K = StreamingAsrError::Kind;
  switch (streaming->kind()) {
    case K::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
    case K::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
    case K::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
    case K::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      break;
    case K::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
    case K::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
    case K::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
  }
}

void StreamingAsrManager::resetDecoderForRecovery() {
  if (!recognizer_) return;
  try {
    recognizer_->initializeDecoderState(audioSource_);
    logger_.info("Successfully reset decoder state during error recovery");
    return;
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to reset decoder state during recovery: ") + e.what());
  }
  try {
    recognizer_ = backend_.loadRecognizer();
    logger_.info("Successfully reinitialized ASR manager during error recovery");
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to reinitialize ASR manager during recovery: ") + e.what());
  }
}

}  // namespace corvane
