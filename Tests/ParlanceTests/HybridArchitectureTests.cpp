// The hybrid architectures' configurations, layer plans, caches and sanitize rules: configuration
// edge cases decode as the architectures define them (or fail with their messages), and each
// checkpoint layout's tensor names and shapes come out of sanitize() as the module tree holds
// them.

#include <gtest/gtest.h>

#include <set>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "Parlance/Blocks/CausalConv.hpp"
#include "Parlance/Models/FalconH1.hpp"
#include "Parlance/Models/GraniteMoeHybrid.hpp"
#include "Parlance/Models/Jamba.hpp"
#include "Parlance/Models/LFM2.hpp"
#include "Parlance/Models/LFM2MoE.hpp"
#include "Parlance/Models/NemotronH.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {
namespace {

using mlx::Array;
using Shapes = std::map<std::string, mlx::Shape>;

template <class Configuration>
Configuration decode(const std::string& json) {
  return Configuration::decode(ConfigReader::parse(json));
}

std::string decodingFailure(const std::function<void()>& run) {
  try {
    run();
  } catch (const DecodingError& e) {
    return e.description;
  }
  return "";
}

WeightMap zeros(const Shapes& shapes) {
  WeightMap out;
  for (const auto& [name, shape] : shapes) out.insert_or_assign(name, mlx::zeros(shape, mlx::float32));
  return out;
}

Shapes shapesOf(const WeightMap& weights) {
  Shapes out;
  for (const auto& [name, a] : weights) out[name] = a.shape();
  return out;
}

GenerateParameters limitedCache() {
  GenerateParameters p;
  p.maxKVSize = 16;
  return p;
}

// Every sanitized tensor is one the model holds, with the model's shape.
void expectInModel(const mlx::nn::Module& model, const WeightMap& sanitized) {
  const auto parameters = model.flattenedParameters();
  for (const auto& [name, a] : sanitized) {
    auto it = parameters.find(name);
    if (it == parameters.end()) {
      ADD_FAILURE() << name << " is not in the module tree";
      continue;
    }
    EXPECT_EQ(it->second.shape(), a.shape()) << name;
  }
}

// ---- the causal convolution with its carried state

TEST(CausalConv, ChunksWithACarriedStateEqualOneConvolution) {
  mlx::random::seed(11);
  for (int kernel : {1, 2, 4}) {
    SCOPED_TRACE(kernel);
    mlx::nn::Conv1d conv(6, 6, kernel, 1, 0, 1, 6, true);
    conv.weight = mlx::random::normal({6, kernel, 1});
    conv.bias = mlx::random::normal({6});
    const Array x = mlx::random::normal({2, 9, 6});
    const Array whole = causalConv1d(conv, x, std::nullopt, nullptr);
    MambaCache cache;
    std::vector<Array> parts;
    for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 1}, {1, 4}, {4, 9}})
      parts.push_back(causalConv1d(conv, mlx::slice(x, 1, from, to), std::nullopt, &cache));
    EXPECT_LE(mlx::max(mlx::abs(mlx::subtract(mlx::concatenate(parts, 1), whole))).item<float>(), 1e-5f);
    EXPECT_EQ(cache[0]->shape(), (mlx::Shape{2, kernel - 1, 6}));
  }
}

// ---- NemotronH

const std::string kNemotron = R"({"vocab_size": 64, "hidden_size": 16, "num_hidden_layers": 2, "num_attention_heads": 2,
  "num_key_value_heads": 1, "mamba_num_heads": 2, "mamba_head_dim": 8, "ssm_state_size": 8, "conv_kernel": 4, "n_groups": 1,
  "intermediate_size": 24, "moe_intermediate_size": 8, "moe_shared_expert_intermediate_size": 8, "n_routed_experts": 4,
  "num_experts_per_tok": 2)";

