#include "Murmeln/Inference/TextDecoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Murmeln/Core/Cancellation.hpp"
#include "Murmeln/Core/Constants.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/PlatformHelpers.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/Inference/ModelRecords.hpp"
#include "Murmeln/Text/TextUtilities.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace murmeln {

using platform::nn::Float16;
using platform::nn::MultiArrayDataType;

double absoluteTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Upper bound for the cache and alignment buffers a descriptor may ask for (elements).
constexpr int64_t kMaxBufferElements = int64_t(1) << 28;

int32_t* int32Data(const MultiArray& a) { return a.data<int32_t>(); }

// "<what> tokenIndex: 3, token: 50364, text: <|0.00|>", built as one text: the logger would join
// separate items with spaces only.
std::string tokenLine(const char* what, int index, int token, const WhisperTokenizer& tokenizer) {
  return std::string(what) + " tokenIndex: " + std::to_string(index) + ", token: " + std::to_string(token) +
         ", text: " + tokenizer.decode(std::vector<int>{token});
}

}  // namespace

void DecodingInputs::reset(int64_t n, int64_t) {
  int32Data(cacheLength)[0] = static_cast<int32_t>(n);
  // The whole masks, not only the first maxTokenContext positions: a window's last step writes
  // one position past its context, which the next window must not see.
  const int64_t length = maskLength();
  for (int64_t i = 0; i < length; ++i) {
    decoderKeyPaddingMask.set(i, i <= n ? 0.0 : -10000.0);
    kvCacheUpdateMask.set(i, i == std::min(n, length - 1) ? 1.0 : 0.0);
  }
}

void updateKVCache(const MultiArray& keyTensor, const MultiArray& keySlice, const MultiArray& valueTensor,
                   const MultiArray& valueSlice, int64_t insertAtIndex) {
  const auto& kt = keyTensor.shape();
  const auto& ks = keySlice.shape();
  auto fail = [](const std::string& why) { throw WhisperError::prepareDecoderInputsFailed("Cache update does not fit: " + why); };
  if (kt.size() != 4 || ks.size() != 4 || valueTensor.shape() != kt || valueSlice.shape() != ks) fail("ranks or shapes differ");
  if (ks[1] != kt[1]) fail("channel counts differ");
  if (insertAtIndex < 0 || insertAtIndex + ks[3] > kt[3]) fail("positions past the cache");
  if (keyTensor.dataType() != MultiArrayDataType::float16 || valueTensor.dataType() != MultiArrayDataType::float16)
    fail("caches are not Float16");
  Float16* keys = keyTensor.data<Float16>();
  Float16* values = valueTensor.data<Float16>();
  const auto& Kt = keyTensor.strides();
  const auto& Vt = valueTensor.strides();
  const auto& Ks = keySlice.strides();
  const auto& Vs = valueSlice.strides();
  if (keySlice.dataType() == MultiArrayDataType::float16 && valueSlice.dataType() == MultiArrayDataType::float16) {
    // One column per new position, written in place through plain pointer steps, as bits (a
    // half-float copy goes through the vector registers).
    const int64_t keyStep = Kt[1], valueStep = Vt[1], keyFromStep = Ks[1], valueFromStep = Vs[1];
    for (int64_t k = 0; k < ks[3]; ++k) {
      auto* key = reinterpret_cast<uint16_t*>(keys + (insertAtIndex + k) * Kt[3]);
      auto* value = reinterpret_cast<uint16_t*>(values + (insertAtIndex + k) * Vt[3]);
      const auto* keyFrom = reinterpret_cast<const uint16_t*>(keySlice.data<Float16>() + k * Ks[3]);
      const auto* valueFrom = reinterpret_cast<const uint16_t*>(valueSlice.data<Float16>() + k * Vs[3]);
      for (int64_t j = 0; j < kt[1]; ++j) {
        key[j * keyStep] = keyFrom[j * keyFromStep];
        value[j * valueStep] = valueFrom[j * valueFromStep];
      }
    }
    return;
  }
  for (int64_t j = 0; j < kt[1]; ++j) {
    for (int64_t k = 0; k < ks[3]; ++k) {
      keys[j * Kt[1] + (insertAtIndex + k) * Kt[3]] = static_cast<Float16>(keySlice.at({0, j, 0, k}));
      values[j * Vt[1] + (insertAtIndex + k) * Vt[3]] = static_cast<Float16>(valueSlice.at({0, j, 0, k}));
    }
  }
}

