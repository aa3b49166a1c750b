#include "CorvaneAudio/ASR/AsrManager.hpp"

#include <algorithm>
#include <cmath>

#include "CorvaneAudio/Shared/ASRConstants.hpp"

namespace corvane {

namespace nn = platform::nn;

AsrManager::AsrManager(ASRConfig config, std::shared_ptr<MLArrayCache> arrayCache)
    : config_(std::move(config)),
      progressEmitter_(ProgressEmitter::create()),
      microphoneDecoderState_(TdtDecoderState::makeZeroed()),
      systemDecoderState_(TdtDecoderState::makeZeroed()),
      arrayCache_(arrayCache ? std::move(arrayCache) : std::make_shared<MLArrayCache>()) {
  // Cheap enough to do in place: the first transcription then finds its window array ready, and
  // a progress session waits from the start.
  arrayCache_->prewarm({{{1, ASRConstants::maxModelSamples}, nn::MultiArrayDataType::float32},
                        {{1}, nn::MultiArrayDataType::int32},
                        {{2, 1, 640}, nn::MultiArrayDataType::float32}});
  progressEmitter_->ensureSession();
}

bool AsrManager::isAvailable() const {
  return preprocessorModel_ && encoderModel_ && decoderModel_ && jointModel_;
}

void AsrManager::initialize(AsrModels models) {
  logger_.info("Initializing AsrManager with provided models");
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  vocabulary_ = models.vocabulary;
  asrModels_ = std::move(models);
  logger_.info("Token duration optimization model loaded successfully");
  logger_.info("AsrManager initialized successfully with provided models");
}

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_->currentStream(); }

nn::DictionaryFeatureProvider AsrManager::prepareDecoderInput(const nn::MultiArray& hiddenState,
                                                              const nn::MultiArray& cellState) const {
  nn::MultiArray targets({1, 1}, nn::MultiArrayDataType::int32);
  targets.set(0, 0);
  nn::MultiArray targetLength({1}, nn::MultiArrayDataType::int32);
  targetLength.set(0, 1);
  return nn::DictionaryFeatureProvider{
      {"targets", targets}, {"target_length", targetLength}, {"h_in", hiddenState}, {"c_in", cellState}};
}

void AsrManager::initializeDecoderState(TdtDecoderState& decoderState) {
  if (!decoderModel_) throw ASRError::notInitialized();
  decoderState.reset();
  const nn::DictionaryFeatureProvider input = prepareDecoderInput(decoderState.hiddenState, decoderState.cellState);
  const nn::DictionaryFeatureProvider output = decoderModel_->prediction(input, predictionOptions_);
  decoderState.update(output);
}

void AsrManager::resetDecoderState() {
  initializeDecoderState(microphoneDecoderState_);
  initializeDecoderState(systemDecoderState_);
}

void AsrManager::resetDecoderState(AudioSource source) { initializeDecoderState(decoderState(source)); }

void AsrManager::resetState() {
  microphoneDecoderState_ = TdtDecoderState::makeZeroed();
  systemDecoderState_ = TdtDecoderState::makeZeroed();
}

void AsrManager::cleanup() {
  preprocessorModel_.reset();
  encoderModel_.reset();
  decoderModel_.reset();
  jointModel_.reset();
  resetState();
  disableVocabularyBoosting();
  logger_.info("AsrManager resources cleaned up");
}

void AsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                             const std::optional<VocabularyRescorer::Config>& config) {
  customVocabulary_ = vocabulary;
  ctcSpotter_.emplace(ctcModels, static_cast<int64_t>(ctcModels.vocabulary.size()));
  const auto termCount = static_cast<int64_t>(vocabulary.terms.size());
  vocabSizeConfig_ = ContextBiasingConstants::rescorerConfig(termCount);
  vocabularyRescorer_ = VocabularyRescorer::create(*ctcSpotter_, vocabulary,
                                                   config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                                   ctcModels.tokenizerDirectory());
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
               " terms (isLargeVocab: " + (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") +
               ")");
}

void AsrManager::disableVocabularyBoosting() {
  customVocabulary_.reset();
  ctcSpotter_.reset();
  vocabularyRescorer_.reset();
  vocabSizeConfig_.reset();
  logger_.info("Vocabulary boosting disabled");
}

nn::DictionaryFeatureProvider AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                                   std::optional<int64_t> actualLength) {
  const auto n = static_cast<int64_t>(samples.size());
  nn::MultiArray audio = arrayCache_->getArray({1, n}, nn::MultiArrayDataType::float32);
  audio.assign(std::span<const float>(samples));
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, static_cast<double>(actualLength.value_or(n)));
  return nn::DictionaryFeatureProvider{{"audio_signal", audio}, {"audio_length", length}};
}

