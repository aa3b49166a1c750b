// The expert-routed architectures' configurations and sanitize rules beyond what their tiny
// checkpoints show (ModelTypeTableIntegrationTests): layer kinds and caches, the configurations
// refused, extra prediction layers dropped by the layer count, and the split of the latent
// up-projection into its absorbed parts.

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "MLX/Random.hpp"
#include "MLX/nn/Module.hpp"
#include "Parlance/Blocks/LatentAttention.hpp"
#include "Parlance/LLMError.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "Parlance/Models/AfMoE.hpp"
#include "Parlance/Models/GPTOSS.hpp"

namespace parlance {
namespace {

using mlx::Array;

// `base` with the keys of `extra` (a JSON object) added or replaced; a null value removes one.
std::string edited(const std::string& base, const std::string& extra) {
  Json j = parseConfigurationText(base);
  const Json changes = parseConfigurationText(extra);
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null())
      j.erase(key);
    else
      j[key] = value;
  }
  return j.dump();
}

// The decoding error's short form (with its description after " | " when the data was refused).
std::string refusal(const std::string& type, const std::string& json) {
  try {
    LLMTypeRegistry::shared().createModel(json, type);
  } catch (const DecodingError& e) {
    return e.kind == DecodingError::Kind::dataCorrupted ? e.detail() + " | " + e.description : e.detail();
  }
  return "built";
}

std::optional<int64_t> rotatingSize(const std::shared_ptr<KVCache>& c) {
  auto r = std::dynamic_pointer_cast<RotatingKVCache>(c);
  return r && r->keep == 0 && r->step == 256 ? std::optional(r->maxSize()) : std::nullopt;
}

const std::string kAfMoE = R"({"model_type": "afmoe", "vocab_size": 40, "hidden_size": 32, "intermediate_size": 48,
  "moe_intermediate_size": 16, "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,
  "num_experts": 4, "num_experts_per_tok": 2, "num_shared_experts": 0, "num_dense_layers": 1, "sliding_window": 5,
  "layer_types": ["sliding_attention", "full_attention", "sliding_attention", "global"]})";

// Sliding layers rotate and keep a rotating cache of the window; every other layer (whatever its
// name) is global: no rotation and a plain cache, also when the generation bounds its caches.
TEST(AfMoE, LayerKindsCachesAndRefusals) {
  auto model = std::dynamic_pointer_cast<AfMoEModel>(LLMTypeRegistry::shared().createModel(kAfMoE, "afmoe"));
  ASSERT_TRUE(model);
  GenerateParameters bounded;
  bounded.maxKVSize = 64;
  const auto caches = model->newCache(bounded);
  ASSERT_EQ(caches.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const bool sliding = i % 2 == 0;
    const auto& attention = dynamic_cast<const Attention&>(*model->model->layers[i]->mixer);
    EXPECT_EQ(bool(attention.rope), sliding);
    EXPECT_TRUE(attention.gateProj);
    EXPECT_EQ(rotatingSize(caches[i]), sliding ? std::optional<int64_t>(5) : std::nullopt);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<KVCacheSimple>(caches[i])), !sliding);
    auto moe = std::dynamic_pointer_cast<SparseMoE>(model->model->layers[i]->mlp);
    EXPECT_EQ(bool(moe), i >= 1);
    if (moe) {
      EXPECT_FALSE(moe->sharedExpert);  // num_shared_experts 0
    }
  }
  EXPECT_EQ(refusal("afmoe", edited(kAfMoE, R"({"layer_types": null})")), "Missing field 'layer_types'");
  EXPECT_EQ(refusal("afmoe", edited(kAfMoE, R"({"layer_types": []})")), "Invalid data at 'layer_types' | names no layer");
  EXPECT_EQ(refusal("afmoe", edited(kAfMoE, R"({"num_experts_per_tok": 5})")),
            "Invalid data at 'num_experts_per_tok' | The value 5 is outside 1 to 4");
}

const std::string kGPTOSS = R"({"model_type": "gpt_oss", "num_hidden_layers": 3, "num_local_experts": 4,
  "num_experts_per_tok": 2, "vocab_size": 40, "rms_norm_eps": 1e-5, "hidden_size": 32, "intermediate_size": 32,
  "head_dim": 8, "num_attention_heads": 4, "num_key_value_heads": 2, "sliding_window": 6})";

