// The Gemma family on its tiny checkpoints (Tests/Fixtures/fixtures_llm_gemma.py), loaded through
// LLMModelFactory from the loopback hub: the forward pass equals the float64 reference; two turns
// on kept caches (the second starting past the sliding window, as a chat's second turn does) and
// then one-token steps equal the one pass; with the caches quantized to 4 bits after the first
// turn, as the application's key-value setting does, decoding runs and stays close; the original
// export's layout loads to the same model.

#include <gtest/gtest.h>

#include <cmath>

#include "Parlance/LLMModel.hpp"
#include "Parlance/Models/Gemma.hpp"
#include "Parlance/Models/Gemma3nText.hpp"
#include "ParlanceCommon/ChatSession.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "TinyCheckpoints.hpp"

namespace parlance {
namespace {

using mlx::Array;
using testing::loadLayout;
using testing::TinyCase;

// Tolerances relative to 1 + the largest reference logit, as in the model-type table test.
constexpr double kReferenceTolerance = 5e-5;
constexpr double kCacheTolerance = 2e-5;
// 4-bit keys and values against the float pass (seen: below 0.13, and 0.3 where a sparse MLP
// amplifies the noise; 8 bits give a twelfth of that).
constexpr double kQuantizedTolerance = 0.35;

// Runs tokens [from, to) as one turn: the model's prompt preparation (chunks of 3 where it
// prefills in chunks), then its remainder as one step. Returns the remainder's first position
// and logits.
std::pair<int64_t, Array> turn(LanguageModel& model, const Array& tokens, int64_t from, int64_t to, KVCacheList& caches) {
  const Array prompt = mlx::reshape(mlx::slice(tokens, 1, from, to), {to - from});
  const Array rest = std::get<LMInput::Text>(model.prepare(LMInput(prompt), caches, 3)).tokens;
  return {to - rest.size(), model(mlx::expandDims(rest, 0), &caches)};
}

class GemmaFamily : public ::testing::TestWithParam<std::string> {};

TEST_P(GemmaFamily, MatchesTheReferenceInOnePassAcrossTurnsAndWithQuantizedCaches) {
  const TinyCase c = testing::loadTinyCase(GetParam());
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  auto model = loadLayout(hub, cache.path(), c, "converted");
  ASSERT_TRUE(std::dynamic_pointer_cast<LLMModel>(model));

  const Array tokens = c.tokens();
  const int64_t T = tokens.shape(1);
  // Named, not bound: lambdas below capture it.
  const auto onePass = testing::checkOnePass(*model, c, kReferenceTolerance);
  const Array& whole = onePass.first;
  const double scale = onePass.second;
  if (HasFailure()) return;

  const int64_t chunk = c.manifest.at("chunk").get<int>(), decode = c.manifest.at("decode").get<int>();
  const int64_t window = c.manifest.at("window").get<int>();
  ASSERT_GT(chunk, window) << "the second turn must start past the sliding window";
  ASSERT_LE(2 * chunk + decode, T);
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4-bit caches" : "float caches");
    const double tolerance = (quantized ? kQuantizedTolerance : kCacheTolerance) * scale;
    KVCacheList caches = model->newCache(GenerateParameters{});
    auto check = [&](int64_t start, const Array& logits) {
      SCOPED_TRACE("positions from " + std::to_string(start));
      EXPECT_LE(testing::maxAbsDifference(logits, mlx::slice(whole, 1, start, start + logits.shape(1))), tolerance);
    };
    auto [start, logits] = turn(*model, tokens, 0, chunk, caches);
    check(start, logits);
    if (quantized) maybeQuantizeKVCache(caches, 4, c.manifest.at("kv_group").get<int>(), 0);
    std::tie(start, logits) = turn(*model, tokens, chunk, T - decode, caches);
    check(start, logits);
    for (int64_t t = T - decode; t < T; ++t) check(t, (*model)(mlx::slice(tokens, 1, t, t + 1), &caches));
  }

  const auto layouts = c.manifest.at("layouts").get<std::vector<std::string>>();
  if (std::find(layouts.begin(), layouts.end(), "unconverted") != layouts.end()) {
    auto unconverted = loadLayout(hub, cache.path(), c, "unconverted");
    EXPECT_LE(testing::maxAbsDifference((*unconverted)(tokens, nullptr), whole), kCacheTolerance * scale);
  }
}

TEST_P(GemmaFamily, ItsConfigurationWrittenBackLoadsTheSameModel) {
  testing::checkWrittenBackConfiguration(testing::loadTinyCase(GetParam()), kReferenceTolerance);
}

// Named here, not read from the fixtures: tests are listed before the fixtures are built.
const std::vector<std::string> kCases = {"gemma", "gemma2", "gemma3_text", "gemma3", "gemma3_chat", "gemma3n", "gemma3n_nested"};

INSTANTIATE_TEST_SUITE_P(TinyCheckpoints, GemmaFamily, ::testing::ValuesIn(kCases), [](const auto& info) { return info.param; });

TEST(GemmaFamilyCoverage, EveryFixtureCaseIsTested) {
  const auto built = parseConfigurationText(readBoundedFile(testsupport::fixturesDir() / "llm" / "gemma_cases.json"));
  EXPECT_EQ(built.get<std::vector<std::string>>(), kCases) << "gemma_cases.json and kCases differ";
}

// A cache bounded by maxKVSize (RotatingKVCache with keep 4) holds fewer keys than a chat's second
// turn has positions before it: the soft-capped attention's mask must be the cache's own.
TEST(GemmaFamilyBoundedCache, Gemma2TurnsPastMaxKVSizeAttendOverWhatTheCacheKeeps) {
  const TinyCase c = testing::loadTinyCase("gemma2");
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  auto model = loadLayout(hub, cache.path(), c, "converted");
  ASSERT_TRUE(std::dynamic_pointer_cast<Gemma2Model>(model));
  GenerateParameters bounded;
  bounded.maxKVSize = 6;
  KVCacheList caches = model->newCache(bounded);
  ASSERT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(caches.front()));
  const Array tokens = c.tokens();
  for (int64_t from : {0, 7}) {
    auto [start, logits] = turn(*model, tokens, from, from + 7, caches);
    EXPECT_EQ(logits.shape(1), from + 7 - start);
    EXPECT_TRUE(std::isfinite(testing::maxAbs(logits)));
  }
}

