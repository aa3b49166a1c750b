// The dense decoders' configurations through the model-type table (what decodes, what is refused
// and with which message, what the defaults build), their sanitize steps on tensor-name tables,
// the dynamic NTK base, and the message generator that probes the chat template. Forward passes
// are covered by the model-type table test on tiny checkpoints.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "MLX/Ops.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "Parlance/Models/Apertus.hpp"
#include "Parlance/Models/BaichuanM1.hpp"
#include "Parlance/Models/Exaone4.hpp"
#include "Parlance/Models/Lille130m.hpp"
#include "Parlance/Models/Llama.hpp"
#include "Parlance/Models/MiniCPM.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlance {
namespace {

using mlx::Array;

Json base(const std::string& type) {
  Json c = {{"hidden_size", 64}, {"num_hidden_layers", 2},   {"intermediate_size", 96}, {"num_attention_heads", 4},
            {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5}, {"vocab_size", 256}};
  if (type == "mimo" || type == "llama" || type == "mistral" || type == "apertus" || type == "bitnet") return c;
  if (type == "minicpm" || type == "internlm2") c["max_position_embeddings"] = 4096;
  if (type == "granite")
    c.update({{"logits_scaling", 4.0}, {"attention_multiplier", 0.1}, {"embedding_multiplier", 6.0}, {"residual_multiplier", 0.3},
              {"max_position_embeddings", 4096}, {"attention_bias", false}, {"mlp_bias", false}, {"tie_word_embeddings", true}});
  if (type == "ernie4_5")
    c.update({{"max_position_embeddings", 4096}, {"head_dim", 16}, {"rope_theta", 1e4}, {"use_bias", false},
              {"tie_word_embeddings", true}});
  if (type == "glm4") c.update({{"model_type", "glm4"}, {"attention_bias", false}, {"head_dim", 16}, {"partial_rotary_factor", 0.5}});
  if (type == "exaone4")
    c.update({{"max_position_embeddings", 4096}, {"rope_theta", 1e4}, {"head_dim", 16}, {"tie_word_embeddings", true}});
  if (type == "cohere") c.update({{"layer_norm_eps", 1e-5}, {"logit_scale", 0.0625}});
  if (type == "baichuan_m1")
    c.update({{"rope_theta", 1e4}, {"sliding_window", 8}, {"sliding_window_layers", {1}}, {"conv_window", 2},
              {"tie_word_embeddings", false}});
  if (type == "lille-130m")
    c = {{"model_type", "lille-130m"}, {"block_size", 64}, {"layer_norm_eps", 1e-5}, {"n_embd", 64}, {"n_head", 4},
         {"n_kv_heads", 2}, {"n_layer", 2}, {"rope_theta", 1e4}, {"vocab_size", 256}};
  return c;
}

std::shared_ptr<LanguageModel> create(const std::string& type, const Json& config) {
  return LLMTypeRegistry::shared().createModel(config.dump(), type);
}

std::set<std::string> parameterNames(const LanguageModel& m) {
  std::set<std::string> names;
  for (const auto& [name, _] : m.flattenedParameters()) names.insert(name);
  return names;
}

struct Refusal {
  std::string type;
  Json change;         // merged into the base configuration; null values remove the key
  std::string detail;  // DecodingError::detail(), or the message of another error
};

TEST(DenseArchitectures, RefuseConfigurationsWithTheirMessages) {
  const std::string scalingType = "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'";
  const std::vector<Refusal> table = {
      {"llama", {{"rope_scaling", Json::object()}}, "rope_scaling must contain 'factor'"},
      {"llama", {{"rope_scaling", {{"factor", 2.0}}}}, "rope_scaling must contain either 'type' or 'rope_type'"},
      {"llama", {{"rope_scaling", {{"factor", 2.0}, {"rope_type", "yarn"}}}}, scalingType},
      {"apertus", {{"rope_scaling", {{"factor", 2.0}, {"type", "yarn"}, {"rope_type", "linear"}}}}, scalingType},
      // Validation passes "dynamic", which has no rotary layer: building fails, with the factory's error.
      {"llama", {{"rope_scaling", {{"factor", 2.0}, {"type", "dynamic"}}}}, "Unsupported RoPE type: dynamic"},
      {"llama", {{"vocab_size", 0}}, "Invalid data at 'vocab_size'"},
      {"llama", {{"num_attention_heads", 0}}, "Invalid data at 'num_attention_heads'"},
      {"internlm2", {{"rope_scaling", {{"factor", 2.0}}}}, "rope_scaling must contain keys [\"factor\", \"type\"]"},
      {"internlm2", {{"rope_scaling", {{"factor", 2.0}, {"type", "yarn"}}}},
       "rope_scaling 'type' currently only supports 'linear' or 'dynamic'"},
      {"internlm2", {{"rope_scaling", {{"factor", "two"}, {"type", "linear"}}}}, "ropeScaling.factor must be a float"},
      {"internlm2", {{"max_position_embeddings", nullptr}}, "Missing field 'max_position_embeddings'"},
      {"mimo", {{"num_key_value_heads", nullptr}}, "Missing field 'num_key_value_heads'"},
      {"minicpm", {{"max_position_embeddings", nullptr}}, "Missing field 'max_position_embeddings'"},
      {"minicpm", {{"dim_model_base", 0}}, "Invalid data at 'dim_model_base'"},
      {"granite", {{"tie_word_embeddings", nullptr}}, "Missing field 'tie_word_embeddings'"},
      {"granite", {{"logits_scaling", 0.0}}, "Invalid data at 'logits_scaling'"},
      {"ernie4_5", {{"head_dim", nullptr}}, "Missing field 'head_dim'"},
      {"glm4", {{"model_type", nullptr}}, "Missing field 'model_type'"},
      {"glm4", {{"partial_rotary_factor", nullptr}}, "Missing field 'partial_rotary_factor'"},
      {"exaone4", {{"sliding_window_pattern", ""}}, "Invalid data at 'sliding_window_pattern'"},
      {"exaone4", {{"head_dim", nullptr}}, "Missing field 'head_dim'"},
      {"cohere", {{"logit_scale", nullptr}}, "Missing field 'logit_scale'"},
      {"lille-130m", {{"block_size", nullptr}}, "Missing field 'block_size'"},
      {"bitnet", {{"hidden_size", 66}, {"num_attention_heads", 2}, {"num_key_value_heads", 2}}, "Invalid data at 'hidden_size'"},
      {"baichuan_m1", {{"conv_window", 1}}, "Invalid data at 'conv_window'"},
      {"baichuan_m1", {{"num_swa_attention_heads", 3}}, "Invalid data at 'num_swa_attention_heads'"},
      {"baichuan_m1", {{"tie_word_embeddings", nullptr}}, "Missing field 'tie_word_embeddings'"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.type + " " + r.change.dump());
    Json config = base(r.type);
    config.merge_patch(r.change);
    try {
      create(r.type, config);
      ADD_FAILURE() << "built";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind == DecodingError::Kind::dataCorrupted && e.description.starts_with("rope") ? e.description : e.detail(),
                r.detail);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), r.detail);
    }
  }
}

