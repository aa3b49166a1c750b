// The generation loops over the tiny model with the real Qwen3 tokenizer files: stop sets, token
// limits, cancellation, streamed text equal to the synchronous result and to a cache-free greedy
// reference, and prompt caches that continue a generation exactly.

#include <gtest/gtest.h>

#include <filesystem>

#include "MLX/Ops.hpp"
#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ParlanceCommon/KVCache/PromptCache.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "TinyLanguageModel.hpp"

namespace parlance {
namespace {

using mlx::Array;

TokenizerRef qwen3() {
  static TokenizerRef tokenizer =
      platform::tokenizers::Tokenizer::fromFolder(testsupport::depsDir() / "tokenizers" / "qwen3");
  return tokenizer;
}

std::shared_ptr<testing::TinyLanguageModel> model() {
  static auto m = testing::TinyLanguageModel::make();
  return m;
}

// Token by token, the pieces add up to the whole text and never show half a character; what is
// still held at the end comes out of flush.
TEST(StreamingDetokenizer, HoldsIncompleteCharactersAndFlushesTheRest) {
  const std::string text = "Key \xF0\x9D\x84\x9E and \xF0\x9F\x8E\xBB\nnext line \xE4\xBD\xA0\xE5\xA5\xBD";
  const std::vector<int> tokens = qwen3()->encode(text, false);
  ASSERT_GT(tokens.size(), qwen3()->encode("Key  and \nnext line ", false).size() + 3)
      << "the rare characters must span several tokens for this test to mean anything";
  NaiveStreamingDetokenizer detokenizer(qwen3());
  std::string joined;
  for (int token : tokens) {
    detokenizer.append(token);
    if (auto piece = detokenizer.next()) {
      EXPECT_EQ(piece->find("\xEF\xBF\xBD"), std::string::npos) << *piece;
      joined += *piece;
    }
  }
  if (auto rest = detokenizer.flush()) joined += *rest;
  EXPECT_EQ(joined, text);

  // A generation cut inside a character: next() keeps it back, flush() hands over what decodes.
  const std::vector<int> clef = qwen3()->encode("\xF0\x9D\x84\x9E", false);
  ASSERT_GT(clef.size(), 1u);
  NaiveStreamingDetokenizer cut(qwen3());
  cut.append(clef[0]);
  EXPECT_FALSE(cut.next().has_value());
  EXPECT_EQ(cut.flush(), qwen3()->decode(std::vector<int>{clef[0]}));
  EXPECT_FALSE(cut.flush().has_value());
}

// A piece ending in a lone line feed starts a new segment from its last token, so later pieces
// decode only from there; one ending in CR LF does not. A token that adds no visible text gives
// empty text, not "nothing yet".
TEST(StreamingDetokenizer, SegmentsRestartAfterALoneLineFeedAndInvisibleTokensGiveEmptyText) {
  const struct {
    const char* text;
    size_t segmentFrom;  // the token the segment starts with in the end
  } cases[] = {{"Hello\n", 1}, {"Hello\r\n", 0}, {"Hello\nthere", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const std::vector<int> tokens = qwen3()->encode(c.text, false);
    NaiveStreamingDetokenizer detokenizer(qwen3());
    std::string joined;
    for (int token : tokens) {
      detokenizer.append(token);
      joined += detokenizer.next().value_or("<absent>");
    }
    EXPECT_EQ(joined, c.text);
    ASSERT_EQ(qwen3()->decode(std::vector<int>{tokens[0]}), "Hello") << "the line ending follows in tokens of its own";
    const std::vector<int> expected(tokens.begin() + static_cast<std::ptrdiff_t>(c.segmentFrom), tokens.end());
    EXPECT_EQ(detokenizer.segmentTokens(), expected);
    EXPECT_EQ(detokenizer.segment(), qwen3()->decode(expected));
  }
  // A lone word-start marker decodes to nothing at the start of a text.
  static const TokenizerRef llama = platform::tokenizers::Tokenizer::fromFolder(testsupport::depsDir() / "tokenizers" / "llama2");
  const auto marker = llama->tokenToId("\xE2\x96\x81");
  ASSERT_TRUE(marker);
  NaiveStreamingDetokenizer detokenizer(llama);
  detokenizer.append(*marker);
  EXPECT_EQ(detokenizer.next(), std::optional<std::string>(""));
}

const std::vector<int> kPrompt = {72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 10, 65, 66, 67, 68, 69, 70};

Array promptArray() { return Array::fromVector(kPrompt, {static_cast<int64_t>(kPrompt.size())}); }

// Greedy tokens computed with no cache: the whole sequence is run again for every token.
std::vector<int> referenceTokens(int count) {
  std::vector<int> seq = kPrompt, out;
  for (int i = 0; i < count; ++i) {
    Array logits = (*model())(mlx::expandDims(Array::fromVector(seq, {static_cast<int64_t>(seq.size())}), 0), nullptr);
    int64_t n = logits.shape(1);
    int next = static_cast<int>(mlx::argmax(mlx::slice(logits, 1, n - 1, n), -1).item<uint32_t>());
    out.push_back(next);
    seq.push_back(next);
  }
  return out;
}

GenerateParameters greedy(std::optional<int> maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  p.prefillStepSize = 8;  // the 20-token prompt runs in three windows
  return p;
}

struct StreamResult {
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<GenerateCompletionInfo> info;
  int eventsAfterInfo = 0;
};

StreamResult drain(AsyncStream<Generation> stream) {
  StreamResult r;
  while (auto event = stream.next()) {
    if (r.info) ++r.eventsAfterInfo;
    if (auto c = event->chunk()) r.text += *c;
    if (auto t = event->toolCall()) r.calls.push_back(*t);
    if (auto i = event->info()) r.info = *i;
  }
  return r;
}

struct CacheSetup {
  const char* name;
  std::function<KVCacheList()> make;
  std::optional<int> kvBits;
};

std::vector<CacheSetup> cacheSetups() {
  return {
      {"simple", [] { return makePromptCacheWithLayerCount(2); }, std::nullopt},
      {"rotating", [] { return makePromptCacheWithLayerCount(2, 128); }, std::nullopt},
      {"chunked", [] { return KVCacheList{std::make_shared<ChunkedKVCache>(), std::make_shared<ChunkedKVCache>()}; },
       std::nullopt},
      {"quantized", [] { return makePromptCacheWithLayerCount(2); }, 8},
  };
}

TEST(Generate, StreamedTextEqualsSynchronousResultAndCacheFreeReferenceWithEveryCacheKind) {
  const int count = 24;
  auto reference = referenceTokens(count);
  std::string referenceText = qwen3()->decode(reference);
  for (const auto& setup : cacheSetups()) {
    SCOPED_TRACE(setup.name);
    auto params = greedy(count);
    params.kvBits = setup.kvBits;
    params.kvGroupSize = 32;
    TokenIterator iterator(promptArray(), model(), setup.make(), params);
    auto [stream, task] = generateTask(static_cast<int>(kPrompt.size()), {}, qwen3(), iterator);
    auto streamed = drain(stream);
    task.wait();
    ASSERT_TRUE(streamed.info);
    EXPECT_EQ(streamed.eventsAfterInfo, 0);
    EXPECT_EQ(streamed.info->stopReason, GenerateStopReason::length);
    EXPECT_EQ(streamed.info->generationTokenCount, count);
    EXPECT_EQ(streamed.info->promptTokenCount, static_cast<int>(kPrompt.size()));
    EXPECT_EQ(streamed.text, referenceText);

    TokenIterator again(promptArray(), model(), setup.make(), params);
    auto sync = generate(LMInput(promptArray()), again, {}, *qwen3(),
                         [](const std::vector<int>&) { return GenerateDisposition::more; });
    EXPECT_EQ(sync.tokens, reference);
    EXPECT_EQ(sync.output, streamed.text);
    if (setup.kvBits) {
      EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(again.cache[0]));
    }
  }
}

TEST(Generate, StopSetsLimitsAndStopTokenCounting) {
  auto reference = referenceTokens(16);
  // The first token that did not occur before, at index >= 3, becomes the stop token.
  size_t k = 3;
  while (std::find(reference.begin(), reference.begin() + static_cast<ptrdiff_t>(k), reference[k]) !=
         reference.begin() + static_cast<ptrdiff_t>(k))
    ++k;
  ASSERT_LT(k, reference.size());
  const int stopToken = reference[k];
  std::vector<int> expected(reference.begin(), reference.begin() + static_cast<ptrdiff_t>(k));

  struct Case {
    const char* name;
    GenerationConfiguration configuration;
    std::optional<int> maxTokens;
    bool includeStop;
    std::vector<int> tokens;
    GenerateStopReason reason;
    int counted;
  };
  std::string extra = *qwen3()->idToToken(stopToken);
  std::vector<Case> cases = {
      {"eos id", {{stopToken}, {}, std::nullopt}, std::nullopt, false, expected, GenerateStopReason::stop, static_cast<int>(k)},
      {"extra eos string", {{}, {extra, "<no-such-token>"}, std::nullopt}, std::nullopt, false, expected,
       GenerateStopReason::stop, static_cast<int>(k)},
      {"stop token counted", {{stopToken}, {}, std::nullopt}, std::nullopt, true,
       std::vector<int>(reference.begin(), reference.begin() + static_cast<ptrdiff_t>(k) + 1), GenerateStopReason::stop,
       static_cast<int>(k) + 1},
      {"limit 3", {}, 3, false, std::vector<int>(reference.begin(), reference.begin() + 3), GenerateStopReason::length, 3},
      {"limit 0", {}, 0, false, {}, GenerateStopReason::length, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenIterator iterator(promptArray(), model(), std::nullopt, greedy(c.maxTokens.value_or(64)));
    auto [stream, task] = generateTokenTask(20, c.configuration, qwen3(), iterator, c.includeStop);
    std::vector<int> tokens;
    std::optional<GenerateCompletionInfo> info;
    while (auto e = stream.next()) {
      if (auto t = e->token()) tokens.push_back(*t);
      if (auto i = e->info()) info = *i;
    }
    task.wait();
    EXPECT_EQ(tokens, c.tokens);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->stopReason, c.reason);
    EXPECT_EQ(info->generationTokenCount, c.counted);
  }
  // The stop token never reaches the text stream and is not counted there.
  TokenIterator iterator(promptArray(), model(), std::nullopt, greedy(64));
  auto [stream, task] = generateTask(20, {{stopToken}, {}, std::nullopt}, qwen3(), iterator);
  auto r = drain(stream);
  task.wait();
  EXPECT_EQ(r.text, qwen3()->decode(expected));
  EXPECT_EQ(r.info->generationTokenCount, static_cast<int>(k));
}

TEST(Generate, ConsumerCancellationEndsAnUnboundedGeneration) {
  // No token limit and no stop token: only the cancellation can end this task.
  TokenIterator iterator(promptArray(), model(), std::nullopt, greedy(std::nullopt));
  auto [stream, task] = generateTask(20, {}, qwen3(), iterator);
  ASSERT_TRUE(stream.next());
  stream.cancel();
  task.wait();
  EXPECT_TRUE(task.isCancelled());

  // Cancelling the task itself ends the loop with the reason `cancelled`.
  TokenIterator raw(promptArray(), model(), std::nullopt, greedy(std::nullopt));
  auto [tokens, rawTask] = generateTokenTask(20, {}, qwen3(), raw);
  ASSERT_TRUE(tokens.next());
  rawTask.cancel();
  std::optional<GenerateCompletionInfo> info;
  while (auto e = tokens.next())
    if (auto i = e->info()) info = *i;
  rawTask.wait();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->stopReason, GenerateStopReason::cancelled);
}

// A step that throws on the generation thread (cache quantization to an unsupported 7 bits, once
// the cache passes 22 positions) ends both streams with that error after the tokens generated
// before it.
TEST(Generate, AStepErrorEndsTheStreamWithThatError) {
  auto params = greedy(40);
  params.kvBits = 7;
  params.kvGroupSize = 32;
  params.quantizedKVStart = 22;
  TokenIterator text(promptArray(), model(), std::nullopt, params);
  auto [stream, task] = generateTask(20, {}, qwen3(), text);
  EXPECT_THROW(
      {
        while (stream.next()) {
        }
      },
      mlx::Error);
  task.wait();

  TokenIterator raw(promptArray(), model(), std::nullopt, params);
  auto [tokens, rawTask] = generateTokenTask(20, {}, qwen3(), raw);
  std::vector<int> ids;
  try {
    while (auto e = tokens.next())
      if (auto t = e->token()) ids.push_back(*t);
    ADD_FAILURE() << "the raw stream ended without the error";
  } catch (const mlx::Error& e) {
    EXPECT_NE(std::string(e.what()).find("[quantize]"), std::string::npos) << e.what();
  }
  rawTask.wait();
  EXPECT_EQ(ids, referenceTokens(2));
}

TEST(Generate, SynchronousCallbackStopIsCancelled) {
  TokenIterator iterator(promptArray(), model(), std::nullopt, greedy(10));
  auto info = generateCompletion(LMInput(promptArray()), iterator, {}, *qwen3(), [](int) { return GenerateDisposition::stop; });
  EXPECT_EQ(info.generationTokenCount, 1);
  EXPECT_EQ(info.stopReason, GenerateStopReason::cancelled);
  auto result = generate(kPrompt, greedy(5), model(), *qwen3(), {}, [](const std::vector<int>&) {
    return GenerateDisposition::more;
  });
  EXPECT_EQ(result.tokens, referenceTokens(5));
  EXPECT_EQ(result.promptTokenCount(), 20);
  EXPECT_EQ(result.promptTokens(), kPrompt);
}

TEST(Generate, SavedPromptCacheContinuesTheGenerationIdentically) {
  const int first = 10, second = 12;
  auto reference = referenceTokens(first + second);
  auto dir = std::filesystem::temp_directory_path() / ("parlance-prompt-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& setup : cacheSetups()) {
    SCOPED_TRACE(setup.name);
    auto params = greedy(first);
    params.kvBits = setup.kvBits;
    params.kvGroupSize = 32;
    KVCacheList cache = setup.make();
    TokenIterator iterator(promptArray(), model(), cache, params);
    auto [stream, task] = generateTokenTask(20, {}, qwen3(), iterator);
    std::vector<int> tokens;
    while (auto e = stream.next())
      if (auto t = e->token()) tokens.push_back(*t);
    task.wait();
    ASSERT_EQ(tokens, std::vector<int>(reference.begin(), reference.begin() + first));

    // The loop ran on its own copy of the iterator, sharing the cache objects; only quantization
    // replaces entries of the copy's list, so that case replays the same steps to get them.
    KVCacheList toSave = cache;
    if (setup.kvBits) {
      TokenIterator replay(promptArray(), model(), setup.make(), params);
      for (int i = 0; i < first; ++i) replay.next();
      toSave = replay.cache;
    }
    auto file = dir / (std::string(setup.name) + ".safetensors");
    savePromptCache(file, toSave, {{"model", "tiny"}});

    auto [loaded, metadata] = loadPromptCache(file);
    EXPECT_EQ(metadata.at("model"), "tiny");
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]->offset(), static_cast<int64_t>(kPrompt.size()) + first);
    // The last returned token has been fed already; take it back and feed it again as the prompt.
    ASSERT_EQ(trimPromptCache(loaded, 1), 1);
    auto next = greedy(second);
    next.kvBits = setup.kvBits;
    next.kvGroupSize = 32;
    TokenIterator cont(Array::fromVector(std::vector<int>{tokens.back()}, {1}), model(), loaded, next);
    std::vector<int> continued;
    while (auto t = cont.next()) continued.push_back(*t);
    EXPECT_EQ(continued, std::vector<int>(reference.begin() + first, reference.end()));
  }
  std::filesystem::remove_all(dir);
}