TEST(NemotronH, PatternsTimeStepLimitsAndCaches) {
  auto with = [](const std::string& more) { return decode<NemotronHConfiguration>(kNemotron + ", " + more + "}"); };
  EXPECT_EQ(with(R"("hybrid_override_pattern": ["M-", "*E"])").hybridOverridePattern, "M-*E");
  EXPECT_EQ(decodingFailure([&] { with(R"("hybrid_override_pattern": 3)"); }), "hybrid_override_pattern must be string or array of strings");
  EXPECT_EQ(decodingFailure([&] { decode<NemotronHConfiguration>(kNemotron + "}"); }),
            "hybrid_override_pattern must be string or array of strings");

  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::string keys;
    float min, max;
  } limits[] = {{R"("time_step_limit_min": [0.0, 5.0])", 0.0f, 5.0f},
                {R"("time_step_limit_min": [0.5])", 0.5f, 0.5f},
                {R"("time_step_limit_min": 0.25)", 0.25f, inf},
                {R"("time_step_limit_min": 0.25, "time_step_limit_max": Infinity)", 0.25f, inf},  // an open bound, as written
                {R"("use_bias": false)", 0.0f, inf}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.keys);
    auto c = with(R"("hybrid_override_pattern": "M", )" + l.keys);
    EXPECT_EQ(c.timeStepLimitMin, l.min);
    EXPECT_EQ(c.timeStepLimitMax, l.max);
  }

  NemotronHModel model(with(R"("hybrid_override_pattern": "M-M*-E")"));
  EXPECT_EQ(model.backbone->layers.size(), 6u);
  auto caches = model.newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(caches[0]) && std::dynamic_pointer_cast<MambaCache>(caches[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[2]));
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(model.backbone->firstAttentionCacheIndex, std::optional<size_t>(2));
  EXPECT_EQ(model.backbone->firstMambaCacheIndex, std::optional<size_t>(0));
  EXPECT_FALSE(NemotronHModel::castPredicate("backbone.layers.0.mixer.A_log"));
  EXPECT_FALSE(NemotronHModel::castPredicate("backbone.layers.3.mixer.gate.e_score_correction_bias"));
  EXPECT_TRUE(NemotronHModel::castPredicate("backbone.layers.0.mixer.D"));
}

TEST(NemotronH, SanitizeStacksQuantizedExpertsOfEveryPatternLayer) {
  // Three layers in the pattern, two in num_hidden_layers: layer 2's experts are stacked as well,
  // and quantization scales travel with their weights.
  NemotronHModel model(decode<NemotronHConfiguration>(kNemotron + R"(, "hybrid_override_pattern": "M*E"})"));
  Shapes in = {{"backbone.layers.0.mixer.conv1d.weight", {32, 1, 4}}};
  for (int e = 0; e < 4; ++e) {
    const std::string p = "backbone.layers.2.mixer.experts." + std::to_string(e) + ".";
    in[p + "up_proj.weight"] = {8, 2};
    in[p + "up_proj.scales"] = {8, 1};
    in[p + "down_proj.weight"] = {16, 1};
  }
  const Shapes out = shapesOf(model.sanitize(zeros(in)));
  EXPECT_EQ(out, (Shapes{{"backbone.layers.0.mixer.conv1d.weight", {32, 4, 1}},
                         {"backbone.layers.2.mixer.switch_mlp.fc1.weight", {4, 8, 2}},
                         {"backbone.layers.2.mixer.switch_mlp.fc1.scales", {4, 8, 1}},
                         {"backbone.layers.2.mixer.switch_mlp.fc2.weight", {4, 16, 1}}}));
  EXPECT_EQ(shapesOf(model.sanitize(zeros({{"backbone.layers.0.mixer.conv1d.weight", {32, 4, 1}}}))),
            (Shapes{{"backbone.layers.0.mixer.conv1d.weight", {32, 4, 1}}}));
}

// ---- Jamba