TEST(DenseArchitectures, DefaultsAndDerivedSizesBuildTheirModules) {
  // Llama without head_dim, kv heads or tie key: head 64 / 4, as many kv heads as heads, tied.
  Json llama = base("llama");
  llama.erase("num_key_value_heads");
  auto names = parameterNames(*create("llama", llama));
  EXPECT_EQ(names.count("lm_head.weight"), 0u);
  auto shapes = create("llama", llama)->flattenedParameters();
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.k_proj.weight").shape(), (mlx::Shape{64, 64}));
  // MiMo and GLM4 default to an own head; GLM4's non-positive head_dim means hidden / heads.
  EXPECT_EQ(parameterNames(*create("mimo", base("mimo"))).count("lm_head.weight"), 1u);
  Json glm = base("glm4");
  glm["head_dim"] = 0;
  EXPECT_EQ(create("glm4", glm)->flattenedParameters().at("model.layers.1.self_attn.q_proj.weight").shape(), (mlx::Shape{64, 64}));
  // Lille's MLP width: 256 * round(floor(8H/3) / 256).
  for (auto [h, width] : {std::pair<int64_t, int64_t>{640, 1792}, {576, 1536}, {64, 256}}) {
    Json lille = base("lille-130m");
    lille["n_embd"] = h;
    lille["tie_word_embeddings"] = false;  // ignored: always tied
    auto p = create("lille-130m", lille)->flattenedParameters();
    EXPECT_EQ(p.at("transformer.layers.0.feed_forward.gate_proj.weight").shape(), (mlx::Shape{width, h}));
    EXPECT_EQ(p.count("lm_head.weight"), 0u);
  }
  // MiniCPM's scalings.
  Json cpm = base("minicpm");
  cpm.update({{"hidden_size", 2304}, {"dim_model_base", 256}, {"num_hidden_layers", 40}, {"scale_depth", 1.4}, {"num_attention_heads", 36},
              {"num_key_value_heads", 36}});
  const auto c = MiniCPMConfiguration::decode(ConfigReader(cpm));
  EXPECT_FLOAT_EQ(c.logitDivisor(), 9.0f);
  EXPECT_FLOAT_EQ(c.residualScale(), 1.4f / std::sqrt(40.0f));
  // Apertus: one XIELU with four parameters per layer, norms under its own names.
  names = parameterNames(*create("apertus", base("apertus")));
  for (const char* n : {"model.layers.1.mlp.act_fn.alpha_p", "model.layers.1.mlp.act_fn.beta", "model.layers.0.attention_layernorm.weight",
                        "model.layers.0.self_attn.q_norm.weight"})
    EXPECT_EQ(names.count(n), 1u) << n;
}