void updateAlignmentWeights(const MultiArray& tensor, const MultiArray& slice, int64_t insertAtIndex) {
  const auto& shape = tensor.shape();
  if (shape.size() != 2 || insertAtIndex + 1 >= shape[0] || insertAtIndex < -1) return;
  const int64_t width = std::min<int64_t>(shape[1], slice.count());
  Float16* out = tensor.data<Float16>();
  const auto& T = tensor.strides();
  const int64_t s1 = slice.strides().size() >= 2 ? slice.strides()[1] : 1;
  Float16* row = out + (insertAtIndex + 1) * T[0];
  if (slice.dataType() == MultiArrayDataType::float16) {
    const Float16* from = slice.data<Float16>();
    if (T[1] == 1 && s1 == 1) std::memcpy(row, from, static_cast<size_t>(width) * sizeof(Float16));
    else
      for (int64_t i = 0; i < width; ++i) row[i * T[1]] = from[i * s1];
    return;
  }
  for (int64_t i = 0; i < width; ++i) row[i * T[1]] = static_cast<Float16>(slice.at(i));
}

void EarlyStopActor::set(bool value, const std::string& window) {
  std::lock_guard lock(mutex_);
  flags_[window] = value;
}
bool EarlyStopActor::get(const std::string& window) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(window);
  return it != flags_.end() && it->second;
}
std::optional<bool> EarlyStopActor::remove(const std::string& window) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(window);
  if (it == flags_.end()) return std::nullopt;
  bool value = it->second;
  flags_.erase(it);
  return value;
}

WhisperTokenizerPtr TextDecoder::tokenizer() const {
  std::lock_guard lock(mutex_);
  return tokenizer_;
}
void TextDecoder::setTokenizer(WhisperTokenizerPtr tokenizer) {
  std::lock_guard lock(mutex_);
  tokenizer_ = std::move(tokenizer);
}
std::shared_ptr<TextDecoderContextPrefill> TextDecoder::prefillData() const {
  std::lock_guard lock(mutex_);
  return prefillData_;
}
void TextDecoder::setPrefillData(std::shared_ptr<TextDecoderContextPrefill> prefill) {
  std::lock_guard lock(mutex_);
  prefillData_ = std::move(prefill);
}
std::vector<LogitsFilterPtr> TextDecoder::logitsFilters() const {
  std::lock_guard lock(mutex_);
  return logitsFilters_;
}
void TextDecoder::setLogitsFilters(std::vector<LogitsFilterPtr> filters) {
  std::lock_guard lock(mutex_);
  logitsFilters_ = std::move(filters);
}

bool TextDecoder::supportsWordTimestamps() const {
  return getModelOutputDimention(model(), "alignment_heads_weights", 0).has_value();
}

void TextDecoder::unloadModel() {
  WhisperMLModel::unloadModel();
  std::lock_guard lock(mutex_);
  prefillData_.reset();
  languageLogitsFilter_.reset();
}