const std::string kJamba = R"({"model_type": "jamba_3b", "hidden_size": 32, "intermediate_size": 16, "num_hidden_layers": 8,
  "num_attention_heads": 4, "num_key_value_heads": 2, "attn_layer_offset": 4, "attn_layer_period": 8, "expert_layer_offset": 1,
  "expert_layer_period": 2, "mamba_d_conv": 4, "mamba_d_state": 4, "mamba_expand": 2, "num_experts": 2,
  "num_experts_per_tok": 1, "rms_norm_eps": 1e-6, "max_position_embeddings": 64, "vocab_size": 64)";

TEST(Jamba, LayerPlanRankAndCaches) {
  const auto c = decode<JambaConfiguration>(kJamba + "}");
  EXPECT_EQ(c.layersBlockType, (std::vector<std::string>{"mamba", "mamba", "mamba", "mamba", "attention", "mamba", "mamba", "mamba"}));
  EXPECT_EQ(c.mambaDtRank, 2);
  auto wide = ConfigReader::parse(kJamba + "}").json();
  wide["hidden_size"] = 100;
  wide["num_attention_heads"] = 4;
  EXPECT_EQ(JambaConfiguration::decode(ConfigReader(wide)).mambaDtRank, 7);
  wide["hidden_size"] = 2560;
  EXPECT_EQ(JambaConfiguration::decode(ConfigReader(wide)).mambaDtRank, 160);

  JambaModel model(c);
  auto caches = model.newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<MambaCache>(caches[i])), i != 4) << i;
  EXPECT_EQ(model.kvHeads(), std::vector<int>(8, 2));
  ASSERT_EQ(model.loraLayers().size(), 1u);
  EXPECT_EQ(model.loraLayers()[0], model.model->layers[4]);
  EXPECT_FALSE(decodingFailure([&] { decode<JambaConfiguration>(kJamba + R"(, "layers_block_type": ["mamba"]})"); }).empty());
}

TEST(Jamba, PerExpertCheckpointsLandWhereTheModuleTreeHoldsTheExperts) {
  JambaModel model(decode<JambaConfiguration>(kJamba + R"(, "num_hidden_layers": 2, "layers_block_type": ["mamba", "attention"]})"));
  Shapes in = {{"model.layers.0.mamba.conv1d.weight", {64, 1, 4}}, {"model.layers.1.block_sparse_moe.router.weight", {2, 32}},
               {"lm_head.weight", {64, 32}}};
  for (int e = 0; e < 2; ++e)
    for (const char* w : {"w1", "w2", "w3"}) {
      const std::string p = "model.layers.1.block_sparse_moe.experts." + std::to_string(e) + "." + w;
      in[p + ".weight"] = std::string(w) == "w2" ? mlx::Shape{32, 16} : mlx::Shape{16, 32};
    }
  in["model.layers.0.block_sparse_moe.experts.0.w1.weight"] = {16, 32};  // the layout probe of layer 0
  in["model.layers.0.block_sparse_moe.experts.1.w1.weight"] = {16, 32};
  const WeightMap out = model.sanitize(zeros(in));
  EXPECT_EQ(shapesOf(out), (Shapes{{"model.layers.0.mamba.conv1d.weight", {64, 4, 1}},
                                   {"model.layers.0.feed_forward.switch_mlp.gate_proj.weight", {2, 16, 32}},
                                   {"model.layers.1.feed_forward.router.weight", {2, 32}},
                                   {"model.layers.1.feed_forward.switch_mlp.gate_proj.weight", {2, 16, 32}},
                                   {"model.layers.1.feed_forward.switch_mlp.down_proj.weight", {2, 32, 16}},
                                   {"model.layers.1.feed_forward.switch_mlp.up_proj.weight", {2, 16, 32}}}));
  expectInModel(model, out);
}

// ---- GraniteMoeHybrid

