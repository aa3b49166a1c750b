#include "ParlanceCommon/Evaluate/GenerateParameters.hpp"

#include <mutex>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {

using mlx::Array;

RandomState::RandomState() : key_(mlx::random::bits({2})) {}

Array RandomState::nextKey() {
  static std::mutex mutex;  // one state may be shared between copies of an iterator
  std::lock_guard lock(mutex);
  auto [next, use] = mlx::random::split(key_);
  key_ = next;
  return use;
}

Array ArgMaxSampler::sample(const Array& logits) { return mlx::argmax(logits, -1); }

TopPSampler::TopPSampler(float temperature, float p, std::shared_ptr<RandomState> state)
    : temp(mlx::full({}, Array(temperature), mlx::float32)),
      topP(mlx::full({}, Array(p), mlx::float32)),
      randomState(state ? std::move(state) : std::make_shared<RandomState>()) {}

Array TopPSampler::sample(const Array& input) {
  Array logits = input.dtype() == mlx::bfloat16 ? mlx::astype(input, mlx::float32) : input;
  Array probs = mlx::softmax(mlx::divide(logits, temp), -1);
  Array sortedIndices = mlx::argsort(probs, -1);
  Array sortedProbs = mlx::squeeze(mlx::takeAlongAxis(probs, sortedIndices, -1), 0);
  Array cumulative = mlx::cumsum(sortedProbs, -1);
  Array kept = mlx::where(mlx::greater(cumulative, mlx::subtract(Array(1.0f), topP)), sortedProbs,
                          mlx::zerosLike(sortedProbs));
  Array position = mlx::random::categorical(mlx::log(kept), -1, std::nullopt, std::nullopt, randomState->nextKey());
  return mlx::take(mlx::squeeze(sortedIndices, 0), position, -1);
}

CategoricalSampler::CategoricalSampler(float temperature, std::shared_ptr<RandomState> state)
    : temp(mlx::full({}, Array(temperature), mlx::float32)),
      randomState(state ? std::move(state) : std::make_shared<RandomState>()) {}

Array CategoricalSampler::sample(const Array& logits) {
  Array scaled = mlx::multiply(logits, mlx::reciprocal(temp));
  return mlx::random::categorical(scaled, -1, std::nullopt, std::nullopt, randomState->nextKey());
}

RepetitionContext::RepetitionContext(float penalty, int contextSize)
    : repetitionPenalty(penalty), repetitionContextSize(contextSize) {
  if (contextSize < 1) programmingError("repetitionContextSize must be at least 1");
}

void RepetitionContext::prompt(const Array& prompt) {
  auto ids = mlx::astype(prompt, mlx::int32).toVector<int>();
  size_t c = static_cast<size_t>(repetitionContextSize);
  if (ids.size() <= c) tokens = ids;
  else tokens.assign(ids.end() - static_cast<ptrdiff_t>(c), ids.end());
}

Array RepetitionContext::process(const Array& logits) {
  if (tokens.empty()) return logits;
  std::vector<uint32_t> ids(tokens.begin(), tokens.end());
  Array indices = Array::fromVector(ids, {static_cast<int64_t>(ids.size())});
  Array selected = mlx::take(logits, indices, -1);
  Array penalised = mlx::where(mlx::less(selected, Array(0.0f)), mlx::multiply(selected, Array(repetitionPenalty)),
                               mlx::divide(selected, Array(repetitionPenalty)));
  // Write each distinct id once: a repeated id is penalised once per step.
  Array idx = mlx::broadcastTo(mlx::reshape(indices, {1, -1}), {logits.shape(0), indices.shape(0)});
  if (logits.ndim() == 1) return mlx::putAlongAxis(logits, indices, penalised, -1);
  return mlx::putAlongAxis(logits, idx, penalised, -1);
}

void RepetitionContext::didSample(const Array& token) {
  int id = mlx::astype(token, mlx::int32).toVector<int>().at(0);
  if (static_cast<int>(tokens.size()) < repetitionContextSize) {
    tokens.push_back(id);
  } else {
    tokens[static_cast<size_t>(index)] = id;
    index = (index + 1) % repetitionContextSize;
  }
}

std::shared_ptr<LogitSampler> GenerateParameters::sampler() const {
  if (temperature == 0) return std::make_shared<ArgMaxSampler>();
  if (topP > 0 && topP < 1) return std::make_shared<TopPSampler>(temperature, topP);
  return std::make_shared<CategoricalSampler>(temperature);
}

std::unique_ptr<LogitProcessor> GenerateParameters::processor() const {
  if (repetitionPenalty && repetitionContextSize > 0)
    return std::make_unique<RepetitionContext>(*repetitionPenalty, repetitionContextSize);
  return nullptr;
}

}  // namespace parlance