DecodingInputsPtr TextDecoder::prepareDecoderInputs(const std::vector<int>& prompt) {
  auto E = kvCacheEmbedDim();
  if (!E) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
  auto S = kvCacheMaxSequenceLength();
  if (!S) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
  auto W = windowSize();
  if (!W) throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
  // The loop writes positions up to 223; sizes come from a downloaded descriptor, so they are
  // checked before anything is allocated.
  if (*S < Constants::maxTokenContext || *E < 1 || *W < 1 || *E * *S > kMaxBufferElements || *S * *W > kMaxBufferElements)
    throw WhisperError::prepareDecoderInputsFailed("Unsupported decoder cache geometry " + std::to_string(*E) + "x" +
                                                   std::to_string(*S) + "x" + std::to_string(*W));
  auto inputs = std::make_shared<DecodingInputs>();
  inputs->initialPrompt = prompt;
  inputs->inputIds = makeMultiArray({1}, MultiArrayDataType::int32, int32_t{0});
  inputs->cacheLength = makeMultiArray({1}, MultiArrayDataType::int32, int32_t{0});
  inputs->keyCache = makeMultiArray({1, *E, 1, *S}, MultiArrayDataType::float16, Float16(0));
  inputs->valueCache = makeMultiArray({1, *E, 1, *S}, MultiArrayDataType::float16, Float16(0));
  inputs->alignmentWeights = makeMultiArray({*S, *W}, MultiArrayDataType::float16, Float16(0));
  inputs->kvCacheUpdateMask = makeMultiArray({1, *S}, MultiArrayDataType::int32, int32_t{0});
  inputs->decoderKeyPaddingMask = makeMultiArray({1, *S}, MultiArrayDataType::float16, Float16(-10000));
  inputs->prefillKeyCache = MultiArray({1, *E, 1, *S}, MultiArrayDataType::float16);
  inputs->prefillValueCache = MultiArray({1, *E, 1, *S}, MultiArrayDataType::float16);
  inputs->kvCacheUpdateMask.set(0, 1.0);
  inputs->decoderKeyPaddingMask.set(0, 0.0);
  return inputs;
}

