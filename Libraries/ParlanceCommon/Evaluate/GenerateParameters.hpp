#pragma once
// The settings of one generation and the objects that turn each step's logits into a token.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MLX/Array.hpp"

namespace parlance {

// A step whose logits give no token to draw (NaN or +infinity from the model).
class GenerationError : public std::runtime_error {
 public:
  explicit GenerationError(const std::string& detail) : std::runtime_error("Generation failed: " + detail) {}
};

// Picks the next token from the logits of the last position, [batch, vocabulary] -> [batch].
class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  virtual mlx::Array sample(const mlx::Array& logits) = 0;
};

// Edits the logits before sampling; keeps its own state across the steps of one generation.
class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  virtual void prompt(const mlx::Array& prompt) = 0;
  virtual mlx::Array process(const mlx::Array& logits) = 0;
  virtual void didSample(const mlx::Array& token) = 0;
  virtual std::unique_ptr<LogitProcessor> clone() const = 0;
};

// A random state: a key that advances with every draw (split, keep one half, use the other).
class RandomState {
 public:
  RandomState();  // fresh key from the library's global sequence
  explicit RandomState(mlx::Array key) : key_(std::move(key)) {}
  mlx::Array nextKey();

 private:
  mlx::Array key_;
};

class ArgMaxSampler final : public LogitSampler {
 public:
  mlx::Array sample(const mlx::Array& logits) override;
};

// Throws GenerationError for a row holding NaN or +infinity, or one where nothing can be drawn.
class TopPSampler final : public LogitSampler {
 public:
  TopPSampler(float temperature, float topP, std::shared_ptr<RandomState> randomState = nullptr);
  mlx::Array sample(const mlx::Array& logits) override;
  mlx::Array temp, topP;
  std::shared_ptr<RandomState> randomState;
};

class CategoricalSampler final : public LogitSampler {
 public:
  explicit CategoricalSampler(float temperature, std::shared_ptr<RandomState> randomState = nullptr);
  mlx::Array sample(const mlx::Array& logits) override;
  mlx::Array temp;
  std::shared_ptr<RandomState> randomState;
};

// Repetition penalty over a ring of the most recent tokens.
class RepetitionContext final : public LogitProcessor {
 public:
  RepetitionContext(float repetitionPenalty, int repetitionContextSize);
  void prompt(const mlx::Array& prompt) override;
  mlx::Array process(const mlx::Array& logits) override;
  void didSample(const mlx::Array& token) override;
  std::unique_ptr<LogitProcessor> clone() const override { return std::make_unique<RepetitionContext>(*this); }

  std::vector<int> tokens;
  int index = 0;
  float repetitionPenalty;
  int repetitionContextSize;
};

struct GenerateParameters {
  int prefillStepSize = 512;
  std::optional<int> maxTokens;
  std::optional<int> maxKVSize;
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  float temperature = 0.6f;
  float topP = 1.0f;
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;

  std::shared_ptr<LogitSampler> sampler() const;
  std::unique_ptr<LogitProcessor> processor() const;
};

}  // namespace parlance
