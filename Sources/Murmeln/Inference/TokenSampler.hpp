#pragma once
// Token samplers over Float16 logits. Greedy: arg-max at temperature 0, else a draw among the
// topK most probable tokens of the temperature-scaled softmax (a topK below 1 keeps one, one past
// the vocabulary keeps them all); the reported log-probability is over the whole vocabulary at
// that temperature (not renormalised over the K candidates).

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "Murmeln/Core/DecodingOptions.hpp"
#include "Murmeln/Inference/WidenedLogits.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace murmeln {

struct SamplingResult {
  std::vector<int> tokens;
  std::vector<float> logProbs;
  bool completed = false;
};

class TokenSampling {
 public:
  virtual ~TokenSampling() = default;
  virtual SamplingResult update(std::vector<int> tokens, const platform::nn::MultiArray& logits,
                                std::vector<float> logProbs) = 0;
  virtual SamplingResult finalize(std::vector<int> tokens, std::vector<float> logProbs) = 0;
};

class GreedyTokenSampler final : public TokenSampling {
 public:
  // `seed` makes draws at temperature > 0 reproducible; without one the generator is seeded
  // from the system's random device.
  GreedyTokenSampler(platform::nn::Float16 temperature, int eotToken, DecodingOptions decodingOptions,
                     std::optional<uint64_t> seed = std::nullopt);

  SamplingResult update(std::vector<int> tokens, const platform::nn::MultiArray& logits,
                        std::vector<float> logProbs) override;
  SamplingResult finalize(std::vector<int> tokens, std::vector<float> logProbs) override;

  platform::nn::Float16 temperature() const { return temperature_; }
  int eotToken() const { return eotToken_; }
  const DecodingOptions& decodingOptions() const { return decodingOptions_; }

  // (token, log-probability) for one vector of logits.
  std::pair<int, float> sample(const platform::nn::MultiArray& logits);
  // The same over logits already loaded into `widened` (the decoding loop reads them once for the
  // timestamp rule and the sampler); at a temperature above 0 it overwrites the widened values.
  std::pair<int, float> choose(WidenedLogits& widened);

 private:
  platform::nn::Float16 temperature_;
  int eotToken_;
  DecodingOptions decodingOptions_;
  std::mt19937_64 random_;
  WidenedLogits widened_;
  std::vector<int> indices_;
};

// Holds a beam-search configuration; its sampling operations are not available.
class BeamSearchTokenSampler final : public TokenSampling {
 public:
  // Throws std::invalid_argument "Invalid beam size <b> or patience <p>" when beamSize × patience
  // (truncated) is not positive.
  BeamSearchTokenSampler(int beamSize, int eotToken, float patience = 1.0f);
  void reset() { finishedSequences_.clear(); }
  // Throw std::logic_error "Not implemented: ...".
  SamplingResult update(std::vector<int> tokens, const platform::nn::MultiArray& logits,
                        std::vector<float> logProbs) override;
  SamplingResult finalize(std::vector<int> tokens, std::vector<float> logProbs) override;
  int maxCandidates() const { return maxCandidates_; }

 private:
  int beamSize_;
  int eotToken_;
  float patience_;
  int maxCandidates_;
  std::vector<float> finishedSequences_;
};

}  // namespace murmeln
