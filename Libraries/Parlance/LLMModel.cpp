#include "Parlance/LLMModel.hpp"

#include <iostream>

#include "MLX/Ops.hpp"

namespace parlance {

std::shared_ptr<MessageGenerator> LLMModel::messageGenerator(const TokenizerRef&) const {
  return std::make_shared<DefaultMessageGenerator>();
}

void LLMModel::prefillChunk(const LMInput::Text& chunk, KVCacheList* cache) { (*this)(chunk, cache, std::nullopt); }

PrepareResult LLMModel::wholePrompt(const LMInput& input) {
  if (input.text.tokens.ndim() == 0 || input.text.tokens.shape(0) > 0) return input.text;
  std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
  return LMInput::Text(mlx::zeros({0}, mlx::int32));
}

PrepareResult LLMModel::prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) {
  const int64_t window = windowSize.value_or(512);
  if (window < 1) programmingError("prefill window size must be at least 1, got " + std::to_string(window));
  LMInput::Text remaining = input.text;
  while (remaining.tokens.size() > window) {
    LMInput::Text chunk = remaining.slice(0, window, 0);
    chunk.tokens = mlx::expandDims(chunk.tokens, 0);
    if (chunk.mask) chunk.mask = mlx::expandDims(*chunk.mask, 0);
    prefillChunk(chunk, cache.empty() ? nullptr : &cache);
    mlx::eval(innerState(cache));
    remaining = remaining.slice(window, remaining.tokens.shape(0), 0);
  }
  return remaining;
}

}  // namespace parlance
