#include "ParlanceCommon/Evaluate/GenerateParameters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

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

// The kept set is found from the most probable entry down, growing a partial sort only until
// its mass reaches topP, so a peaked distribution over a large vocabulary costs about one pass.
// Keeping an entry whose more probable predecessors hold less than topP is the same set as
// keeping the entries whose ascending running sum exceeds 1 - topP.
//
// -inf logits are masked tokens and are never drawn. NaN or +inf (a model whose numbers broke),
// or a row with nothing left to draw, is a GenerationError rather than a guess.
Array TopPSampler::sample(const Array& input) {
  Array row = mlx::astype(mlx::reshape(mlx::slice(input, 0, 0, 1), {-1}), mlx::float32);
  std::vector<float> logits = mlx::contiguous(row).toVector<float>();
  const size_t n = logits.size();
  if (n == 0) programmingError("TopPSampler needs at least one logit");
  const float t = temp.item<float>(), p = topP.item<float>();
  // Scaled in double: a finite logit over a tiny temperature stays finite.
  std::vector<double> scaled(n);
  double maxScaled = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(logits[i]) || logits[i] == std::numeric_limits<float>::infinity())
      throw GenerationError("the model's logits hold NaN or +infinity (at token " + std::to_string(i) + ")");
    scaled[i] = static_cast<double>(logits[i]) / t;
    if (std::isnan(scaled[i]))
      throw GenerationError("the logits divided by the temperature " + std::to_string(t) + " are not numbers");
    maxScaled = std::max(maxScaled, scaled[i]);
  }
  if (!std::isfinite(maxScaled))
    throw GenerationError("no token can be drawn: every logit divided by the temperature " + std::to_string(t) +
                          " is infinite");
  std::vector<float> probs(n);
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += probs[i] = static_cast<float>(std::exp(scaled[i] - maxScaled));
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto byProb = [&](uint32_t a, uint32_t b) { return probs[a] > probs[b] || (probs[a] == probs[b] && a < b); };
  size_t sorted = 0, kept = 0;
  double mass = 0;
  size_t k = std::min<size_t>(n, 64);
  while (true) {
    std::partial_sort(order.begin() + static_cast<ptrdiff_t>(sorted), order.begin() + static_cast<ptrdiff_t>(k), order.end(), byProb);
    sorted = k;
    // The most probable entry is always kept, whatever topP holds.
    while (kept < sorted && (kept == 0 || mass / total < p)) mass += probs[order[kept++]];
    if (kept < sorted || sorted == n) break;
    k = std::min(n, k * 4);
  }
  // One uniform draw from the sampler's key picks within the kept mass.
  float u = mlx::random::uniform({}, mlx::float32, randomState->nextKey()).item<float>();
  double target = u * mass, running = 0;
  uint32_t chosen = order[kept - 1];
  for (size_t i = 0; i < kept; ++i) {
    running += probs[order[i]];
    if (target < running) {
      chosen = order[i];
      break;
    }
  }
  return Array::fromVector(std::vector<uint32_t>{chosen}, {1});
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