// An odd layer count without "layer_types": each layer's kind from its parity (even layers slide),
// the last one included; a list naming fewer kinds than layers is refused.
TEST(GPTOSS, EveryLayerHasAKindWithoutLayerTypes) {
  auto model = std::dynamic_pointer_cast<GPTOSSModel>(LLMTypeRegistry::shared().createModel(kGPTOSS, "gpt_oss"));
  ASSERT_TRUE(model);
  const auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const bool sliding = i % 2 == 0;
    EXPECT_EQ(model->model->layers[i]->kind.window, sliding ? std::optional<int64_t>(6) : std::nullopt);
    EXPECT_EQ(rotatingSize(caches[i]), sliding ? std::optional<int64_t>(6) : std::nullopt);
  }
  EXPECT_EQ(refusal("gpt_oss", edited(kGPTOSS, R"({"layer_types": ["sliding_attention", "full_attention"]})")),
            "Invalid data at 'layer_types' | names 2 kinds for 3 layers");
}

const std::string kDeepseekV3 = R"({"model_type": "deepseek_v3", "vocab_size": 40, "hidden_size": 16,
  "intermediate_size": 16, "moe_intermediate_size": 8, "num_hidden_layers": 62, "num_attention_heads": 2,
  "num_key_value_heads": 2, "routed_scaling_factor": 1.0, "kv_lora_rank": 8, "q_lora_rank": 8, "qk_rope_head_dim": 4,
  "v_head_dim": 4, "qk_nope_head_dim": 4, "norm_topk_prob": true, "moe_layer_freq": 1, "first_k_dense_replace": 0,
  "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "attention_bias": false})";

const std::string kGLM4MoELite = R"({"model_type": "glm4_moe_lite", "vocab_size": 40, "hidden_size": 16,
  "intermediate_size": 16, "moe_intermediate_size": 8, "num_hidden_layers": 3, "num_attention_heads": 2,
  "num_key_value_heads": 2, "routed_scaling_factor": 1.0, "kv_lora_rank": 8, "qk_rope_head_dim": 4, "qk_nope_head_dim": 4,
  "v_head_dim": 4, "norm_topk_prob": true, "n_group": 1, "topk_group": 1, "num_experts_per_tok": 1,
  "first_k_dense_replace": 0, "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
  "attention_bias": false, "partial_rotary_factor": 1.0})";

// Only the "noaux_tc" routing is built: another "topk_method" is refused when a layer routes over
// experts, and builds when every layer is dense.
TEST(GLM4MoE, BuildsAnotherRoutingMethodOnlyWithoutSparseLayers) {
  const std::string glm = R"({"model_type": "glm4_moe", "vocab_size": 40, "hidden_size": 32, "intermediate_size": 48,
    "max_position_embeddings": 64, "moe_intermediate_size": 16, "norm_topk_prob": true, "num_attention_heads": 4, "n_group": 2,
    "head_dim": 8, "topk_group": 1, "n_routed_experts": 4, "routed_scaling_factor": 1.5, "num_experts_per_tok": 2,
    "first_k_dense_replace": 1, "num_hidden_layers": 2, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "rope_theta": 10000,
    "use_qk_norm": false, "tie_word_embeddings": false, "attention_bias": false, "partial_rotary_factor": 0.5})";
  const std::string refused = "Invalid data at 'topk_method' | must be \"noaux_tc\"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "built"},
      {R"({"topk_method": "noaux_tc"})", "built"},
      {R"({"topk_method": "greedy"})", refused},
      {R"({"topk_method": "greedy", "first_k_dense_replace": 0})", refused},
      {R"({"topk_method": "greedy", "first_k_dense_replace": 2})", "built"},
      {R"({"topk_method": "greedy", "n_routed_experts": null})", "built"},
  };
  for (const auto& [change, expected] : cases) {
    SCOPED_TRACE(change);
    EXPECT_EQ(refusal("glm4_moe", edited(glm, change)), expected);
  }
}