nn::DictionaryFeatureProvider AsrManager::prepareEncoderInput(const nn::Model& encoder,
                                                              const nn::DictionaryFeatureProvider& preprocessorOutput,
                                                              const nn::DictionaryFeatureProvider& originalInput) const {
  const std::vector<std::string>& inputNames = encoder.modelDescription().inputNames;
  const bool complete = std::all_of(inputNames.begin(), inputNames.end(), [&](const std::string& name) {
    return preprocessorOutput.featureValue(name).has_value();
  });
  if (complete) return preprocessorOutput;
  nn::DictionaryFeatureProvider merged;
  for (const std::string& name : inputNames) {
    if (auto value = preprocessorOutput.featureValue(name)) {
      merged.set(name, *value);
    } else if (auto fallback = originalInput.featureValue(name)) {
      merged.set(name, *fallback);
    } else {
      auto sortedJoined = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
        return out;
      };
      throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                       sortedJoined(preprocessorOutput.featureNames()) +
                                       ", fallback inputs: " + sortedJoined(originalInput.featureNames()));
    }
  }
  return merged;
}

std::pair<TdtHypothesis, int64_t> AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& window, std::optional<int64_t> originalLength, std::optional<int64_t> actualAudioFrames,
    TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset) {
  const nn::DictionaryFeatureProvider preprocessorInput = preparePreprocessorInput(window, originalLength);
  if (!preprocessorModel_ || !encoderModel_) throw ASRError::notInitialized();
  const nn::DictionaryFeatureProvider preprocessorOutput =
      preprocessorModel_->prediction(preprocessorInput, predictionOptions_);
  const nn::DictionaryFeatureProvider encoderInput =
      prepareEncoderInput(*encoderModel_, preprocessorOutput, preprocessorInput);
  const nn::DictionaryFeatureProvider encoderOutput = encoderModel_->prediction(encoderInput, predictionOptions_);
  auto encoder = encoderOutput.multiArray("encoder");
  if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
  auto encoderLength = encoderOutput.multiArray("encoder_length");
  if (!encoderLength || encoderLength->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
  const auto encoderSequenceLength = static_cast<int64_t>(encoderLength->at(0));
  const int64_t frames = actualAudioFrames.value_or(static_cast<int64_t>(
      std::ceil(static_cast<double>(originalLength.value_or(static_cast<int64_t>(window.size()))) / 1280.0)));
  TdtHypothesis hypothesis = tdtDecodeWithTimings(*encoder, encoderSequenceLength, frames, decoderState,
                                                  contextFrameAdjustment, isLastChunk, globalFrameOffset);
  return {std::move(hypothesis), encoderSequenceLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const nn::MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                               int64_t actualAudioFrames, TdtDecoderState& decoderState,
                                               int64_t contextFrameAdjustment, bool isLastChunk,
                                               int64_t globalFrameOffset) {
  if (!decoderModel_ || !jointModel_ || !asrModels_) throw ASRError::notInitialized();
  if (asrModels_->version == AsrModelVersion::v2) {
    ASRConfig v2 = config_;
    if (v2.tdtConfig.blankId != 1024) {
      v2.tdtConfig.blankId = 1024;
      v2.streamingEnabled = true;
      v2.streamingThreshold = 480000;
    }
    return TdtDecoderV2(v2).decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoderModel_,
                                              *jointModel_, decoderState, contextFrameAdjustment, isLastChunk,
                                              globalFrameOffset);
  }
  return TdtDecoderV3(config_).decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                                 *decoderModel_, *jointModel_, decoderState, contextFrameAdjustment,
                                                 isLastChunk, globalFrameOffset);
}

ASRResult AsrManager::processTranscriptionResult(const TranscriptionInput& input) const {
  TranscriptionInput bounded = input;
  const auto& bins = config_.tdtConfig.durationBins;
  if (!bins.empty()) bounded.longestTokenFrames = std::max<int64_t>(1, *std::max_element(bins.begin(), bins.end()));
  return corvane::processTranscriptionResult(vocabulary_, config_.sampleRate, bounded,
                                             [this](const std::string& line) { logger_.warning(line); });
}