DecodingInputsPtr TextDecoder::prefillDecoderInputs(DecodingInputsPtr inputs, const std::optional<DecodingOptions>& options) {
  auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable();
  if (!inputs) throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");
  const SpecialTokens& special = tok->specialTokens();
  std::vector<int> prompt = {special.startOfTranscriptToken};
  int languageToken = special.englishToken;
  int taskToken = special.transcribeToken;
  if (options) {
    if (isModelMultilingual()) {
      languageToken = tok->convertTokenToId("<|" + options->language.value_or("en") + "|>").value_or(special.englishToken);
      taskToken = tok->convertTokenToId(options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>")
                      .value_or(special.transcribeToken);
      prompt.push_back(languageToken);
      prompt.push_back(taskToken);
    }
    prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
    if (options->promptTokens) {
      const auto& given = *options->promptTokens;
      std::vector<int> previous = {special.startOfPreviousToken};
      for (size_t i = given.size() > 111 ? given.size() - 111 : 0; i < given.size(); ++i)
        if (given[i] < special.specialTokenBegin) previous.push_back(given[i]);
      prompt.insert(prompt.begin(), previous.begin(), previous.end());
    }
    if (options->prefixTokens) {
      const auto& given = *options->prefixTokens;
      for (size_t i = given.size() > 112 ? given.size() - 112 : 0; i < given.size(); ++i)
        if (given[i] < special.specialTokenBegin) prompt.push_back(given[i]);
    }
  }
  inputs->initialPrompt = prompt;
  if (options && options->usePrefillCache && prefillData() && !options->promptTokens) {
    MultiArray task({1}, MultiArrayDataType::int32), language({1}, MultiArrayDataType::int32);
    task.set(0, taskToken != special.transcribeToken ? 1.0 : 0.0);
    language.set(0, languageToken);
    auto cache = prefillKVCache(task, language);
    if (!cache || !cache->keyCache || !cache->valueCache) {
      Logging::error("Unable to prefill cache");
      return inputs;
    }
    inputs->prefillKeyCache = *cache->keyCache;
    inputs->prefillValueCache = *cache->valueCache;
    auto at = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
    const int64_t insert = at == prompt.end() ? 0 : at - prompt.begin();
    updateKVCache(inputs->keyCache, inputs->prefillKeyCache, inputs->valueCache, inputs->prefillValueCache, insert);
    const int64_t n = inputs->prefillKeyCache.shape()[3];
    if (n >= inputs->maskLength()) throw WhisperError::prepareDecoderInputsFailed("Prefill longer than the cache");
    int32Data(inputs->cacheLength)[0] = static_cast<int32_t>(n);
    for (int64_t i = 0; i <= n; ++i) {
      inputs->kvCacheUpdateMask.set(i, 0.0);
      inputs->decoderKeyPaddingMask.set(i, 0.0);
    }
    inputs->kvCacheUpdateMask.set(n, 1.0);
    return inputs;
  }
  inputs->kvCacheUpdateMask.set(0, 1.0);
  inputs->decoderKeyPaddingMask.set(0, 0.0);
  return inputs;
}

std::optional<DecodingCache> TextDecoder::prefillKVCache(const MultiArray& task, const MultiArray& language) {
  auto prefill = prefillData();
  if (!prefill) return std::nullopt;
  auto loaded = prefill->model();
  if (!loaded) return std::nullopt;
  checkCancellation();
  TextDecoderCachePrefillOutput output(loaded->prediction(TextDecoderCachePrefillInput(task, language)));
  auto key = output.key_cache_prefill();
  auto value = output.value_cache_prefill();
  if (!key || !value || key->shape().size() != 4) throw WhisperError{WhisperError::Case::prefillFailed, "Prefill model gave no cache"};
  return DecodingCache{key, value, std::nullopt};
}

std::optional<TextDecoder::StepOutput> TextDecoder::predictLogits(const MultiArray& inputIds, const MultiArray& cacheLength,
                                                                 const MultiArray& keyCache, const MultiArray& valueCache,
                                                                 const MultiArray& kvCacheUpdateMask,
                                                                 const MultiArray& encoderOutputEmbeds,
                                                                 const MultiArray& decoderKeyPaddingMask) {
  auto loaded = model();
  if (!loaded) return std::nullopt;
  checkCancellation();
  const TextDecoderInput input(inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask, encoderOutputEmbeds,
                               decoderKeyPaddingMask);
  const TextDecoderOutput output(loaded->prediction(input));
  auto logits = output.logits();
  auto keys = output.key_cache_updates();
  auto values = output.value_cache_updates();
  if (!logits || !keys || !values) throw WhisperError::decodingLogitsFailed("Invalid model output");
  if (logits->dataType() != MultiArrayDataType::float16) throw WhisperError::decodingLogitsFailed("Logits are not Float16");
  return StepOutput{logits, DecodingCache{keys, values, output.alignment_heads_weights()}};
}

std::vector<LogitsFilterPtr> TextDecoder::createLogitsFilters(const DecodingOptions& options, int prefilledIndex,
                                                              int initialPromptIndex, const WhisperTokenizer& tok) const {
  auto filters = logitsFilters();
  const SpecialTokens& special = tok.specialTokens();
  if (options.suppressBlank) filters.push_back(std::make_shared<SuppressBlankFilter>(special, prefilledIndex));
  if (!options.supressTokens.empty()) {
    std::vector<int> ids;
    for (int id : options.supressTokens)
      if (id < special.specialTokenBegin) ids.push_back(id);
    filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(ids)));
  }
  if (!options.withoutTimestamps) {
    std::optional<int> maxInitial;
    if (options.maxInitialTimestamp) maxInitial = static_cast<int>(*options.maxInitialTimestamp / 0.02f);
    filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, maxInitial, isModelMultilingual()));
  }
  return filters;
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, int prefillSize) const {
  Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
  char line[160];
  std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f", inputs.cacheLength.at(0), inputs.inputIds.at(0));
  Logging::debug(line);
  Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
  const int64_t rows = std::min<int64_t>(prefillSize + 4, std::min<int64_t>(224, inputs.maskLength()));
  const int64_t width = inputs.alignmentWeights.shape()[1];
  for (int64_t i = 0; i < rows; ++i) {
    // Rows of the alignment buffer are `width` long; the reference layout has 1500.
    const int64_t alignIndex = i * width;
    std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d", inputs.keyCache.at(i),
                  inputs.valueCache.at(i), alignIndex < inputs.alignmentWeights.count() ? inputs.alignmentWeights.at(alignIndex) : 0.0,
                  inputs.kvCacheUpdateMask.at(i), inputs.decoderKeyPaddingMask.at(i), static_cast<int>(i));
    Logging::debug(line);
  }
}