// The layers stored after the last decoder layer go by the configured layer count (and, where the
// configuration counts them, only those), never by a fixed layer number or a text prefix.
TEST(ExpertSanitize, ExtraPredictionLayersGoByTheLayerCount) {
  struct Case {
    std::string name, type, json;
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {"deepseekV3KeepsLayer61Of62", "deepseek_v3", kDeepseekV3,
       {"model.layers.61.mlp.up_proj.weight", "model.layers.6.mlp.up_proj.weight", "model.layers.62.mlp.up_proj.weight",
        "model.layers.620.mlp.up_proj.weight"},
       {"model.layers.61.mlp.up_proj.weight", "model.layers.6.mlp.up_proj.weight"}},
      {"glm4MoELiteDropsItsPredictionLayer", "glm4_moe_lite", kGLM4MoELite,
       {"model.layers.2.mlp.up_proj.weight", "model.layers.3.embed_tokens.weight", "model.layers.3.mlp.up_proj.weight"},
       {"model.layers.2.mlp.up_proj.weight"}},
      {"glm4MoELiteWithoutPredictionLayers", "glm4_moe_lite", edited(kGLM4MoELite, R"({"num_nextn_predict_layers": 0})"),
       {"model.layers.2.mlp.up_proj.weight", "model.layers.3.mlp.up_proj.weight"},
       {"model.layers.2.mlp.up_proj.weight", "model.layers.3.mlp.up_proj.weight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = LLMTypeRegistry::shared().createModel(c.json, c.type);
    WeightMap weights;
    for (const auto& name : c.in) weights.insert_or_assign(name, mlx::ones({2, 2}));
    std::set<std::string> out;
    for (const auto& [name, _] : model->sanitize(weights)) out.insert(name);
    EXPECT_EQ(out, std::set<std::string>(c.out.begin(), c.out.end()));
  }
}

// Prefills a short prompt into a plain cache and into one the generation loop then quantizes (as
// the summary engine asks), checks that layer `quantizedLayer` holds a quantized cache, and expects
// the next step's logits on the two within 2 % of their largest; `quantized` keeps the caches.
void expectQuantizedCacheStepNearPlain(LanguageModel& model, size_t quantizedLayer, KVCacheList& quantized) {
  const Array prompt = Array::fromVector(std::vector<int32_t>{3, 17, 5, 29, 11, 2, 31}, {1, 7});
  const Array next = Array::fromVector(std::vector<int32_t>{13}, {1, 1});
  KVCacheList plain = model.newCache(std::nullopt);
  quantized = model.newCache(std::nullopt);
  model(prompt, &plain);
  model(prompt, &quantized);
  maybeQuantizeKVCache(quantized, 8, 64, 0);
  ASSERT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(quantized[quantizedLayer]));
  const Array want = model(next, &plain), got = model(next, &quantized);
  const float scale = mlx::max(mlx::abs(want)).item<float>();
  EXPECT_LE(mlx::max(mlx::abs(mlx::subtract(got, want))).item<float>(), 0.02f * scale);
}

// Attention sinks over a cache the generation loop quantized: the full-attention layers read it
// dequantized, close to the plain cache's result, instead of refusing the step.
TEST(GPTOSS, AttendsWithSinksOverAQuantizedCache) {
  auto model = LLMTypeRegistry::shared().createModel(edited(kGPTOSS, R"({"head_dim": 64})"), "gpt_oss");
  mlx::nn::materialize(*model, 7);
  mlx::nn::ParameterMap sinks;
  for (const auto& [name, a] : model->flattenedParameters())
    if (name.ends_with("sinks")) sinks.insert_or_assign(name, mlx::random::normal(a.shape(), a.dtype(), mlx::random::key(9)));
  ASSERT_FALSE(sinks.empty());
  model->update(sinks, mlx::nn::Verify::kNoUnusedKeys);
  KVCacheList quantized;
  expectQuantizedCacheStepNearPlain(*model, 1, quantized);
}

// The generation loop quantizes plain caches after the prompt (the summary engine always asks for
// it): the absorbed attention then reads and extends its latent cache in quantized form, close to
// the plain cache's result, instead of stopping at a plain cache update.
TEST(GLM4MoELite, AttendsOverAQuantizedLatentCache) {
  const std::string json = edited(kGLM4MoELite, R"({"hidden_size": 64, "num_hidden_layers": 2, "kv_lora_rank": 64,
    "qk_rope_head_dim": 64, "qk_nope_head_dim": 16, "v_head_dim": 16})");
  auto model = LLMTypeRegistry::shared().createModel(json, "glm4_moe_lite");
  mlx::nn::materialize(*model, 7);
  KVCacheList quantized;
  ASSERT_NO_FATAL_FAILURE(expectQuantizedCacheStepNearPlain(*model, 0, quantized));
  EXPECT_EQ(quantized[0]->offset(), 8);
}

