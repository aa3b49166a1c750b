#include "ParlanceCommon/Evaluate/TokenIterator.hpp"

#include <chrono>

#include "MLX/Ops.hpp"
#include "MLX/nn/Layers.hpp"

namespace parlance {

using mlx::Array;

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> m, std::optional<KVCacheList> c,
                             const GenerateParameters& parameters)
    : model(std::move(m)), y(input.text) {
  cache = c ? std::move(*c) : model->newCache(parameters);
  processor = parameters.processor();
  sampler = parameters.sampler();
  maxTokens = parameters.maxTokens;
  kvBits = parameters.kvBits;
  kvGroupSize = parameters.kvGroupSize;
  quantizedKVStart = parameters.quantizedKVStart;
  timedPrepare(input, parameters.prefillStepSize);
}

TokenIterator::TokenIterator(const Array& prompt, std::shared_ptr<LanguageModel> m, std::optional<KVCacheList> c,
                             const GenerateParameters& parameters)
    : TokenIterator(LMInput(prompt), std::move(m), std::move(c), parameters) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> m, std::optional<KVCacheList> c,
                             std::unique_ptr<LogitProcessor> p, std::shared_ptr<LogitSampler> s, int prefillStepSize,
                             std::optional<int> limit)
    : model(std::move(m)), y(input.text) {
  cache = c ? std::move(*c) : model->newCache(std::nullopt);
  processor = std::move(p);
  sampler = std::move(s);
  maxTokens = limit;
  timedPrepare(input, prefillStepSize);
}

TokenIterator::TokenIterator(const TokenIterator& o)
    : model(o.model), state(o.state), y(o.y), cache(o.cache), processor(o.processor ? o.processor->clone() : nullptr),
      sampler(o.sampler), tokenCount(o.tokenCount), maxTokens(o.maxTokens), kvBits(o.kvBits),
      kvGroupSize(o.kvGroupSize), quantizedKVStart(o.quantizedKVStart), promptPrefillTime(o.promptPrefillTime) {}

TokenIterator& TokenIterator::operator=(const TokenIterator& o) {
  if (this != &o) *this = TokenIterator(o);
  return *this;
}

void TokenIterator::timedPrepare(const LMInput& input, std::optional<int> windowSize) {
  auto start = std::chrono::steady_clock::now();
  prepare(input, windowSize);
  promptPrefillTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TokenIterator::prepare(const LMInput& input, std::optional<int> windowSize) {
  // A prompt from another model's tokenizer is refused whole, before it touches the caches.
  if (auto vocabulary = model->vocabularySize()) mlx::nn::checkTokenIds(input.text.tokens, *vocabulary);
  if (processor) processor->prompt(input.text.tokens);
  PrepareResult result = model->prepare(input, cache, windowSize);
  if (auto* text = std::get_if<LMInput::Text>(&result)) {
    y = *text;
    y = LMInput::Text(step(y));
  } else {
    y = LMInput::Text(convertToToken(std::get<LMOutput>(result).logits));
  }
  mlx::asyncEval(y.tokens);
}

Array TokenIterator::step(const LMInput::Text& previous) {
  LMInput::Text input(mlx::expandDims(previous.tokens, 0), previous.mask);
  LMOutput out = (*model)(input, cache.empty() ? nullptr : &cache, state);
  state = out.state;
  maybeQuantizeKVCache(cache, kvBits, kvGroupSize, quantizedKVStart);
  return convertToToken(out.logits);
}

Array TokenIterator::convertToToken(const Array& logits) {
  int64_t positions = logits.shape(1);
  Array last = mlx::squeeze(mlx::slice(logits, 1, positions - 1, positions), 1);
  if (processor) last = processor->process(last);
  Array token = sampler->sample(last);
  if (processor) processor->didSample(token);
  return token;
}

std::optional<int> TokenIterator::next() {
  if (maxTokens && tokenCount >= *maxTokens) return std::nullopt;
  Array previous = y.tokens;
  y = LMInput::Text(step(y));
  mlx::asyncEval(y.tokens);
  ++tokenCount;
  return mlx::astype(previous, mlx::int32).toVector<int>().at(0);
}

}  // namespace parlance
