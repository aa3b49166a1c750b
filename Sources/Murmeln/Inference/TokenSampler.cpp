#include "Murmeln/Inference/TokenSampler.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "Murmeln/Inference/VectorMath.hpp"

namespace murmeln {

using platform::nn::Float16;

GreedyTokenSampler::GreedyTokenSampler(Float16 temperature, int eotToken, DecodingOptions decodingOptions,
                                       std::optional<uint64_t> seed)
    : temperature_(temperature), eotToken_(eotToken), decodingOptions_(std::move(decodingOptions)),
      random_(seed ? *seed : std::random_device{}()) {}

std::pair<int, float> GreedyTokenSampler::sample(const platform::nn::MultiArray& logits) {
  widened_.load(logits, 0);
  return choose(widened_);
}

std::pair<int, float> GreedyTokenSampler::choose(WidenedLogits& widened) {
  const int64_t V = widened.count();
  if (V <= 0) return {eotToken_, -std::numeric_limits<float>::infinity()};
  if (temperature_ == Float16(0)) {
    LogitPeak best = widened.peak();
    if (best.index < 0) {  // nothing above -inf: the first -inf, else the last (all NaN)
      const float* scores = widened.values().data();
      best.index = 0;
      while (scores[best.index] != best.value && best.index + 1 < V) ++best.index;
    }
    return {static_cast<int>(best.index), best.value - widened.logSumExp(0, V, best.value)};
  }
  float* scores = widened.values().data();
  // Scores widened to Float32 and divided there, then a Float32 softmax.
  const float inv = 1.0f / static_cast<float>(temperature_);
  for (int64_t i = 0; i < V; ++i) scores[i] *= inv;
  const float m = vec::maxOf(scores, static_cast<size_t>(V));
  const float sum = vec::sumExp(scores, static_cast<size_t>(V), m);
  for (int64_t i = 0; i < V; ++i) scores[i] = vec::expApprox(scores[i] - m);
  const int k = static_cast<int>(std::clamp<int64_t>(decodingOptions_.topK, 1, V));
  indices_.resize(static_cast<size_t>(V));
  for (int64_t i = 0; i < V; ++i) indices_[i] = static_cast<int>(i);
  auto byProbability = [&](int a, int b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
  std::partial_sort(indices_.begin(), indices_.begin() + k, indices_.end(), byProbability);
  float total = 0;
  for (int i = 0; i < k; ++i) total += scores[indices_[i]] / sum;
  const float threshold = std::uniform_real_distribution<float>(0.0f, 1.0f)(random_) * total;
  int chosen = indices_[0];
  float running = 0;
  for (int i = 0; i < k; ++i) {
    running += scores[indices_[i]] / sum;
    if (running >= threshold) { chosen = indices_[i]; break; }
  }
  return {chosen, std::log(scores[chosen] / sum)};
}

SamplingResult GreedyTokenSampler::update(std::vector<int> tokens, const platform::nn::MultiArray& logits,
                                          std::vector<float> logProbs) {
  auto [token, logProb] = sample(logits);
  tokens.push_back(token);
  logProbs.push_back(logProb);
  return {std::move(tokens), std::move(logProbs), token == eotToken_};
}

SamplingResult GreedyTokenSampler::finalize(std::vector<int> tokens, std::vector<float> logProbs) {
  if (tokens.empty() || tokens.back() != eotToken_) {
    tokens.push_back(eotToken_);
    logProbs.push_back(0.0f);
  }
  return {std::move(tokens), std::move(logProbs), true};
}

BeamSearchTokenSampler::BeamSearchTokenSampler(int beamSize, int eotToken, float patience)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience),
      maxCandidates_(static_cast<int>(static_cast<float>(beamSize) * patience)) {
  if (maxCandidates_ <= 0) {
    std::ostringstream text;
    text << "Invalid beam size " << beamSize << " or patience " << patience;
    throw std::invalid_argument(text.str());
  }
}

SamplingResult BeamSearchTokenSampler::update(std::vector<int>, const platform::nn::MultiArray&, std::vector<float>) {
  throw std::logic_error("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(std::vector<int>, std::vector<float>) {
  throw std::logic_error("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace murmeln