// kv_b_proj [H * (nope + v), rank] becomes embed_q [H, rank, nope] (each head's key part,
// transposed) and unembed_out [H, v, rank] (its value part); a 4-bit one comes back 4-bit with the
// group size its scales imply, within one quantization step of the split of its values.
TEST(LatentProjectionSplit, SplitsPerHeadAndRequantizes) {
  constexpr int64_t H = 2, nope = 64, v = 32, rank = 64;
  const Array w = mlx::random::normal({H * (nope + v), rank}, mlx::float32, mlx::random::key(5));
  const Array perHead = mlx::reshape(w, {H, nope + v, rank});
  const Array wantK = mlx::swapaxes(mlx::slice(perHead, 1, 0, nope), -1, -2), wantV = mlx::slice(perHead, 1, nope, nope + v);
  {
    WeightMap weights{{"p.kv_b_proj.weight", w}};
    splitLatentProjection(weights, "p", H, nope, v, rank);
    ASSERT_EQ(weights.size(), 2u);
    EXPECT_TRUE(mlx::arrayEqual(weights.at("p.embed_q.weight"), wantK));
    EXPECT_TRUE(mlx::arrayEqual(weights.at("p.unembed_out.weight"), wantV));
  }
  const mlx::QuantizedMatrix q = mlx::quantize(w, 32, 4);
  WeightMap weights{{"p.kv_b_proj.weight", q.weight}, {"p.kv_b_proj.scales", q.scales}, {"p.kv_b_proj.biases", *q.biases}};
  splitLatentProjection(weights, "p", H, nope, v, rank);
  EXPECT_FALSE(weights.count("p.kv_b_proj.weight") || weights.count("p.kv_b_proj.scales") || weights.count("p.kv_b_proj.biases"));
  const Array plain = mlx::reshape(mlx::dequantize(q.weight, q.scales, q.biases, 32, 4), {H, nope + v, rank});
  const Array plainK = mlx::swapaxes(mlx::slice(plain, 1, 0, nope), -1, -2), plainV = mlx::slice(plain, 1, nope, nope + v);
  for (const auto& [name, want, inputs] : {std::tuple{std::string("embed_q"), plainK, nope}, std::tuple{std::string("unembed_out"), plainV, rank}}) {
    SCOPED_TRACE(name);
    const Array& packed = weights.at("p." + name + ".weight");
    const Array& scales = weights.at("p." + name + ".scales");
    ASSERT_EQ(packed.shape(-1), inputs * 4 / 32);
    ASSERT_EQ(scales.shape(-1), inputs / 32);
    const Array back = mlx::dequantize(packed, scales, weights.at("p." + name + ".biases"), 32, 4);
    // One step of the new grouping at most (the largest scale of the group).
    const float step = mlx::max(mlx::abs(scales)).item<float>();
    EXPECT_LE(mlx::max(mlx::abs(mlx::subtract(back, want))).item<float>(), step * 1.01f);
  }
  // Quantized without its biases, or rows that are not H * (nope + v): a clear refusal.
  auto refused = [](WeightMap m, int64_t heads) {
    try {
      splitLatentProjection(m, "p", heads, nope, v, rank);
    } catch (const LLMError& e) {
      return e.code() == LLMErrc::malformedCheckpoint;
    }
    return false;
  };
  EXPECT_TRUE(refused({{"p.kv_b_proj.weight", q.weight}, {"p.kv_b_proj.scales", q.scales}}, H));
  EXPECT_TRUE(refused({{"p.kv_b_proj.weight", w}}, H + 1));
}

}  // namespace
}  // namespace parlance