TEST(DenseArchitectures, LocalAndGlobalLayersAndCacheLists) {
  GenerateParameters bounded;  // a bounded cache, which these architectures do not consult
  bounded.maxKVSize = 100;
  Json ex = base("exaone4");
  ex.update({{"num_hidden_layers", 8}, {"sliding_window_pattern", "LLLG"}, {"sliding_window", 16}});
  auto model = std::dynamic_pointer_cast<Exaone4Model>(create("exaone4", ex));
  ASSERT_TRUE(model);
  const KVCacheList caches = model->newCache(bounded);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const bool global = i == 3 || i == 7;
    auto attention = std::dynamic_pointer_cast<Attention>(model->model->layers[static_cast<size_t>(i)]->mixer);
    EXPECT_EQ(attention->rope == nullptr, global);
    auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(caches[static_cast<size_t>(i)]);
    EXPECT_EQ(rotating != nullptr, !global);
    if (rotating) {
      EXPECT_EQ(rotating->maxSize(), 16);
    }
  }
  ex.erase("sliding_window");  // local layers keep their rotation, with growing caches
  model = std::dynamic_pointer_cast<Exaone4Model>(create("exaone4", ex));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(model->newCache(std::nullopt)[0]));

  auto baichuan = create("baichuan_m1", base("baichuan_m1"));
  const KVCacheList lists = baichuan->newCache(bounded);
  ASSERT_EQ(lists.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto list = std::dynamic_pointer_cast<CacheList>(lists[i]);
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>((*list)[0]));
    EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>((*list)[1]) != nullptr, i == 1);
  }
}

TEST(DenseArchitectures, BaichuanConvolutionTakesThePreviousRawPosition) {
  // Head j's taps: w0 = weight[0, 0, j, 0, 0] on the previous position, w1 on the current one.
  const Array w = Array::fromVector(std::vector<float>{2, 3, -1, 10}, {1, 1, 2, 1, 2});
  const Array u = Array::fromVector(std::vector<float>{1, 2, 3, 4, 5, 6}, {1, 2, 3, 1});
  EXPECT_EQ(baichuanConvolution(u, w, std::nullopt).toVector<float>(), (std::vector<float>{3, 8, 13, 40, 46, 55}));
  const Array state = Array::fromVector(std::vector<float>{7, 8}, {1, 2, 1, 1});
  EXPECT_EQ(baichuanConvolution(mlx::slice(u, 2, 0, 1), w, state).toVector<float>(), (std::vector<float>{17, 32}));
}