const std::string kGranite = R"({"vocab_size": 64, "hidden_size": 16, "intermediate_size": 8, "num_hidden_layers": 3,
  "max_position_embeddings": 64, "num_attention_heads": 2, "num_key_value_heads": 1, "attention_bias": false,
  "embedding_multiplier": 1.0, "attention_multiplier": 1.0, "logits_scaling": 1.0, "residual_multiplier": 1.0,
  "layer_types": ["mamba", "attention", "mamba"], "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "mamba_n_heads": 2,
  "mamba_d_head": 8, "mamba_d_state": 4, "mamba_d_conv": 4, "mamba_n_groups": 1)";

TEST(GraniteMoeHybrid, LayerTypesAndLimits) {
  auto c = decode<GraniteMoeHybridConfiguration>(kGranite + "}");
  GraniteMoeHybridModel model(c);
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 1, 0}));
  auto caches = model.newCache(limitedCache());
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(caches[0]) && std::dynamic_pointer_cast<KVCacheSimple>(caches[1]));
  auto mixer = std::dynamic_pointer_cast<Mamba2Mixer>(model.model->layers[0]->mixer);
  ASSERT_TRUE(mixer);
  EXPECT_EQ(mixer->spec.timeStepLimit.min, 0.001f);
  EXPECT_EQ(mixer->spec.timeStepLimit.max, 100.0f);
  GraniteMoeHybridModel limited(decode<GraniteMoeHybridConfiguration>(kGranite + R"(, "time_step_limit": [0.0, 0.5, 2.0]})"));
  EXPECT_EQ(std::dynamic_pointer_cast<Mamba2Mixer>(limited.model->layers[0]->mixer)->spec.timeStepLimit.max, 2.0f);

  // The construction refusals are tested through the factory (ModelTypeTableRefusals).
}

TEST(GraniteMoeHybrid, SanitizeSplitsFusedInputLinears) {
  GraniteMoeHybridModel dense(decode<GraniteMoeHybridConfiguration>(kGranite + "}"));
  Shapes in = {{"lm_head.weight", {64, 16}}, {"model.layers.0.mamba.conv1d.weight", {24, 1, 4}}};
  for (int i = 0; i < 3; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".shared_mlp.";
    in[p + "input_linear.weight"] = {16, 16};
    in[p + "output_linear.weight"] = {16, 8};
  }
  WeightMap out = dense.sanitize(zeros(in));
  EXPECT_FALSE(out.count("lm_head.weight"));
  EXPECT_EQ(out.at("model.layers.0.mamba.conv1d.weight").shape(), (mlx::Shape{24, 4, 1}));
  EXPECT_EQ(out.at("model.layers.2.mlp.up_proj.weight").shape(), (mlx::Shape{8, 16}));
  expectInModel(dense, out);

  GraniteMoeHybridModel experts(decode<GraniteMoeHybridConfiguration>(
      kGranite + R"(, "num_local_experts": 4, "num_experts_per_tok": 2, "shared_intermediate_size": 8})"));
  in = {};
  for (int i = 0; i < 3; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".block_sparse_moe.";
    in[p + "input_linear.weight"] = {4, 16, 16};
    in[p + "output_linear.weight"] = {4, 16, 8};
  }
  out = experts.sanitize(zeros(in));
  EXPECT_EQ(out.at("model.layers.1.block_sparse_moe.switch_mlp.gate_proj.weight").shape(), (mlx::Shape{4, 8, 16}));
  EXPECT_EQ(out.at("model.layers.1.block_sparse_moe.switch_mlp.down_proj.weight").shape(), (mlx::Shape{4, 16, 8}));
  expectInModel(experts, out);
}

// ---- LFM2 and LFM2MoE

