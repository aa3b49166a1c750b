#include "Parlance/LoRA/LoRATrain.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <stdexcept>

#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlance {

namespace fs = std::filesystem;
using mlx::Array;

LoRABatchIterator::LoRABatchIterator(std::vector<std::string> data, int size, TokenizerRef t, bool training)
    : dataset(std::move(data)), batchSize(size), tokenizer(std::move(t)), train(training), random_(std::random_device{}()) {
  indices.resize(dataset.size());
  std::iota(indices.begin(), indices.end(), size_t{0});
  if (train) std::shuffle(indices.begin(), indices.end(), random_);
}

std::optional<LoRABatchIterator::Batch> LoRABatchIterator::next() {
  if (index >= indices.size()) {
    if (!train || indices.empty()) return std::nullopt;
    std::shuffle(indices.begin(), indices.end(), random_);
    index = 0;
  }
  const size_t end = std::min(indices.size(), index + static_cast<size_t>(std::max(batchSize, 1)));
  std::vector<std::vector<int>> rows;
  for (size_t p = index; p < end; ++p) rows.push_back(tokenizer->encode(dataset[indices[p]], true));
  index = end;
  std::vector<int32_t> lengths;
  size_t longest = 0;
  for (const auto& r : rows) {
    lengths.push_back(static_cast<int32_t>(r.size()));
    longest = std::max(longest, r.size());
  }
  if (longest > 2048) std::cout << "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data to save memory.\n";
  const auto n = static_cast<int64_t>(rows.size()), width = static_cast<int64_t>(longest);
  std::vector<int32_t> tokens(static_cast<size_t>(n * width), 0);
  for (int64_t r = 0; r < n; ++r) std::copy(rows[r].begin(), rows[r].end(), tokens.begin() + r * width);
  const Array all = Array::fromVector(tokens, {n, width});
  const int64_t cols = std::max<int64_t>(width - 1, 0);
  return Batch{mlx::slice(all, {0, 0}, {n, cols}), mlx::slice(all, {0, 1}, {n, cols + 1}),
               Array::fromVector(lengths, {n})};
}

