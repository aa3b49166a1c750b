// The Gemma family's configuration records and the cache lists and layer maps they lead to.

#include <gtest/gtest.h>

#include <functional>

#include "MLX/Ops.hpp"
#include "Parlance/Models/Gemma.hpp"
#include "Parlance/Models/Gemma3Text.hpp"
#include "Parlance/Models/Gemma3nText.hpp"

namespace parlance {
namespace {

using mlx::Array;

Json gemma3nConfig() {
  return Json::parse(R"({"model_type": "gemma3n", "hidden_size": 32, "num_hidden_layers": 10, "intermediate_size": 48,
    "num_attention_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 64, "num_key_value_heads": 1,
    "num_kv_shared_layers": 4, "vocab_size_per_layer_input": 32, "sliding_window": 0, "max_position_embeddings": 512,
    "rope_local_base_freq": 10000, "rope_theta": 1000000, "final_logit_softcapping": 30,
    "layer_types": ["sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention", "full_attention",
                    "sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention", "full_attention"],
    "activation_sparsity_pattern": [0.95, 0, 0, 0, 0, 0, 0, 0, 0, 0], "hidden_size_per_layer_input": 4,
    "altup_num_inputs": 4, "altup_correct_scale": true, "altup_active_idx": 0, "laurel_rank": 2})");
}

Gemma3nTextConfiguration decode3n(const Json& j) { return Gemma3nTextConfiguration::decode(ConfigReader(j)); }

// What decoding says of a configuration: "" when it decodes, else the error's text.
template <class Decode>
std::string decodeError(const Decode& decode) {
  try {
    decode();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(GemmaConfigurationTest, RequiredKeysNestingAndRejectedValues) {
  const Json gemma2 = Json::parse(R"({"hidden_size": 32, "num_hidden_layers": 1, "intermediate_size": 48,
    "num_attention_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 64, "num_key_value_heads": 1,
    "attn_logit_softcapping": 50, "final_logit_softcapping": 30, "query_pre_attn_scalar": 144})");
  EXPECT_EQ(decodeError([&] { Gemma2Configuration::decode(ConfigReader(gemma2)); }), "");
  Json noCap = gemma2;
  noCap.erase("final_logit_softcapping");
  EXPECT_NE(decodeError([&] { Gemma2Configuration::decode(ConfigReader(noCap)); }), "");
  Json zeroCap = gemma2;
  zeroCap["attn_logit_softcapping"] = 0;
  EXPECT_NE(decodeError([&] { Gemma2Configuration::decode(ConfigReader(zeroCap)); }), "");

  // Gemma 3 reads "text_config" alone when it is there, defaults for the rest.
  auto g3 = Gemma3TextConfiguration::decode(
      ConfigReader(Json::parse(R"({"model_type": "gemma3", "hidden_size": 9, "text_config": {"model_type": "gemma3_text",
        "hidden_size": 640}})")));
  EXPECT_EQ(g3.hiddenSize, 640);
  EXPECT_EQ(g3.hiddenLayers, 26);
  EXPECT_EQ(g3.slidingWindow, 512);
  EXPECT_NE(decodeError([] {
              Gemma3TextConfiguration::decode(ConfigReader(Json::parse(R"({"model_type": "gemma3", "text_config": {}})")));
            }),
            "");

  EXPECT_EQ(decodeError([] { decode3n(gemma3nConfig()); }), "");
  struct Case {
    const char* key;
    Json value;  // null: the key is removed
    const char* error;
  };
  const std::vector<Case> cases = {
      {"intermediate_size", "x", "Expected Int or [Int]"},
      {"intermediate_size", Json::array({48, 48}), "intermediate_size"},
      {"layer_types", nullptr, "layer_types"},
      {"layer_types", Json::array({"sliding_attention", "full_attention"}), "layer_types"},
      {"altup_active_idx", 4, "altup_active_idx"},
      {"activation_sparsity_pattern", Json::array({1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "activation_sparsity_pattern"},
      {"num_kv_shared_layers", 6, "num_kv_shared_layers"},  // the last full layer would have no owner
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json j = gemma3nConfig();
    if (c.value.is_null()) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    EXPECT_NE(decodeError([&] { decode3n(j); }).find(c.error), std::string::npos) << decodeError([&] { decode3n(j); });
  }
  Json nullTypes = gemma3nConfig();
  nullTypes["layer_types"] = nullptr;  // decodes as no list, which names no layer kind
  EXPECT_NE(decodeError([&] { decode3n(nullTypes); }), "");
}

TEST(GemmaConfigurationTest, CacheListsFollowTheLayerKinds) {
  Gemma3TextConfiguration g3;
  g3.hiddenSize = 32;
  g3.intermediateSize = 48;
  g3.headDim = 16;
  g3.vocabularySize = 64;
  GenerateParameters bounded;
  bounded.maxKVSize = 100;
  const KVCacheList caches = Gemma3TextModel(g3).newCache(bounded);
  ASSERT_EQ(caches.size(), 26u);
  for (size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE(i);
    auto simple = std::dynamic_pointer_cast<KVCacheSimple>(caches[i]);
    auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(caches[i]);
    if (i % 6 == 5) {
      ASSERT_TRUE(simple);
      EXPECT_EQ(simple->step, 1024);
    } else {
      ASSERT_TRUE(rotating);
      EXPECT_EQ(rotating->maxSize(), 512);
      EXPECT_EQ(rotating->keep, 0);
    }
  }

  const Gemma3nTextModel g3n(decode3n(gemma3nConfig()));
  EXPECT_EQ(g3n.languageModel->layerIdxToCacheIdx, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 5, 5, 5, 4}));
  EXPECT_EQ(g3n.kvHeads(), std::vector<int>(10, 1));  // every layer, though only six own a cache
  const KVCacheList shared = g3n.newCache(bounded);
  ASSERT_EQ(shared.size(), 6u);
  for (size_t i = 0; i < shared.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(shared[i]));
    } else {
      auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(shared[i]);
      ASSERT_TRUE(rotating);
      EXPECT_EQ(rotating->maxSize(), 4096);  // "sliding_window" 0
    }
  }
  // A sparsity target of 0.95 cuts the gate at its row's 95th percentile of a normal distribution.
  EXPECT_NEAR(*g3n.languageModel->layers[0]->mlp->spec.gateCutoff, 1.6449, 1e-4);
  EXPECT_FALSE(g3n.languageModel->layers[1]->mlp->spec.gateCutoff);
}

