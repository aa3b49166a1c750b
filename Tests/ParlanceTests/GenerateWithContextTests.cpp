// The generation entry points over a model context loaded from a tiny model folder: they take the
// model, the tokenizer and the stop tokens from the context, and the synchronous forms stop when
// their callback says so; memory measurement over the context.

#include <gtest/gtest.h>

#include <algorithm>

#include "ModelFolder.hpp"
#include "ParlanceCommon/Evaluate/GenerateWithContext.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace parlance {
namespace {

const std::vector<int> kPrompt = {72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 10, 65, 66};

GenerateParameters greedy(int maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

struct Streamed {
  std::string text;
  std::optional<GenerateCompletionInfo> info;
};

Streamed drain(AsyncStream<Generation> stream) {
  Streamed r;
  while (auto event = stream.next()) {
    if (auto c = event->chunk()) r.text += *c;
    if (auto i = event->info()) r.info = *i;
  }
  return r;
}

auto more = [](const std::vector<int>&) { return GenerateDisposition::more; };

TEST(GenerateWithContext, UsesTheContextsStopTokensAndStopsWhenTheCallbackSays) {
  testsupport::TempDir folder, cache;
  testing::writeTinyModelFolder(folder.path(), testing::Quantized::no);
  platform::modelhub::HubOptions options;
  options.downloadBase = cache.path();
  platform::modelhub::HubClient hub(options);
  testing::TinyModelFactory factory;
  ModelContext context = factory.load(hub, ModelConfiguration::directory(folder.path()), [](double) {});

  const LMInput input(mlx::Array::fromVector(kPrompt, {static_cast<int64_t>(kPrompt.size())}));
  const auto params = greedy(16);
  // Without stop tokens, then the first token at index >= 2 not seen before becomes the
  // configuration's end-of-sequence id.
  TokenIterator unstoppedIterator(input, context.model, std::nullopt, params);
  auto unstopped = generate(input, unstoppedIterator, GenerationConfiguration{}, *context.tokenizer, more).tokens;
  ASSERT_EQ(unstopped.size(), 16u);
  size_t k = 2;
  while (k < unstopped.size() && std::count(unstopped.begin(), unstopped.begin() + static_cast<ptrdiff_t>(k), unstopped[k]))
    ++k;
  ASSERT_LT(k, unstopped.size());
  const int stopToken = unstopped[k];
  const std::vector<int> expected(unstopped.begin(), unstopped.begin() + static_cast<ptrdiff_t>(k));
  context.configuration.eosTokenIds.insert(stopToken);

  auto viaContext = drain(generate(input, std::nullopt, params, context));
  auto viaConfiguration = drain(generate(input, std::nullopt, params, context.model,
                                         context.configuration.generationConfiguration(), context.tokenizer));
  EXPECT_EQ(viaContext.text, context.tokenizer->decode(expected));
  EXPECT_EQ(viaContext.text, viaConfiguration.text);
  ASSERT_TRUE(viaContext.info);
  EXPECT_EQ(viaContext.info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(viaContext.info->generationTokenCount, static_cast<int>(k));
  EXPECT_EQ(viaContext.info->promptTokenCount, static_cast<int>(kPrompt.size()));

  TokenIterator given(input, context.model, std::nullopt, params);
  EXPECT_EQ(drain(generate(input, context, given)).text, viaContext.text);

  auto [raw, task] = generateTokensTask(input, std::nullopt, params, context, /*includeStopToken=*/true);
  std::vector<int> rawTokens;
  while (auto event = raw.next())
    if (auto t = event->token()) rawTokens.push_back(*t);
  task.wait();
  auto withStop = expected;
  withStop.push_back(stopToken);
  EXPECT_EQ(rawTokens, withStop);

  EXPECT_EQ(generate(input, params, context, more).tokens, expected);
  int calls = 0;
  auto twoTokens = generate(input, params, context, [&](const std::vector<int>& tokens) {
    ++calls;
    return tokens.size() == 2 ? GenerateDisposition::stop : GenerateDisposition::more;
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(twoTokens.tokens, std::vector<int>(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(twoTokens.output, context.tokenizer->decode(twoTokens.tokens));

  auto info = generateCompletion(input, params, context, [](int) { return GenerateDisposition::stop; });
  EXPECT_EQ(info.generationTokenCount, 1);
  EXPECT_EQ(info.stopReason, GenerateStopReason::cancelled);

  // Memory measurement over the context: its tokenizer builds the prompt, its processor prepares
  // user input.
  auto measured = WiredMemoryUtils::tune(context, 7, params);
  EXPECT_EQ(measured.tokenCount, 7);
  EXPECT_EQ(measured.kvBytes, WiredMemoryUtils::tune(*context.model, *context.tokenizer, 7, params).kvBytes);
  WiredMemoryUtils::tune(UserInput("Hi"), context, params);
  EXPECT_EQ(factory.lastProcessor->rendered().size(), 1u);
}

}  // namespace
}  // namespace parlance
