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

// The kept set is the most probable entries, from the top down, until their mass reaches topP.
// Entries below (1 - topP) / (2n) of the mass cannot be among them (all of those together hold
// less than 1 - topP), so only the entries above that line are ordered, with a partial sort grown
// only until the mass is reached: a vocabulary-wide row costs a few vector passes.
//
// -inf logits are masked tokens and are never drawn. NaN or +inf (a model whose numbers broke),
// or a row with nothing left to draw, is a GenerationError rather than a guess.
Array TopPSampler::sample(const Array& input) {
  Array row = mlx::contiguous(mlx::astype(mlx::reshape(mlx::slice(input, 0, 0, 1), {-1}), mlx::float32));
  const auto n = static_cast<size_t>(row.size());
  if (n == 0) programmingError("TopPSampler needs at least one logit");
  const float t = temp.item<float>(), p = topP.item<float>();
  if (std::isnan(t)) throw GenerationError("the logits divided by the temperature " + std::to_string(t) + " are not numbers");
  const float* logits = row.data<float>();
  const float top = mlx::max(row).item<float>();
  if (std::isnan(top) || top == std::numeric_limits<float>::infinity()) {
    size_t i = 0;
    while (i < n && !std::isnan(logits[i]) && logits[i] != std::numeric_limits<float>::infinity()) ++i;
    throw GenerationError("the model's logits hold NaN or +infinity (at token " + std::to_string(i) + ")");
  }
  // Scaled from the largest logit down (a negative temperature ranks from the smallest up), so
  // that a finite logit over a tiny temperature never overflows: at most 0, masked ones -inf.
  const float anchor = t > 0 ? top : mlx::min(row).item<float>();
  if (t == 0 || anchor == -std::numeric_limits<float>::infinity() || std::isinf(t))
    throw GenerationError("no token can be drawn: every logit divided by the temperature " + std::to_string(t) +
                          " is infinite");
  Array probs = mlx::softmax(mlx::divide(mlx::subtract(row, Array(anchor)), Array(t)), -1);
  const float* prob = probs.data<float>();
  const float line = p < 1 ? (1.0f - p) / (2.0f * static_cast<float>(n)) : 0.0f;
  std::vector<uint32_t> order;
  for (size_t i = 0; i < n; ++i)
    if (prob[i] > 0 && prob[i] >= line) order.push_back(static_cast<uint32_t>(i));
  if (order.empty()) throw GenerationError("no token can be drawn: the logits leave no probability");
  auto byProb = [&](uint32_t a, uint32_t b) { return prob[a] > prob[b] || (prob[a] == prob[b] && a < b); };
  size_t sorted = 0, kept = 0;
  double mass = 0;
  size_t k = std::min<size_t>(order.size(), 64);
  while (true) {
    std::partial_sort(order.begin() + static_cast<ptrdiff_t>(sorted), order.begin() + static_cast<ptrdiff_t>(k), order.end(), byProb);
    sorted = k;
    // The most probable entry is always kept, whatever topP holds.
    while (kept < sorted && (kept == 0 || mass < p)) mass += prob[order[kept++]];
    if (kept < sorted || sorted == order.size()) break;
    k = std::min(order.size(), k * 4);
  }
  // One uniform draw from the sampler's key picks within the kept mass.
  float u = mlx::random::uniform({}, mlx::float32, randomState->nextKey()).item<float>();
  double target = u * mass, running = 0;
  uint32_t chosen = order[kept - 1];
  for (size_t i = 0; i < kept; ++i) {
    running += prob[order[i]];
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