// Every number as a float32 field holds it, for comparing a written-back record with its input
// (integers written as 10000 come back from float fields as 10000.0).
Json float32Numbers(Json j) {
  if (j.is_number()) return static_cast<float>(j.get<double>());
  if (j.is_structured())
    for (auto& item : j) item = float32Numbers(item);
  return j;
}

// Each record writes back the keys it was read from, in the record's order, at the top level;
// keys that were absent stay out, and a single intermediate size is written as an integer.
TEST(GemmaConfigurationTest, RecordsEncodeBackToTheirKeys) {
  using RoundTrip = std::function<Json(const ConfigReader&)>;
  const RoundTrip gemma = [](const ConfigReader& r) { return GemmaConfiguration::decode(r).encode(); };
  const RoundTrip gemma2 = [](const ConfigReader& r) { return Gemma2Configuration::decode(r).encode(); };
  const RoundTrip gemma3 = [](const ConfigReader& r) { return Gemma3TextConfiguration::decode(r).encode(); };
  const RoundTrip gemma3n = [](const ConfigReader& r) { return Gemma3nTextConfiguration::decode(r).encode(); };
  const Json sizes = Json::parse(R"({"hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 48,
    "num_attention_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 64, "num_key_value_heads": 1})");
  auto with = [](Json j, const Json& more) {
    for (const auto& [key, value] : more.items()) j[key] = value;
    return j;
  };
  const Json plain3n = gemma3nConfig();
  Json full3n = Json::object();  // every key of Gemma 3n, in the record's order
  for (const auto& [key, value] : plain3n.items()) {
    full3n[key] = value;
    if (key == "num_kv_shared_layers") full3n["query_pre_attn_scalar"] = 256;
    if (key == "altup_num_inputs") full3n["altup_coef_clip"] = 0.5;
  }
  full3n["rope_scaling"] = {{"rope_type", "default"}};
  full3n["sliding_window_pattern"] = 5;
  Json bare3n = gemma3nConfig();
  bare3n.erase("activation_sparsity_pattern");
  bare3n["intermediate_size"] = Json::array({48, 40, 48, 40, 48, 40, 48, 40, 48, 40});

  struct Case {
    const char* name;
    RoundTrip roundTrip;
    Json input, expected;  // expected null: the input itself
  };
  const std::vector<Case> cases = {
      {"gemma without rotary keys", gemma, with(Json{{"model_type", "gemma"}}, sizes), nullptr},
      {"gemma with one rotary key", gemma, with(with(Json{{"model_type", "gemma"}}, sizes), {{"rope_traditional", false}}), nullptr},
      {"gemma2", gemma2,
       with(sizes, {{"rope_theta", 10000}, {"rope_traditional", false}, {"attn_logit_softcapping", 50},
                    {"final_logit_softcapping", 30}, {"query_pre_attn_scalar", 144}}),
       nullptr},
      {"gemma3", gemma3,
       with(with(Json{{"model_type", "gemma3_text"}}, sizes),
            {{"rope_theta", 1000000}, {"rope_local_base_freq", 10000}, {"rope_traditional", false},
             {"query_pre_attn_scalar", 256}, {"sliding_window", 512}, {"sliding_window_pattern", 6},
             {"max_position_embeddings", 32768}, {"rope_scaling", {{"factor", 2.5}, {"type", "linear"}}}}),
       nullptr},
      {"gemma3n with every key", gemma3n, full3n, nullptr},
      {"gemma3n with one width per layer", gemma3n, bare3n, nullptr},
      {"gemma3n with a one-element width list", gemma3n, with(gemma3nConfig(), {{"intermediate_size", {48}}}), gemma3nConfig()},
      {"gemma3n nested", gemma3n, Json{{"model_type", "gemma3n"}, {"hidden_size", 8}, {"text_config", gemma3nConfig()}},
       gemma3nConfig()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json encoded = c.roundTrip(ConfigReader(c.input));
    EXPECT_EQ(float32Numbers(encoded).dump(), float32Numbers(c.expected.is_null() ? c.input : c.expected).dump());
  }
}

// Gemma 3 and 3n run the whole prompt as the first step; an empty one gives an empty token array
// and one warning on standard output.
TEST(GemmaConfigurationTest, Gemma3AndGemma3nPrepareTheWholePromptAndWarnOfAnEmptyOne) {
  Gemma3TextConfiguration g3;
  g3.hiddenLayers = 1;
  std::vector<std::shared_ptr<LLMModel>> models = {std::make_shared<Gemma3TextModel>(g3),
                                                   std::make_shared<Gemma3nTextModel>(decode3n(gemma3nConfig()))};
  for (const auto& model : models) {
    SCOPED_TRACE(model->typeName());
    KVCacheList caches = model->newCache(std::nullopt);
    const Array prompt = mlx::arange(int64_t{700});
    ::testing::internal::CaptureStdout();
    const auto whole = std::get<LMInput::Text>(model->prepare(LMInput(LMInput::Text(prompt, mlx::ones({700}, mlx::bool_))), caches, 3));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(whole.tokens.shape(), prompt.shape());
    EXPECT_TRUE(whole.mask);

    ::testing::internal::CaptureStdout();
    const auto empty = std::get<LMInput::Text>(model->prepare(LMInput(LMInput::Text(mlx::zeros({0}, mlx::float32))), caches, 3));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Preparing with empty prompt tokens.\n");
    EXPECT_EQ(empty.tokens.shape(), (mlx::Shape{0}));
    EXPECT_EQ(empty.tokens.dtype(), mlx::int32);
    EXPECT_FALSE(empty.mask);
  }
}

TEST(GemmaConfigurationTest, GemmaLeavesSystemMessagesOutAndGemma3KeepsThem) {
  const std::vector<Chat::Message> chat = {Chat::Message::system("Be terse."), Chat::Message::user("Summarise.")};
  const auto gemma = GemmaModel(GemmaConfiguration::decode(ConfigReader(Json::parse(R"({"model_type": "gemma",
    "hidden_size": 32, "num_hidden_layers": 1, "intermediate_size": 48, "num_attention_heads": 2, "head_dim": 16,
    "rms_norm_eps": 1e-6, "vocab_size": 64, "num_key_value_heads": 1})"))));
  const auto messages = gemma.messageGenerator(nullptr)->generate(chat);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
  Gemma3TextConfiguration g3;
  g3.hiddenLayers = 1;
  EXPECT_EQ(Gemma3TextModel(g3).messageGenerator(nullptr)->generate(chat).size(), 2u);
}

}  // namespace
}  // namespace parlance