// A model that writes a fixed token script, one token per step, whatever its input.
class ScriptedModel : public LanguageModel {
 public:
  explicit ScriptedModel(std::vector<int> script) : script_(std::move(script)) {}
  PrepareResult prepare(const LMInput& input, KVCacheList&, std::optional<int>) override { return input.text; }
  using LanguageModel::operator();
  Array operator()(const Array& inputs, KVCacheList*) override {
    int token = script_[std::min(step_++, script_.size() - 1)];
    std::vector<float> row(kVocabulary, 0.0f);
    row[static_cast<size_t>(token)] = 1.0f;
    Array last = Array::fromVector(row, {1, 1, kVocabulary});
    return mlx::broadcastTo(last, {1, inputs.shape(1), kVocabulary});
  }
  KVCacheList newCache(const std::optional<GenerateParameters>&) const override { return {}; }

 private:
  static constexpr int64_t kVocabulary = 152000;
  std::vector<int> script_;
  size_t step_ = 0;
};

TEST(Generate, ToolCallsAreEmittedInOrderAndHeldTextIsFlushed) {
  const std::string text =
      "Sure <tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call><tool_call>{\"name\": \"b\", "
      "\"arguments\": {\"x\": 1}}</tool_call> then <tool_call>{broken}</tool_call> and <tool";
  auto script = qwen3()->encode(text, false);
  auto scripted = std::make_shared<ScriptedModel>(script);
  auto params = greedy(static_cast<int>(script.size()));
  TokenIterator iterator(promptArray(), scripted, std::nullopt, params);
  auto [stream, task] = generateTask(20, {}, qwen3(), iterator);
  std::vector<std::string> order;
  std::string chunks;
  while (auto e = stream.next()) {
    if (auto c = e->chunk()) chunks += *c;
    if (auto t = e->toolCall()) order.push_back(t->function.name);
  }
  task.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(chunks, "Sure  then <tool_call>{broken}</tool_call> and <tool");
}

}  // namespace
}  // namespace parlance