DecodingResult TextDecoder::decodeText(const MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                                       const DecodingOptions& options, const TranscriptionCallback& callback) {
  auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable();
  if (inputs.initialPrompt.empty()) throw WhisperError::prepareDecoderInputsFailed("Empty decoder prompt");
  const SpecialTokens& special = tok->specialTokens();
  const int prefilledIndex = inputs.cacheLength.data<int32_t>()[0];
  const int promptLength = static_cast<int>(inputs.initialPrompt.size());
  std::vector<int> currentTokens = inputs.initialPrompt;
  std::vector<float> logProbs(promptLength, 0.0f);
  int nextToken = inputs.initialPrompt.back();
  auto filters = createLogitsFilters(options, prefilledIndex, promptLength, *tok);
  // With the greedy sampler the logits are widened once per step, after the filters' token
  // rules, for the timestamp probability rule (always the last filter) and the choice together.
  auto* greedy = dynamic_cast<GreedyTokenSampler*>(&sampler);
  const auto* rules = filters.empty() ? nullptr : dynamic_cast<const TimestampRulesFilter*>(filters.back().get());
  thread_local WidenedLogits widened;
  // The step update writes position t + 1, so t stays below the masks' length minus one.
  const int loopCount = static_cast<int>(std::min<int64_t>({options.sampleLength, 223, inputs.maskLength() - 1}));
  // The first sampled token is the one appended after the prompt, whether or not a prefill
  // covered the prompt's start; forced steps never end the window.
  const int firstSampledIndex = std::max(prefilledIndex, promptLength - 1);
  const std::string window = platform::makeUuidString();
  bool firstTokenTooLow = false;
  bool alignmentSeen = false;
  double loopTime = 0, predictionTime = 0, filteringTime = 0, samplingTime = 0, kvTime = 0, nonPredictionTime = 0;
  double decodingLoops = 0, kvUpdates = 0;
  double firstTokenTime = std::numeric_limits<double>::max();

  Logging::debug("Running main loop for a maximum of", loopCount, "iterations, starting at index", prefilledIndex);
  earlyStop_.set(false, window);

  for (int t = prefilledIndex; t < loopCount; ++t) {
    const auto stepStart = std::chrono::steady_clock::now();
    if (t < promptLength) {
      if (t == promptLength - 1 && currentTokens[t] >= special.timeTokenBegin && nextToken >= special.timeTokenBegin) {
        currentTokens[t] = nextToken;
        if (Logging::enabled(Logging::LogLevel::debug))
          Logging::debug(tokenLine("Skipping prompt", t, nextToken, *tok));
      } else {
        nextToken = currentTokens[t];
        if (Logging::enabled(Logging::LogLevel::debug))
          Logging::debug(tokenLine("Forcing prompt", t, nextToken, *tok));
      }
    }
    inputs.inputIds.data<int32_t>()[0] = nextToken;
    inputs.cacheLength.data<int32_t>()[0] = t;
    if (t <= prefilledIndex + 3 && Logging::enabled(Logging::LogLevel::debug)) debugCaches(inputs, prefilledIndex);

    const auto predictionStart = std::chrono::steady_clock::now();
    auto step = predictLogits(inputs.inputIds, inputs.cacheLength, inputs.keyCache, inputs.valueCache,
                              inputs.kvCacheUpdateMask, encoderOutput, inputs.decoderKeyPaddingMask);
    if (!step || !step->logits) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    const double stepPrediction = since(predictionStart);

    const auto filteringStart = std::chrono::steady_clock::now();
    MultiArray logits = *step->logits;
    bool probabilityRuleDue = false;
    for (const auto& filter : filters) {
      if (greedy && filter.get() == rules) probabilityRuleDue = rules->applyTokenRules(logits, currentTokens);
      else logits = filter->filterLogits(logits, currentTokens);
    }
    if (greedy) {
      widened.load(logits, probabilityRuleDue ? rules->timeTokenBegin() : 0);
      if (probabilityRuleDue) rules->applyProbabilityRule(logits, widened);
    }
    const double stepFiltering = since(filteringStart);

    const auto samplingStart = std::chrono::steady_clock::now();
    float nextLogProb = 0;
    bool completed = false;
    if (greedy) {
      const auto [token, logProb] = greedy->choose(widened);
      nextToken = token;
      nextLogProb = logProb;
      completed = token == greedy->eotToken();
    } else {
      // The lists travel into the sampler and back without copies; the sampled entry is taken
      // off again and appended below only when the step is not a forced prompt step.
      const size_t tokenCount = currentTokens.size();
      SamplingResult sampled = sampler.update(std::move(currentTokens), logits, std::move(logProbs));
      if (sampled.tokens.size() <= tokenCount || sampled.logProbs.size() <= tokenCount)
        throw WhisperError::decodingLogitsFailed("Sampler returned nothing");
      nextToken = sampled.tokens.back();
      nextLogProb = sampled.logProbs.back();
      completed = sampled.completed;
      currentTokens = std::move(sampled.tokens);
      logProbs = std::move(sampled.logProbs);
      currentTokens.resize(tokenCount);
      logProbs.resize(tokenCount);
    }
    if (Logging::enabled(Logging::LogLevel::debug))
      Logging::debug(tokenLine("Predicted next", t + 1, nextToken, *tok));
    const double stepSampling = since(samplingStart);

    if (t == firstSampledIndex && options.firstTokenLogProbThreshold && nextLogProb < *options.firstTokenLogProbThreshold)
      firstTokenTooLow = true;

    const bool sampling = t >= promptLength - 1;
    if (sampling && (completed || firstTokenTooLow || currentTokens.size() >= 223)) {
      predictionTime += stepPrediction;
      filteringTime += stepFiltering;
      samplingTime += stepSampling;
      nonPredictionTime += since(filteringStart);
      loopTime += since(stepStart);
      decodingLoops += 1;
      break;
    }
    if (sampling) {
      currentTokens.push_back(nextToken);
      logProbs.push_back(nextLogProb);
    }

    if (!step->cache || !step->cache->keyCache || !step->cache->valueCache)
      throw WhisperError::decodingLogitsFailed("Invalid model output");
    const auto kvStart = std::chrono::steady_clock::now();
    updateKVCache(inputs.keyCache, *step->cache->keyCache, inputs.valueCache, *step->cache->valueCache, t);
    inputs.decoderKeyPaddingMask.set(t + 1, 0.0);
    inputs.kvCacheUpdateMask.set(t, 0.0);
    inputs.kvCacheUpdateMask.set(t + 1, 1.0);
    if (step->cache->alignmentWeights) {
      updateAlignmentWeights(inputs.alignmentWeights, *step->cache->alignmentWeights, t);
      alignmentSeen = true;
    }
    const double stepKv = since(kvStart);

    if (callback) {
      TranscriptionProgress progress;
      progress.timings.firstTokenTime = firstTokenTime;
      progress.timings.decodingLoop = loopTime;
      progress.timings.decodingPredictions = predictionTime + stepPrediction;
      progress.timings.decodingFiltering = filteringTime + stepFiltering;
      progress.timings.decodingSampling = samplingTime + stepSampling;
      progress.timings.decodingKvCaching = kvTime + stepKv;
      progress.timings.decodingNonPrediction = nonPredictionTime;
      progress.timings.totalDecodingLoops = decodingLoops;
      progress.timings.totalKVUpdateRuns = kvUpdates + 1;
      std::vector<int> shown;
      for (int id : currentTokens)
        if (!options.skipSpecialTokens || id < special.specialTokenBegin) shown.push_back(id);
      progress.text = tok->decode(shown);
      progress.tokens = currentTokens;
      double sum = 0;
      for (float v : logProbs) sum += v;
      progress.avgLogprob = static_cast<float>(sum / static_cast<double>(logProbs.size()));
      progress.compressionRatio = TextUtilities::compressionRatio(currentTokens);
      progress.windowId = 0;
      // Runs between steps on the decoding thread: a stop asked here ends the window at the
      // flag read below. Answers to forced prompt steps are ignored.
      const bool forcing = t < promptLength - 1;
      std::optional<bool> answer = callback(progress);
      if (answer && !*answer && !forcing) {
        Logging::debug("Early stopping");
        earlyStop_.set(true, window);
      }
    }

    const double stepNonPrediction = since(filteringStart);
    const double stepTime = since(stepStart);
    if (t == prefilledIndex) {
      Logging::debug("Found first token at:", absoluteTime());
      firstTokenTime = absoluteTime();
    }
    const bool stop = earlyStop_.get(window);
    predictionTime += stepPrediction;
    filteringTime += stepFiltering;
    samplingTime += stepSampling;
    kvTime += stepKv;
    nonPredictionTime += stepNonPrediction;
    loopTime += stepTime;
    decodingLoops += 1;
    kvUpdates += 1;
    if (stop) break;
  }

  if (!earlyStop_.remove(window)) Logging::error("Early stop flag not found for window:", window);

  SamplingResult finalized = sampler.finalize(currentTokens, logProbs);
  const auto& tokens = finalized.tokens;
  auto sot = std::find(tokens.begin(), tokens.end(), special.startOfTranscriptToken);
  const size_t s = sot == tokens.end() ? 0 : static_cast<size_t>(sot - tokens.begin());
  auto eot = std::find(tokens.begin() + static_cast<long>(s), tokens.end(), special.endToken);
  const size_t e = eot == tokens.end() ? tokens.size() - 1 : static_cast<size_t>(eot - tokens.begin());

  DecodingCache cache{inputs.keyCache, inputs.valueCache, std::nullopt};
  if (alignmentSeen) {
    // Rows follow sequence positions; the result's tokens start at the start-of-transcript
    // token, so the rows handed on start there too.
    const auto& shape = inputs.alignmentWeights.shape();
    if (s == 0) cache.alignmentWeights = inputs.alignmentWeights;
    else if (static_cast<int64_t>(s) < shape[0])
      cache.alignmentWeights = MultiArray::view(inputs.alignmentWeights, static_cast<int64_t>(s) * shape[1],
                                                {shape[0] - static_cast<int64_t>(s), shape[1]});
  }

  DecodingResult result;
  double sum = 0;
  for (size_t i = s; i <= e && i < tokens.size(); ++i) {
    result.tokens.push_back(tokens[i]);
    result.tokenLogProbs.push_back({{tokens[i], finalized.logProbs[i]}});
    sum += finalized.logProbs[i];
  }
  result.avgLogProb = result.tokens.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(result.tokens.size()));
  std::vector<int> textTokens;
  for (int id : result.tokens)
    if (id < special.specialTokenBegin) textTokens.push_back(id);
  result.compressionRatio = TextUtilities::compressionRatio(textTokens);
  if (auto* greedy = dynamic_cast<GreedyTokenSampler*>(&sampler))
    result.temperature = std::round(static_cast<float>(greedy->temperature()) * 1000.0f) / 1000.0f;
  else
    result.temperature = options.temperature;
  if (options.language) {
    result.language = *options.language;
    result.languageProbs = {{*options.language, 0.0f}};
  } else {
    result.language = "en";
    result.languageProbs = {{"en", 0.0f}};
    for (size_t i = 0; i < result.tokens.size(); ++i) {
      if (tok->allLanguageTokens().count(result.tokens[i])) {
        result.language = trimmingSpecialTokenCharacters(tok->decode(std::vector<int>{result.tokens[i]}));
        result.languageProbs = {{result.language, result.tokenLogProbs[i].begin()->second}};
        break;
      }
    }
  }
  result.text = tok->decode(result.tokens);
  Logging::debug("Completed window:", result.text);
  result.noSpeechProb = 0;
  result.cache = cache;
  result.fallback = DecodingFallback::make(options, firstTokenTooLow, 0.0f, result.compressionRatio, result.avgLogProb);
  TranscriptionTimings timings;
  timings.firstTokenTime = firstTokenTime;
  timings.decodingLoop = loopTime;
  timings.decodingPredictions = predictionTime;
  timings.decodingFiltering = filteringTime;
  timings.decodingSampling = samplingTime;
  timings.decodingKvCaching = kvTime;
  timings.decodingNonPrediction = nonPredictionTime;
  timings.totalDecodingLoops = decodingLoops;
  timings.totalKVUpdateRuns = kvUpdates;
  result.timings = timings;
  return result;
}