TEST(LFM2, WidthsLayerPlansAndRotaryBase) {
  const std::string base = R"({"hidden_size": 1024, "num_hidden_layers": 3, "num_attention_heads": 8, "num_key_value_heads": 2,
    "norm_eps": 1e-5)";
  auto c = decode<LFM2Configuration>(base + "}");
  EXPECT_EQ(c.modelType, "lfm2");
  EXPECT_EQ(c.vocabularySize, 65536);
  EXPECT_EQ(c.feedForwardWidth(), 768);
  EXPECT_EQ(c.fullAttnIdxs(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(decode<LFM2Configuration>(base + R"(, "block_ff_dim": 6656})").feedForwardWidth(), 4608);
  EXPECT_EQ(decode<LFM2Configuration>(base + R"(, "block_ff_dim": 6656, "block_auto_adjust_ff_dim": false})").feedForwardWidth(), 6656);
  EXPECT_EQ(decode<LFM2Configuration>(base + R"(, "full_attn_idxs": [2], "layer_types": ["full_attention", "conv", "conv"]})")
                .fullAttnIdxs(),
            (std::vector<int64_t>{2}));
  EXPECT_EQ(decode<LFM2Configuration>(base + R"(, "rope_theta": 10000, "rope_parameters": {"rope_theta": 5000000}})").ropeTheta, 5e6f);
  EXPECT_EQ(decode<LFM2Configuration>(base + R"(, "rope_theta": 10000, "rope_parameters": {}})").ropeTheta, 10000.0f);

  LFM2Model model(decode<LFM2Configuration>(base + R"(, "layer_types": ["conv", "full_attention", "conv"]})"));
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 2, 0}));
  const WeightMap out = model.sanitize(zeros({{"model.layers.0.conv.conv.weight", {1024, 1, 3}},
                                              {"model.layers.0.conv.in_proj.weight", {3072, 1024}}}));
  EXPECT_EQ(out.at("model.layers.0.conv.conv.weight").shape(), (mlx::Shape{1024, 3, 1}));
  expectInModel(model, out);
}

TEST(LFM2MoE, SanitizeRenamesAndStacksExperts) {
  LFM2MoEModel model(decode<LFM2MoEConfiguration>(R"({"model_type": "lfm2_moe", "vocab_size": 64, "hidden_size": 16,
    "intermediate_size": 24, "moe_intermediate_size": 8, "num_hidden_layers": 2, "num_experts": 3, "num_experts_per_tok": 2,
    "norm_topk_prob": true, "num_attention_heads": 2, "num_key_value_heads": 1, "max_position_embeddings": 64,
    "use_expert_bias": true, "num_dense_layers": 1, "norm_eps": 1e-5, "conv_bias": false, "conv_L_cache": 3})"));
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 0}));  // no attention layer without a plan
  Shapes in = {{"model.layers.0.feed_forward.w2.weight", {16, 24}}, {"model.layers.1.feed_forward.expert_bias", {3}}};
  for (int e = 0; e < 3; ++e) {
    const std::string p = "model.layers.1.feed_forward.experts." + std::to_string(e) + ".";
    in[p + "w1.weight"] = {8, 16};
    in[p + "w2.weight"] = {16, 8};
    in[p + "w3.weight"] = {8, 16};
  }
  const WeightMap out = model.sanitize(zeros(in));
  EXPECT_EQ(shapesOf(out), (Shapes{{"model.layers.0.feed_forward.down_proj.weight", {16, 24}},
                                   {"model.layers.1.feed_forward.expert_bias", {3}},
                                   {"model.layers.1.feed_forward.switch_mlp.down_proj.weight", {3, 16, 8}},
                                   {"model.layers.1.feed_forward.switch_mlp.gate_proj.weight", {3, 8, 16}},
                                   {"model.layers.1.feed_forward.switch_mlp.up_proj.weight", {3, 8, 16}}}));
  expectInModel(model, out);
}

// ---- FalconH1