ASRResult AsrManager::transcribeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                             std::chrono::steady_clock::time_point startTime) {
  constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
  const auto n = static_cast<int64_t>(samples.size());
  const int64_t rounded = (n + kFrame - 1) / kFrame * kFrame;
  const int64_t valid = rounded <= ASRConstants::maxModelSamples ? rounded : n;
  std::vector<float> window(samples);
  window.resize(static_cast<size_t>(std::max(valid, ASRConstants::maxModelSamples)), 0.0f);
  auto [hypothesis, encoderLength] =
      executeMLInferenceWithTimings(window, valid, std::nullopt, decoderState, 0, false, 0);
  TranscriptionInput input;
  input.tokenIds = hypothesis.tokenIds;
  input.timestamps = hypothesis.timestamps;
  input.confidences = hypothesis.confidences;
  input.tokenDurations = hypothesis.durations;
  input.audioSampleCount = n;
  input.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  return processTranscriptionResult(input);
}

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(std::vector<float> samples, AudioSource source,
                                                                      const std::vector<int64_t>& previousTokens,
                                                                      bool isLastChunk) {
  constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
  TdtDecoderState state = decoderState(source);
  // The copy shares the arrays the decoder writes in place; keep the entry values to restore on failure.
  TdtDecoderState entry = TdtDecoderState::makeZeroed();
  entry.hiddenState.copyFrom(state.hiddenState);
  entry.cellState.copyFrom(state.cellState);
  entry.lastToken = state.lastToken;
  entry.predictorOutput = state.predictorOutput;
  entry.timeJump = state.timeJump;
  state.hiddenState = entry.hiddenState;
  state.cellState = entry.cellState;

  const auto n = static_cast<int64_t>(samples.size());
  int64_t valid = n;
  const int64_t rounded = (n + kFrame - 1) / kFrame * kFrame;
  if (previousTokens.empty() && n % kFrame != 0 && rounded <= ASRConstants::maxModelSamples) valid = rounded;
  samples.resize(static_cast<size_t>(std::max(valid, ASRConstants::maxModelSamples)), 0.0f);
  auto [hypothesis, encoderLength] = executeMLInferenceWithTimings(samples, valid, std::nullopt, state, 0, isLastChunk, 0);
  decoderState(source) = state;

  StreamingChunkResult result{hypothesis.tokenIds, hypothesis.timestamps, hypothesis.confidences, encoderLength};
  if (!previousTokens.empty() && !result.tokens.empty()) {
    const DedupResult dedup = removeDuplicateTokenSequence(previousTokens, result.tokens, 12);
    result.tokens = dedup.deduped;
    if (dedup.removedCount >= 1) {
      const auto drop = static_cast<size_t>(dedup.removedCount);
      result.timestamps.erase(result.timestamps.begin(),
                              result.timestamps.begin() + static_cast<std::ptrdiff_t>(std::min(drop, result.timestamps.size())));
      result.confidences.erase(result.confidences.begin(),
                               result.confidences.begin() + static_cast<std::ptrdiff_t>(std::min(drop, result.confidences.size())));
    }
  }
  return result;
}

DedupResult AsrManager::removeDuplicateTokenSequence(const std::vector<int64_t>& previous,
                                                     const std::vector<int64_t>& current, int64_t maxOverlap) const {
  return corvane::removeDuplicateTokenSequence(previous, current, maxOverlap, config_.tdtConfig.boundarySearchFrames,
                                               [this](const std::string& line) { logger_.debug(line); });
}

ASRResult AsrManager::applyVocabularyRescoring(const ASRResult& result, const std::vector<float>& audioSamples) {
  if (!ctcSpotter_ || !vocabularyRescorer_ || !customVocabulary_ || !result.tokenTimings ||
      result.tokenTimings->empty()) {
    return result;
  }
  CtcKeywordSpotter::SpotKeywordsResult spotted;
  try {
    spotted = ctcSpotter_->spotKeywordsWithLogProbs(audioSamples, *customVocabulary_, std::nullopt);
  } catch (const std::exception& e) {
    logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
    return result;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return result;
  }
  const VocabularyRescorer::Arguments arguments{
      result.text,
      *result.tokenTimings,
      spotted.logProbs,
      spotted.frameDuration,
      vocabSizeConfig_ ? vocabSizeConfig_->cbw : ContextBiasingConstants::defaultCbw,
      ContextBiasingConstants::defaultMarginSeconds,
      vocabSizeConfig_ ? vocabSizeConfig_->minSimilarity : ContextBiasingConstants::minSimilarityFloor};
  const VocabularyRescorer::RescoreOutput output =
      vocabularyRescorer_->useBKTree ? vocabularyRescorer_->rescoreWithConstrainedCTCWordCentric(arguments)
                                     : vocabularyRescorer_->rescoreWithConstrainedCTCTermCentric(arguments);
  if (!output.wasModified) return result;
  std::vector<std::string> detected;
  std::vector<std::string> applied;
  for (const auto& r : output.replacements) {
    if (!r.replacementWord) continue;
    detected.push_back(*r.replacementWord);
    if (r.shouldReplace) applied.push_back(*r.replacementWord);
  }
  logger_.info("Vocabulary rescoring applied " + std::to_string(applied.size()) + " replacement(s)");
  return result.withRescoring(output.text, detected.empty() ? std::nullopt : std::optional(detected),
                              applied.empty() ? std::nullopt : std::optional(applied));
}

}  // namespace corvane
