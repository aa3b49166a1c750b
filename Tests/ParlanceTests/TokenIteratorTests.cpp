// Token iterator steps, model input/output values and completion figures.

#include <gtest/gtest.h>

#include "MLX/Ops.hpp"
#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ParlanceCommon/JSONValue.hpp"
#include "TinyLanguageModel.hpp"

namespace parlance {
namespace {

using mlx::Array;

// Records what the iterator hands it; the model counts its forward steps.
class RecordingProcessor final : public LogitProcessor {
 public:
  explicit RecordingProcessor(std::shared_ptr<testing::TinyLanguageModel> m, std::vector<std::string>* log)
      : model_(std::move(m)), log_(log) {}
  void prompt(const Array& p) override {
    log_->push_back("prompt " + std::to_string(p.size()) + " after " + std::to_string(model_->forwardCalls) + " steps");
  }
  Array process(const Array& logits) override { return logits; }
  void didSample(const Array&) override { log_->push_back("sample"); }
  std::unique_ptr<LogitProcessor> clone() const override { return std::make_unique<RecordingProcessor>(*this); }

 private:
  std::shared_ptr<testing::TinyLanguageModel> model_;
  std::vector<std::string>* log_;
};

class LogitsModel final : public testing::TinyLanguageModel {
 public:
  using TinyLanguageModel::TinyLanguageModel;
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int>) override {
    Array logits = (*this)(mlx::expandDims(input.text.tokens, 0), &cache);
    return LMOutput{logits, LMOutput::State{Array(1.0f)}};
  }
};

TEST(TokenIterator, LimitsStepsAndCopies) {
  auto model = testing::TinyLanguageModel::make();
  Array prompt = mlx::arange(0.0, 12.0, 1.0, mlx::int32);
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = 0;
  model->forwardCalls = 0;
  TokenIterator none(prompt, model, std::nullopt, p);
  EXPECT_FALSE(none.next());
  EXPECT_EQ(model->forwardCalls, 1);  // the first token was scheduled anyway

  p.maxTokens = 1;
  model->forwardCalls = 0;
  TokenIterator one(prompt, model, std::nullopt, p);
  EXPECT_TRUE(one.next());
  EXPECT_FALSE(one.next());
  EXPECT_EQ(model->forwardCalls, 2);
  EXPECT_EQ(one.cache[0]->offset(), 13);

  p.maxTokens = 5;
  TokenIterator original(prompt, model, std::nullopt, p);
  TokenIterator copy = original;
  copy.next();
  copy.next();
  EXPECT_EQ(original.tokenCount, 0);
  EXPECT_EQ(copy.tokenCount, 2);

  std::vector<std::string> log;
  model->forwardCalls = 0;
  TokenIterator recorded(LMInput(prompt), model, std::nullopt, std::make_unique<RecordingProcessor>(model, &log),
                         std::make_shared<ArgMaxSampler>(), 4, 2);
  recorded.next();
  recorded.next();
  EXPECT_EQ(log, (std::vector<std::string>{"prompt 12 after 0 steps", "sample", "sample", "sample"}));
  EXPECT_EQ(model->prefillCalls, 2);  // windows of 4: two prefill chunks, the last window as the first step

  // A prepare that returns logits: the first token comes from them and no state is kept.
  auto logitsModel = std::make_shared<LogitsModel>(testing::TinyConfig{});
  mlx::nn::materialize(*logitsModel, 7);
  p.maxTokens = 3;
  TokenIterator fromLogits(prompt, logitsModel, std::nullopt, p);
  EXPECT_FALSE(fromLogits.state);
  EXPECT_TRUE(fromLogits.next());
}

TEST(ModelValues, InputSlicingThwAndSummaries) {
  LMInput::Text text(mlx::arange(0.0, 6.0, 1.0, mlx::int32));
  EXPECT_FALSE(text.slice(1, 3).mask);
  LMInput::Text masked(mlx::arange(0.0, 6.0, 1.0, mlx::int32), mlx::ones({6}));
  EXPECT_EQ(masked.slice(1, 3).mask->shape(), (mlx::Shape{2}));
  EXPECT_EQ(masked.sliceText(1, 3).mask->shape(), (mlx::Shape{6}));
  THW thw{2, 3, 4};
  EXPECT_EQ(thw.product(), 24);
  EXPECT_EQ(thw.values(), std::make_tuple(int64_t{2}, int64_t{3}, int64_t{4}));

  GenerateCompletionInfo info{10, 4, 2.0, 0.5, GenerateStopReason::length};
  EXPECT_EQ(info.summary(), "Prompt:     10 tokens, 5 tokens/s, 2s\nGeneration: 4 tokens, 8 tokens/s, 0.5s");

  auto model = testing::TinyLanguageModel::make();
  WeightMap weights{{"a", Array(1.0f)}};
  EXPECT_EQ(model->sanitize(weights, {{"format", "mlx"}}).size(), 1u);
  LMOutput out = (*model)(LMInput::Text(mlx::zeros({1, 2}, mlx::int32)), nullptr, LMOutput::State{Array(2.0f)});
  EXPECT_FALSE(out.state);

  auto parsed = json5("{a: 1, b: [2, 'x',], // note\n c: Infinity}");
  EXPECT_EQ(parsed["a"], 1);
  EXPECT_EQ(parsed["b"][1], "x");
}

}  // namespace
}  // namespace parlance