TEST(FalconH1, SanitizeFoldsTheMultipliersOnce) {
  const auto c = decode<FalconH1Configuration>(R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
    "num_key_value_heads": 1, "head_dim": 4, "vocab_size": 16, "mamba_n_heads": 2, "mamba_d_head": 2, "mamba_d_ssm": 4,
    "mamba_d_state": 2, "embedding_multiplier": 2.0, "attention_in_multiplier": 3.0, "key_multiplier": 5.0,
    "ssm_in_multiplier": 0.5, "ssm_multipliers": [1, 2, 3, 4, 5], "rope_scaling": 4.0})");
  FalconH1Model model(c);
  auto caches = model.newCache(limitedCache());
  auto list = std::dynamic_pointer_cast<CacheList>(caches.at(0));
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>((*list)[0]) && std::dynamic_pointer_cast<KVCacheSimple>((*list)[1]));

  // in_proj rows: gate I = 4, x 4, B 2, C 2, dt 2.
  WeightMap in = {{"model.layers.0.mamba.conv1d.weight", mlx::ones({8, 1, 4})},
                  {"model.embed_tokens.weight", mlx::ones({16, 8})},
                  {"model.layers.0.self_attn.k_proj.weight", mlx::ones({4, 8})},
                  {"model.layers.0.mamba.in_proj.weight", mlx::ones({14, 8})}};
  const WeightMap out = model.sanitize(in);
  EXPECT_EQ(out.at("model.layers.0.mamba.conv1d.weight").shape(), (mlx::Shape{8, 4, 1}));
  EXPECT_EQ(mlx::max(out.at("model.embed_tokens.weight")).item<float>(), 2.0f);
  EXPECT_EQ(mlx::max(out.at("model.layers.0.self_attn.k_proj.weight")).item<float>(), 3.0f);
  EXPECT_EQ(mlx::slice(out.at("model.layers.0.mamba.in_proj.weight"), 1, 0, 1).toVector<float>(),
            (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 1.5f, 1.5f, 2, 2, 2.5f, 2.5f}));
  // A converted checkpoint passes unchanged.
  EXPECT_EQ(mlx::max(model.sanitize(out).at("model.embed_tokens.weight")).item<float>(), 2.0f);
  EXPECT_THROW(model.sanitize({}), LLMError);
}

// A file of only its model type decodes to the table's defaults, whose mixer width (mamba_d_ssm
// 1536) is not mamba_n_heads x mamba_d_head (128 x 64): no forward pass could split it into the
// heads, so building the model is refused, naming the key. Widths that agree build and run.
TEST(FalconH1, TheDefaultsDecodeAndAMixerWidthThatCannotRunIsRefusedWhenBuilt) {
  const auto defaults = decode<FalconH1Configuration>(R"({"model_type": "falcon_h1"})");
  EXPECT_EQ(defaults.mlpWidth(), 16384);
  EXPECT_EQ(defaults.numHiddenLayers, 32);
  EXPECT_EQ(defaults.mambaDSSM, 1536);
  EXPECT_EQ(defaults.mambaNHeads * defaults.mambaDHead, 8192);

  const std::string tiny = R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2, "num_key_value_heads": 1,
    "head_dim": 4, "vocab_size": 16, "mamba_n_heads": 2, "mamba_d_head": 2, "mamba_d_state": 2, "mamba_rms_norm": true)";
  auto model = std::make_shared<FalconH1Model>(decode<FalconH1Configuration>(tiny + R"(, "mamba_d_ssm": 4})"));
  mlx::nn::materialize(*model);
  EXPECT_EQ((*model)(Array::fromVector(std::vector<int32_t>{1, 2, 3}, {1, 3}), nullptr).shape(), (mlx::Shape{1, 3, 16}));
  const struct {
    std::string json, message;
  } refusals[] = {{R"({"model_type": "falcon_h1"})", "mamba_d_ssm 1536 is not mamba_n_heads x mamba_d_head = 8192"},
                  {tiny + R"(, "mamba_d_ssm": 6})", "mamba_d_ssm 6 is not mamba_n_heads x mamba_d_head = 4"}};
  for (const auto& r : refusals) {
    try {
      FalconH1Model refused(decode<FalconH1Configuration>(r.json));
      ADD_FAILURE() << "built with a mixer width that cannot run";
    } catch (const ModelConstructionError& e) {
      EXPECT_EQ(std::string(e.what()), r.message + ": the mixer cannot run with that width");
    }
  }
}

}  // namespace
}  // namespace parlance