DecodingResult TextDecoder::detectLanguage(const MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                                           const DecodingOptions&, Float16) {
  auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable();
  if (!logitsSize()) throw WhisperError::modelsUnavailable("Failed to read logits size from model");
  const SpecialTokens& special = tok->specialTokens();
  std::vector<int> tokens = {special.startOfTranscriptToken};
  std::vector<float> logProbs = {0.0f};
  inputs.inputIds.data<int32_t>()[0] = special.startOfTranscriptToken;
  inputs.cacheLength.data<int32_t>()[0] = 0;
  const auto predictionStart = std::chrono::steady_clock::now();
  Logging::debug("Detecting language...");
  auto step = predictLogits(inputs.inputIds, inputs.cacheLength, inputs.keyCache, inputs.valueCache, inputs.kvCacheUpdateMask,
                            encoderOutput, inputs.decoderKeyPaddingMask);
  if (!step || !step->logits) {
    Logging::error("Unable to decode logits");
    throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
  }
  const double prediction = since(predictionStart);
  // The filter covers the logits the model returned, not the width its descriptor declares.
  const int64_t width = step->logits->count();
  if (width <= 0 || width > std::numeric_limits<int>::max())
    throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
  std::shared_ptr<LanguageLogitsFilter> filter;
  {
    std::lock_guard lock(mutex_);
    if (!languageLogitsFilter_ || languageLogitsFilter_->logitsDim() != width)
      languageLogitsFilter_ = std::make_shared<LanguageLogitsFilter>(tok->allLanguageTokens(), static_cast<int>(width), 0);
    filter = languageLogitsFilter_;
  }
  MultiArray logits = filter->filterLogits(*step->logits, tokens);
  const auto samplingStart = std::chrono::steady_clock::now();
  SamplingResult sampled = sampler.update(tokens, logits, logProbs);
  if (sampled.tokens.empty() || sampled.logProbs.size() < sampled.tokens.size())
    throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
  const double sampling = since(samplingStart);
  DecodingResult result;
  for (size_t i = 0; i < sampled.tokens.size(); ++i)
    if (tok->allLanguageTokens().count(sampled.tokens[i]))
      result.languageProbs[trimmingSpecialTokenCharacters(tok->decode(std::vector<int>{sampled.tokens[i]}))] =
          sampled.logProbs[i];
  std::string language = trimmingSpecialTokenCharacters(tok->decode(std::vector<int>{sampled.tokens.back()}));
  if (Constants::languageCodes().count(language)) {
    Logging::debug("Detected language:", language);
  } else {
    Logging::error("Detected language", language, "is not supported, defaulting to en");
    language = "en";
  }
  result.language = language;
  TranscriptionTimings timings;
  timings.decodingPredictions = prediction;
  timings.decodingSampling = sampling;
  result.timings = timings;
  return result;
}

}  // namespace murmeln