namespace LoRATrain {

namespace {

// The decimal style of progress texts: grouped thousands and at most three fraction digits.
std::string decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-∞" : "+∞";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", std::fabs(value));
  std::string text = buffer;
  std::string whole = text.substr(0, text.find('.')), fraction = text.substr(text.find('.') + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<size_t>(i), ",");
  const bool negative = value < 0 && (whole != "0" || !fraction.empty());
  return (negative ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

std::string Progress::description() const {
  const std::string n = "Iteration " + std::to_string(iteration + 1) + ": ";
  switch (kind) {
    case Kind::train:
      return n + "training loss " + decimal(trainingLoss) + ", iterations/sec " + decimal(iterationsPerSecond) +
             ", Tokens/sec " + decimal(tokensPerSecond);
    case Kind::validation:
      return n + "validation loss " + decimal(validationLoss) + ", validation time " + decimal(validationTime) + "s";
    case Kind::save:
      return n + "saved weights to " + platform::http::percentEncodePath(url.string());
  }
  return n;
}

std::pair<Array, Array> loss(LLMModel& model, const Array& inputs, const Array& targets, const Array& lengths) {
  const Array logits = mlx::astype(model(inputs, nullptr), mlx::float32);
  // Row r holds lengths[r] tokens, so its targets at columns 0 .. lengths[r] - 2 are real; the
  // columns after them are padding.
  const Array columns = mlx::reshape(mlx::arange(0.0, static_cast<double>(inputs.shape(1)), 1.0, mlx::int32), {1, -1});
  const Array mask = mlx::astype(mlx::less(columns, mlx::expandDims(mlx::subtract(lengths, Array(1)), 1)), mlx::float32);
  const Array ntoks = mlx::astype(mlx::sum(mask), mlx::int32);
  const Array ce = mlx::crossEntropy(logits, targets);
  return {mlx::divide(mlx::sum(mlx::multiply(ce, mask)), mlx::astype(ntoks, mlx::float32)), ntoks};
}

float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& lossFunction,
               const TokenizerRef& tokenizer, int batchSize, int batchCount) {
  LoRABatchIterator batches(dataset, batchSize, tokenizer, false);
  double weighted = 0;
  int64_t tokens = 0;
  for (int i = 0;; ++i) {
    auto batch = batches.next();
    if (!batch) break;
    auto [l, n] = lossFunction(model, batch->inputs, batch->targets, batch->lengths);
    const int64_t count = n.item<int64_t>();
    weighted += static_cast<double>(l.item<float>()) * static_cast<double>(count);
    tokens += count;
    if (batchCount != 0 && i + 1 >= batchCount) break;
  }
  return static_cast<float>(weighted / static_cast<double>(tokens));
}

void saveLoRAWeights(LLMModel& model, const fs::path& url) {
  const auto parameters = model.trainableParameters();
  mlx::saveSafetensors(url, std::map<std::string, Array>(parameters.begin(), parameters.end()), {});
}

void train(LLMModel& model, const std::vector<std::string>& trainTexts, const std::vector<std::string>& validate,
           mlx::nn::Optimizer& optimizer, const LossFunction& lossFunction, const TokenizerRef& tokenizer,
           const Parameters& parameters, const std::function<ProgressDisposition(const Progress&)>& progress) {
  if (parameters.batchSize < 1 || parameters.stepsPerReport < 1 || parameters.stepsPerEval < 1 ||
      (parameters.adapterURL && parameters.saveEvery < 1))
    throw std::invalid_argument("LoRA training needs a batch size, report, evaluation and save cadence of at least 1.");
  if (parameters.iterations < 1) return;
  LoRABatchIterator batches(trainTexts, parameters.batchSize, tokenizer, true);
  double start = now();
  std::vector<float> losses;
  int64_t tokens = 0;
  for (int i = 0;; ++i) {
    auto batch = batches.next();
    if (!batch) return;  // nothing to train on
    auto step = mlx::nn::valueAndGrad(model, [&] {
      auto [l, n] = lossFunction(model, batch->inputs, batch->targets, batch->lengths);
      return std::vector<Array>{l, n};
    });
    optimizer.update(model, step.gradients);
    losses.push_back(step.values[0].item<float>());
    tokens += step.values[1].item<int64_t>();

    if ((i + 1) % parameters.stepsPerReport == 0) {
      const double elapsed = now() - start;
      Progress p;
      p.kind = Progress::Kind::train;
      p.iteration = i;
      p.trainingLoss = static_cast<float>(std::accumulate(losses.begin(), losses.end(), 0.0) / static_cast<double>(losses.size()));
      p.iterationsPerSecond = parameters.stepsPerReport / elapsed;
      p.tokensPerSecond = static_cast<double>(tokens) / elapsed;
      if (progress(p) == ProgressDisposition::stop) return;
      start = now();
      losses.clear();
      tokens = 0;
    }
    if (i == 0 || (i + 1) % parameters.stepsPerEval == 0) {
      const double t0 = now();
      Progress p;
      p.kind = Progress::Kind::validation;
      p.iteration = i;
      p.validationLoss = evaluate(model, validate, lossFunction, tokenizer, parameters.batchSize, parameters.validationBatches);
      p.validationTime = now() - t0;
      if (progress(p) == ProgressDisposition::stop) return;
      start = now();
    }
    if (parameters.adapterURL && (i + 1) % parameters.saveEvery == 0) {
      saveLoRAWeights(model, *parameters.adapterURL);
      Progress p;
      p.kind = Progress::Kind::save;
      p.iteration = i;
      p.url = *parameters.adapterURL;
      if (progress(p) == ProgressDisposition::stop) return;
      start = now();
    }
    if (i + 1 >= parameters.iterations) return;
  }
}

}  // namespace LoRATrain
}  // namespace parlance