// Gemma 3n from input embeddings: the scaled embedding of the ids gives the logits of the ids,
// with the per-layer inputs taken from the ids or passed in. A given causal mask over the whole
// pass serves every layer; the sliding layers cut it to their window, so it gives the logits of
// the caches' own masks.
TEST(Gemma3nInputs, EmbeddingsAndAGivenMaskGiveTheLogitsOfTheIds) {
  const TinyCase c = testing::loadTinyCase("gemma3n");
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  auto model = std::dynamic_pointer_cast<Gemma3nTextModel>(loadLayout(hub, cache.path(), c, "converted"));
  ASSERT_TRUE(model);
  const Gemma3nLanguageModel& lm = *model->languageModel;
  const Array tokens = c.tokens();
  const int64_t T = tokens.shape(1);
  ASSERT_GT(T, c.manifest.at("window").get<int>());
  const Array whole = (*model)(tokens, nullptr);
  const double tolerance = kCacheTolerance * (1.0 + testing::maxAbs(whole));

  const Array embedded = (*lm.embedTokens)(tokens);
  const Array embeds = mlx::multiply(embedded, mlx::astype(Array(std::sqrt(float(lm.config.hiddenSize))), embedded.dtype()));
  EXPECT_LE(testing::maxAbsDifference((*model)(tokens, embeds, std::nullopt, nullptr), whole), tolerance);
  KVCacheList caches = lm.newCache();
  EXPECT_LE(testing::maxAbsDifference(lm(std::nullopt, embeds, std::nullopt, caches, lm.getPerLayerInputs(tokens)), whole),
            tolerance);
  const Array causal = mlx::tril(mlx::ones({T, T}, mlx::bool_));
  EXPECT_LE(testing::maxAbsDifference((*model)(tokens, std::nullopt, AttentionMaskMode::array(causal), nullptr), whole),
            tolerance);
  // A mask wider than the keys keeps its first key-length columns (one token, so the sliding
  // layers' window still spans the whole mask).
  const Array first = mlx::slice(tokens, 1, 0, 1);
  const Array wider = mlx::concatenate({mlx::ones({1, 1}, mlx::bool_), mlx::zeros({1, 2}, mlx::bool_)}, 1);
  EXPECT_LE(testing::maxAbsDifference((*model)(first, std::nullopt, AttentionMaskMode::array(wider), nullptr),
                                      (*model)(first, nullptr)),
            tolerance);

  auto failure = [&](const std::optional<Array>& ids, const std::optional<Array>& inputsEmbeds) -> std::string {
    try {
      (*model)(ids, inputsEmbeds, std::nullopt, nullptr);
    } catch (const ProgrammingError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(failure(std::nullopt, std::nullopt), "Either inputs or inputsEmbeds must be provided");
  EXPECT_EQ(failure(std::nullopt, embeds), "Cannot generate per layer inputs without input ids");
}

// The real Gemma 3 tokenizer and chat template drive a chat of two turns, the second starting past
// the sliding window, with the application's generation settings (4-bit key-value caches in
// groups of 64 from the first position, sampling), as the summary engine runs a model.
TEST(GemmaChat, TheGemma3TemplateDrivesTwoTurnsWithQuantizedCaches) {
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  const std::string repo = "verbatrix-test/tiny-gemma3";
  for (const auto& entry : std::filesystem::directory_iterator(testing::tinyCheckpointDir("gemma3_chat") / "converted"))
    hub.addTree(repo, entry.path().filename().string(), entry.path());
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
    hub.addTree(repo, file, testsupport::depsDir() / "tokenizers" / "gemma3" / file);
  platform::modelhub::HubClient client(testing::hubOptions(hub, cache.path()));
  auto container = LLMModelFactory::shared()->loadContainer(client, ModelConfiguration(repo));

  auto input = UserInput::chat({Chat::Message::system("You are terse."), Chat::Message::user("Summarise the call.")});
  const auto tokens = container->prepare(input).text.tokens.toVector<int>();
  EXPECT_EQ(container->tokenizer()->decode(tokens),
            "<bos><start_of_turn>user\nYou are terse.\n\nSummarise the call.<end_of_turn>\n<start_of_turn>model\n");
  ASSERT_GT(tokens.size(), 8u) << "the first turn must pass the sliding window";

  GenerateParameters parameters;
  parameters.maxTokens = 6;
  parameters.kvBits = 4;
  parameters.kvGroupSize = 64;
  parameters.quantizedKVStart = 0;
  parameters.temperature = 0.7f;
  parameters.topP = 0.8f;
  ChatSession session(container, "You are terse.", parameters);
  EXPECT_NO_THROW(session.respond("Summarise the call."));
  EXPECT_NO_THROW(session.respond("And the action items?"));
}

}  // namespace
}  // namespace parlance