TEST(DenseArchitectures, SanitizeDropsWhatTheModelHasNoParameterFor) {
  const Array t = mlx::zeros({4});
  struct Case {
    std::string type;
    Json change;
    std::vector<std::string> in, kept;
  };
  const std::vector<Case> table = {
      {"llama", {{"tie_word_embeddings", true}},
       {"lm_head.weight", "lm_head.scales", "model.layers.3.self_attn.rotary_emb.inv_freq", "model.norm.weight"}, {"model.norm.weight"}},
      {"llama", {{"tie_word_embeddings", false}}, {"lm_head.weight"}, {"lm_head.weight"}},
      {"mimo", Json::object(), {"model.mtp_layers.0.x.weight", "model.layers.0.mtp_layers.weight", "lm_head.weight"},
       {"lm_head.weight", "model.layers.0.mtp_layers.weight"}},
      {"internlm2", {{"tie_word_embeddings", true}}, {"output.weight", "model.layers.0.attention.rope.inv_freq", "model.norm.weight"},
       {"model.norm.weight"}},
      {"lille-130m", Json::object(), {"transformer.layers.0.attention.rotary_emb.inv_freq", "transformer.norm.weight"},
       {"transformer.norm.weight"}},
      {"glm4", {{"tie_word_embeddings", true}}, {"lm_head.weight", "model.norm.weight"}, {"model.norm.weight"}},
      {"cohere", Json::object(), {"model.norm.bias"}, {"model.norm.bias"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.type + " " + c.change.dump());
    Json config = base(c.type);
    config.merge_patch(c.change);
    WeightMap weights;
    for (const auto& name : c.in) weights.insert_or_assign(name, t);
    std::vector<std::string> kept;
    for (const auto& [name, _] : create(c.type, config)->sanitize(weights)) kept.push_back(name);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(DenseArchitectures, BaichuanNormalisesAnUnquantizedHeadOnly) {
  auto model = create("baichuan_m1", base("baichuan_m1"));
  WeightMap weights;
  weights.insert_or_assign("lm_head.weight", mlx::astype(Array::fromVector(std::vector<float>{3, 4, 0, 2}, {2, 2}), mlx::bfloat16));
  const Array out = model->sanitize(weights).at("lm_head.weight");
  EXPECT_EQ(out.dtype(), mlx::float32);
  const auto v = out.toVector<float>();
  EXPECT_NEAR(v[0], 0.6f, 1e-6);
  EXPECT_NEAR(v[1], 0.8f, 1e-6);
  EXPECT_NEAR(v[3], 1.0f, 1e-6);
  weights.insert_or_assign("lm_head.scales", mlx::ones({2, 1}));
  EXPECT_EQ(model->sanitize(weights).at("lm_head.weight").dtype(), mlx::bfloat16);
}

TEST(DenseArchitectures, DynamicNTKBaseGrowsPastTheTrainedPositions) {
  const DynamicNTKRoPE rope(128, 32768, false, 10000.0f, 1.0f);
  EXPECT_EQ(rope.baseFor(32768), 10000.0f);
  EXPECT_NEAR(rope.baseFor(65536), 10000.0 * std::pow(2.0, 128.0 / 126.0), 0.05);
  // A linear scale s: base * (s n / max - (s - 1)) ^ (d / (d - 2)).
  const DynamicNTKRoPE scaled(128, 32768, false, 10000.0f, 0.5f);
  EXPECT_NEAR(scaled.baseFor(65536), 10000.0 * std::pow(1.5, 128.0 / 126.0), 0.05);
}

TEST(DenseArchitectures, MessageGeneratorDropsSystemMessagesWhenTheTemplateRefusesThem) {
  auto tokenizer = [](const std::string& chatTemplate) {
    const nlohmann::json data = {{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", nlohmann::json::array()}}},
                                 {"added_tokens", nlohmann::json::array()}};
    return platform::tokenizers::Tokenizer::load(data, nlohmann::ordered_json{{"chat_template", chatTemplate}});
  };
  const std::string refusing =
      "{% for m in messages %}{% if m['role'] == 'system' %}{{ raise_exception('System role not supported') }}{% endif %}"
      "{{ m['content'] }}{% endfor %}";
  for (const std::string type : {"llama", "apertus"}) {
    auto model = std::dynamic_pointer_cast<LLMModel>(create(type, base(type)));
    ASSERT_TRUE(model);
    EXPECT_TRUE(std::dynamic_pointer_cast<NoSystemMessageGenerator>(model->messageGenerator(tokenizer(refusing)))) << type;
    EXPECT_TRUE(std::dynamic_pointer_cast<DefaultMessageGenerator>(model->messageGenerator(tokenizer("{{ messages[0]['content'] }}"))))
        << type;
  }
}

}  // namespace
}  // namespace parlance
