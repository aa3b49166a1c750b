#pragma once
// Turns a prompt into generated token ids, one per next(). Creation feeds the prompt through the
// model and schedules the first token; each next() schedules the following step before it reads
// the current token back.
//
// The iterator is a value: copies keep their own counters, input and processor window, and share
// the model, the caches and the sampler's random state.

#include <memory>
#include <optional>

#include "ParlanceCommon/Evaluate/GenerateParameters.hpp"
#include "ParlanceCommon/LanguageModel.hpp"

namespace parlance {

class TokenIterator {
 public:
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                const GenerateParameters& parameters);
  TokenIterator(const mlx::Array& prompt, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                const GenerateParameters& parameters);
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler, int prefillStepSize,
                std::optional<int> maxTokens);

  TokenIterator(const TokenIterator& other);
  TokenIterator& operator=(const TokenIterator& other);
  TokenIterator(TokenIterator&&) noexcept = default;
  TokenIterator& operator=(TokenIterator&&) noexcept = default;

  // The next token id, or none once maxTokens ids have been returned.
  std::optional<int> next();

  void prepare(const LMInput& input, std::optional<int> windowSize);
  mlx::Array step(const LMInput::Text& previous);
  mlx::Array convertToToken(const mlx::Array& logits);

  std::shared_ptr<LanguageModel> model;
  std::optional<LMOutput::State> state;
  LMInput::Text y;
  KVCacheList cache;
  std::unique_ptr<LogitProcessor> processor;
  std::shared_ptr<LogitSampler> sampler;
  int tokenCount = 0;
  std::optional<int> maxTokens;
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  double promptPrefillTime = 0;

 private:
  void timedPrepare(const LMInput& input, std::optional<int> windowSize);
};

}  // namespace parlance
