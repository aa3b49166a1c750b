#pragma once
// LoRA fine-tuning of a language model whose trainable parameters are its adapters (see
// LoRAContainer::from with a model): batches of tokenized texts, a masked next-token cross
// entropy, an optimizer step per batch, progress reports that may stop the run, validation, and
// the adapter weights saved at a fixed cadence.

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "MLX/nn/Optimizers.hpp"
#include "Parlance/LLMModel.hpp"

namespace parlance {

// Batches of one list of texts: inputs and targets [rows, longest - 1] (the targets are the
// inputs shifted by one token, zero-padded) and each row's token count.
class LoRABatchIterator {
 public:
  struct Batch {
    mlx::Array inputs, targets, lengths;
  };
  // Training mode visits the texts in a shuffled order and never ends; evaluation mode visits them
  // in order once.
  LoRABatchIterator(std::vector<std::string> dataset, int batchSize, TokenizerRef tokenizer, bool train);
  std::optional<Batch> next();

  std::vector<std::string> dataset;
  int batchSize;
  TokenizerRef tokenizer;
  bool train;
  std::vector<size_t> indices;
  size_t index = 0;

 private:
  std::mt19937_64 random_;
};

namespace LoRATrain {

struct Parameters {
  int batchSize = 4;
  int iterations = 1000;
  int stepsPerReport = 10;
  int stepsPerEval = 100;
  int validationBatches = 10;  // 0: the whole validation list
  int saveEvery = 100;
  std::optional<std::filesystem::path> adapterURL;
};

struct Progress {
  enum class Kind { train, validation, save };
  Kind kind = Kind::train;
  int iteration = 0;  // 0-based step after which the event happens
  float trainingLoss = 0;
  double iterationsPerSecond = 0, tokensPerSecond = 0;
  float validationLoss = 0;
  double validationTime = 0;
  std::filesystem::path url;
  std::string description() const;
};

enum class ProgressDisposition { stop, more };

// (loss, token count) of a batch.
using LossFunction = std::function<std::pair<mlx::Array, mlx::Array>(LLMModel& model, const mlx::Array& inputs,
                                                                     const mlx::Array& targets, const mlx::Array& lengths)>;

// The mean cross entropy over each row's real targets: a text of n tokens has n - 1.
std::pair<mlx::Array, mlx::Array> loss(LLMModel& model, const mlx::Array& inputs, const mlx::Array& targets,
                                       const mlx::Array& lengths);

// Runs on the caller's thread; throws only a failure to save. `iterations` below 1 trains nothing.
void train(LLMModel& model, const std::vector<std::string>& train, const std::vector<std::string>& validate,
           mlx::nn::Optimizer& optimizer, const LossFunction& loss, const TokenizerRef& tokenizer,
           const Parameters& parameters, const std::function<ProgressDisposition(const Progress&)>& progress);

// The token-weighted mean loss over the first `batchCount` batches (all when 0).
float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               const TokenizerRef& tokenizer, int batchSize, int batchCount);

// The trainable parameters as one safetensors file (the adapter weight format).
void saveLoRAWeights(LLMModel& model, const std::filesystem::path& url);

}  // namespace LoRATrain
}  // namespace parlance
