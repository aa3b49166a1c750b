// The dense decoders' configuration records built through the model-type table:
// defaults of the keys a file leaves out, the values derived from others, the
// configurations refused, the rotary layer and cache layout each picks; and the
// sanitize rules as names (and shapes) in and out. Also every other record's encoding back.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "Parlance/Models/AfMoE.hpp"
#include "Parlance/Models/Apertus.hpp"
#include "Parlance/Models/BaichuanM1.hpp"
#include "Parlance/Models/BailingMoe.hpp"
#include "Parlance/Models/Bitnet.hpp"
#include "Parlance/Models/Cohere.hpp"
#include "Parlance/Models/DeepseekV3.hpp"
#include "Parlance/Models/Ernie4_5.hpp"
#include "Parlance/Models/Exaone4.hpp"
#include "Parlance/Models/FalconH1.hpp"
#include "Parlance/Models/GLM4.hpp"
#include "Parlance/Models/GLM4MoE.hpp"
#include "Parlance/Models/GLM4MoELite.hpp"
#include "Parlance/Models/GPTOSS.hpp"
#include "Parlance/Models/Granite.hpp"
#include "Parlance/Models/GraniteMoeHybrid.hpp"
#include "Parlance/Models/Internlm2.hpp"
#include "Parlance/Models/Jamba.hpp"
#include "Parlance/Models/LFM2.hpp"
#include "Parlance/Models/LFM2MoE.hpp"
#include "Parlance/Models/Lille130m.hpp"
#include "Parlance/Models/Llama.hpp"
#include "Parlance/Models/MiMo.hpp"
#include "Parlance/Models/MiMoV2Flash.hpp"
#include "Parlance/Models/MiniCPM.hpp"
#include "Parlance/Models/MiniMax.hpp"
#include "Parlance/Models/Mistral3.hpp"
#include "Parlance/Models/NanoChat.hpp"
#include "Parlance/Models/NemotronH.hpp"
#include "Parlance/Models/Olmo2.hpp"
#include "Parlance/Models/Olmo3.hpp"
#include "Parlance/Models/OlmoE.hpp"
#include "Parlance/Models/OpenELM.hpp"
#include "Parlance/Models/Phi.hpp"
#include "Parlance/Models/Phi3.hpp"
#include "Parlance/Models/PhiMoE.hpp"
#include "Parlance/Models/Qwen2.hpp"
#include "Parlance/Models/Qwen3.hpp"
#include "Parlance/Models/Qwen35.hpp"
#include "Parlance/Models/Qwen3MoE.hpp"
#include "Parlance/Models/Qwen3Next.hpp"
#include "Parlance/Models/SmolLM3.hpp"
#include "Parlance/Models/Starcoder2.hpp"

namespace parlance {
namespace {

using mlx::Array;

// The keys every dense test configuration starts from; `extra` (a JSON object)
// adds or replaces keys, and a null value removes one.
std::string config(const std::string& extra = "{}") {
  Json j = parseConfigurationText(
      R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32,
      "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 50, "head_dim": 16})");
  const Json changes = parseConfigurationText(extra);
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null())
      j.erase(key);
    else
      j[key] = value;
  }
  return j.dump();
}

template <class Model>
std::shared_ptr<Model> build(const std::string& type, const std::string& json) {
  auto model = std::dynamic_pointer_cast<Model>(LLMTypeRegistry::shared().createModel(json, type));
  if (!model) throw std::runtime_error(type + " built another model class");
  return model;
}

// What refusing `json` says: the decoding error's short form (its description
// after " | "), or a rotary layer's message.
std::string refusal(const std::string& type, const std::string& json) {
  try {
    LLMTypeRegistry::shared().createModel(json, type);
  } catch (const DecodingError& e) {
    return e.kind == DecodingError::Kind::dataCorrupted ? e.detail() + " | " + e.description : e.detail();
  } catch (const RoPEError& e) {
    return e.what();
  }
  return "built";
}

const Attention& attentionOf(const DecoderModel& model, size_t layer) {
  return dynamic_cast<const Attention&>(*model.model->layers.at(layer)->mixer);
}

// The plain rotation of a layer (null for another rotary layer or none).
const StandardRoPE* plainRope(const DecoderModel& model, size_t layer) {
  return dynamic_cast<const StandardRoPE*>(attentionOf(model, layer).rope.get());
}

bool isSimple(const std::shared_ptr<KVCache>& c) { return bool(std::dynamic_pointer_cast<KVCacheSimple>(c)); }
std::optional<int64_t> rotatingSize(const std::shared_ptr<KVCache>& c) {
  auto r = std::dynamic_pointer_cast<RotatingKVCache>(c);
  return r && r->keep == 0 && r->step == 256 ? r->maxSize() : std::nullopt;
}

GenerateParameters boundedCache() {
  GenerateParameters p;
  p.maxKVSize = 32;
  return p;
}

TEST(DenseConfigurations, Qwen3DefaultsAndLinearRopeScale) {
  auto model = build<Qwen3Model>("qwen3", config());
  const auto& c = model->configuration;
  EXPECT_EQ(c.ropeTheta, 1e6f);
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_TRUE(model->lmHead);
  EXPECT_EQ(model->kvHeads(), std::vector<int>(2, 2));
  for (const auto& cache : model->newCache(std::nullopt)) EXPECT_TRUE(isSimple(cache));
  ASSERT_TRUE(plainRope(*model, 1));
  EXPECT_EQ(plainRope(*model, 1)->dims, 16);
  EXPECT_FALSE(plainRope(*model, 1)->traditional);
  EXPECT_EQ(refusal("qwen3", config(R"({"head_dim": null})")), "Missing field 'head_dim'");

  struct Case {
    const char* scaling;
    float scale;
  };
  for (const Case& k : std::vector<Case>{{R"({"type": "linear", "factor": 4})", 0.25f},
                                         {R"({"type": "linear", "factor": [4]})", 0.25f},
                                         {R"({"type": "linear", "factor": true})", 1.0f},
                                         {R"({"rope_type": "linear", "factor": 4})", 1.0f},
                                         {R"({"type": "linear"})", 1.0f},
                                         {R"({"type": "yarn", "factor": 4})", 1.0f},
                                         {R"({})", 1.0f}}) {
    SCOPED_TRACE(k.scaling);
    auto scaled = build<Qwen3Model>("qwen3", config(std::string(R"({"rope_scaling": )") + k.scaling + "}"));
    ASSERT_TRUE(plainRope(*scaled, 0));
    EXPECT_EQ(plainRope(*scaled, 0)->scale, k.scale);
  }
  for (const char* factor : {R"("four")", "[]", "[2, 4]"})
    EXPECT_EQ(refusal("qwen3", config(std::string(R"({"rope_scaling": {"type": "linear", "factor": )") + factor + "}}")),
              "ropeScaling.factor must be a float");
}

TEST(DenseConfigurations, Qwen2DerivesItsHeadWidthAndIsAlsoAceReason) {
  auto model = build<Qwen2Model>("qwen2", config(
                                              R"({"hidden_size": 98, "num_attention_heads": 3, "num_key_value_heads": 1,
                                                     "head_dim": 64, "rope_traditional": true})"));
  EXPECT_EQ(model->configuration.headDim(), 32);
  const auto& a = attentionOf(*model, 0);
  EXPECT_EQ(a.qProj->shape(), std::make_pair(int64_t{96}, int64_t{98}));
  EXPECT_EQ(a.oProj->shape(), std::make_pair(int64_t{98}, int64_t{96}));
  EXPECT_TRUE(a.qProj->bias && a.vProj->bias && !a.oProj->bias && !a.qNorm);
  EXPECT_EQ(a.scale, 1.0f / std::sqrt(32.0f));
  EXPECT_TRUE(plainRope(*model, 0)->traditional);
  EXPECT_EQ(build<Qwen2Model>("qwen2", config(R"({"hidden_size": 896, "num_attention_heads": 14})"))->configuration.headDim(),
            64);
  build<Qwen2Model>("acereason", config());
  EXPECT_EQ(refusal("qwen2", config(R"({"num_attention_heads": 0})")),
            "Invalid data at 'num_attention_heads' | must not be 0 when head_dim is absent");
}

TEST(DenseConfigurations, SmolLM3NoRopeLayers) {
  auto defaults = build<SmolLM3Model>("smollm3", config(
                                                     R"({"num_hidden_layers": 36, "num_key_value_heads": null, "head_dim": null,
                                                           "rope_scaling": {"type": "linear", "factor": "x"}})"));
  const auto& c = defaults->configuration;
  ASSERT_EQ(c.noRopeLayers.size(), 36u);
  for (size_t i = 0; i < 36; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.noRopeLayers[i], (i + 1) % 4 == 0 ? 0 : 1);
    EXPECT_EQ(attentionOf(*defaults, i).rope == nullptr, (i + 1) % 4 == 0);
  }
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(defaults->lmHead);
  EXPECT_EQ(plainRope(*defaults, 0)->base, 10000.0f);
  EXPECT_EQ(plainRope(*defaults, 0)->scale, 1.0f);  // rope_scaling is not read

  auto rotating = [](const std::string& extra) {
    auto m = build<SmolLM3Model>("smollm3", config(extra));
    std::vector<bool> out;
    for (size_t i = 0; i < m->model->layers.size(); ++i) out.push_back(attentionOf(*m, i).rope != nullptr);
    return out;
  };
  EXPECT_EQ(rotating(R"({"no_rope_layer_interval": 1})"), std::vector<bool>({false, false}));
  EXPECT_EQ(rotating(R"({"num_hidden_layers": 4, "no_rope_layers": [1, 0], "no_rope_layer_interval": 1})"),
            std::vector<bool>({true, false, true, true}));
  EXPECT_EQ(rotating(R"({"no_rope_layers": [0, 7, 0]})"), std::vector<bool>({false, true}));
  EXPECT_EQ(refusal("smollm3", config(R"({"no_rope_layer_interval": 0})")),
            "Invalid data at 'no_rope_layer_interval' | The value 0 is outside 1 to 9223372036854775807");
  build<SmolLM3Model>("smollm3", config(R"({"no_rope_layer_interval": 0, "num_hidden_layers": 0})"));

  auto biased = build<SmolLM3Model>("smollm3", config(R"({"attention_bias": true, "mlp_bias": true, "head_dim": 8})"));
  const auto& a = attentionOf(*biased, 0);
  EXPECT_TRUE(a.qProj->bias && a.oProj->bias);
  EXPECT_EQ(a.qProj->shape(), std::make_pair(int64_t{32}, int64_t{64}));
  EXPECT_TRUE(std::dynamic_pointer_cast<MLP>(biased->model->layers[0]->mlp)->downProj->bias);
}

TEST(DenseConfigurations, OlmoNormsOverTheWholeProjectionAndSlidingLayers) {
  auto olmo2 = build<Olmo2Model>("olmo2", config(R"({"num_key_value_heads": null, "head_dim": null})"));
  EXPECT_EQ(olmo2->configuration.kvHeads, 4);
  EXPECT_FALSE(olmo2->lmHead);
  EXPECT_EQ(plainRope(*olmo2, 0)->base, 10000.0f);
  EXPECT_EQ(attentionOf(*olmo2, 0).qNorm->weight->shape(), mlx::Shape({64}));
  auto narrow = build<Olmo2Model>("olmo2", config(R"({"head_dim": null})"));
  EXPECT_EQ(attentionOf(*narrow, 0).kNorm->weight->shape(), mlx::Shape({32}));
  EXPECT_FALSE(narrow->model->layers[0]->inputLayerNorm);

  // Every fourth layer full; sliding layers unscaled, windowed, with rotating
  // caches whatever the generation parameters ask; unknown kinds slide.
  auto olmo3 = build<Olmo3Model>("olmo3", config(
                                              R"({"num_hidden_layers": 8, "max_position_embeddings": 4096, "sliding_window": 16,
                                                     "rope_scaling": {"type": "linear", "factor": 2}})"));
  const auto caches = olmo3->newCache(boundedCache());
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const bool full = i == 3 || i == 7;
    EXPECT_EQ(olmo3->model->layers[i]->kind.window, full ? std::nullopt : std::optional<int64_t>(16));
    EXPECT_EQ(plainRope(*olmo3, i)->scale, full ? 0.5f : 1.0f);
    EXPECT_EQ(full ? isSimple(caches[i]) : rotatingSize(caches[i]) == 16, true);
  }
  EXPECT_FALSE(olmo3->configuration.tieWordEmbeddings);
  EXPECT_TRUE(olmo3->lmHead);
  auto odd = build<Olmo3Model>("olmo3", config(R"({"max_position_embeddings": 64, "sliding_window": 4,
                                                   "layer_types": ["full_attention", "global"]})"));
  EXPECT_EQ(odd->model->layers[1]->kind.window, 4);
  EXPECT_EQ(refusal("olmo3", config(R"({"max_position_embeddings": 64})")), "Missing field 'sliding_window'");
  EXPECT_EQ(refusal("olmo3", config(R"({"sliding_window": 4})")), "Missing field 'max_position_embeddings'");
  EXPECT_EQ(
      refusal("olmo3", config(R"({"max_position_embeddings": 64, "sliding_window": 4, "layer_types": ["full_attention"]})")),
      "Invalid data at 'layer_types' | needs one entry per layer");
}

TEST(DenseConfigurations, Mistral3TextConfigLayerTypesAndRopeBase) {
  const std::string text = config(R"({"num_hidden_layers": 4, "rope_parameters": {"rope_theta": 1000000}})");
  auto model = build<Mistral3TextModel>(
      "mistral3", R"({"model_type": "mistral3", "tie_word_embeddings": true, "text_config": )" + text + "}");
  const auto& c = model->configuration;
  EXPECT_EQ(c.modelType, "ministral3");
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(model->lmHead);
  EXPECT_EQ(c.layerTypes, std::vector<std::string>(4, "full_attention"));
  EXPECT_EQ(plainRope(*model, 0)->base, 1e6f);
  EXPECT_FALSE(attentionOf(*model, 0).spec.queryScale);
  for (const auto& cache : model->newCache(boundedCache())) EXPECT_TRUE(isSimple(cache));

  // Layers from layer_types; sliding layers without a window get full attention
  // and simple caches.
  auto typed = build<Mistral3TextModel>("mistral3", config(R"({"num_hidden_layers": 4, "layer_types": ["sliding_attention",
      "full_attention", "sliding_attention"], "rope_parameters": {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 8192}})"));
  ASSERT_EQ(typed->model->layers.size(), 3u);
  EXPECT_EQ(typed->kvHeads(), std::vector<int>(4, 2));  // one per num_hidden_layers
  EXPECT_EQ(typed->newCache(boundedCache()).size(), 3u);  // one per layer
  for (const auto& layer : typed->model->layers) EXPECT_FALSE(layer->kind.window);
  ASSERT_TRUE(attentionOf(*typed, 0).spec.queryScale);
  EXPECT_EQ(attentionOf(*typed, 0).spec.queryScale->maxPositions, 8192);
  auto windowed = build<Mistral3TextModel>("mistral3", config(R"({"layer_types": ["sliding_attention", "full_attention"],
                                                                 "sliding_window": 6})"));
  const auto caches = windowed->newCache(boundedCache());
  EXPECT_EQ(rotatingSize(caches[0]), 6);
  EXPECT_TRUE(isSimple(caches[1]));
  EXPECT_EQ(refusal("mistral3", R"({"text_config": {"hidden_size": 64}})"), "Missing field 'text_config.num_hidden_layers'");
}

TEST(DenseConfigurations, Phi3RotaryChoice) {
  const std::string base = R"({"max_position_embeddings": 4096, "original_max_position_embeddings": 1024, "head_dim": null)";
  auto model = build<Phi3Model>("phi3", config(base + "}"));
  const auto& c = model->configuration;
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_EQ(c.partialRotaryFactor, 1.0f);
  EXPECT_TRUE(model->lmHead);
  const auto& a = attentionOf(*model, 0);
  EXPECT_EQ(a.qProj->shape(), std::make_pair(int64_t{128}, int64_t{64}));  // (4 + 2 * 2) heads of 16
  EXPECT_FALSE(a.kProj);

  const std::string lists = R"("long_factor": [1, 2, 3, 4, 5, 6, 7, 8], "short_factor": [1, 1, 1, 1, 1, 1, 1, 1])";
  struct Case {
    std::string scaling;
    bool suScaled;
    float scale;
  };
  for (const Case& k : std::vector<Case>{{R"({"type": "longrope", )" + lists + "}", true, 1},
                                         {R"({"type": "su", "long_mscale": 9, )" + lists + "}", true, 1},
                                         {R"({"type": "longrope", "long_factor": [1, 2, 3, 4, 5, 6, 7, 8]})", false, 1},
                                         {R"({"type": "LongRope", )" + lists + "}", false, 1},
                                         {R"({"type": "linear", "factor": 4.0})", false, 0.25f},
                                         {R"({"type": "linear"})", false, 1},
                                         {R"({"factor": 4.0})", false, 1},
                                         {"null", false, 1}}) {
    SCOPED_TRACE(k.scaling);
    auto m = build<Phi3Model>("phi3", config(base + R"(, "rope_scaling": )" + k.scaling + "}"));
    const auto& rope = attentionOf(*m, 1).rope;
    EXPECT_EQ(bool(std::dynamic_pointer_cast<SuScaledRoPE>(rope)), k.suScaled);
    if (!k.suScaled) {
      EXPECT_EQ(plainRope(*m, 1)->scale, k.scale);
    }
  }
  auto partial = build<Phi3Model>("phi3", config(base + R"(, "hidden_size": 96, "partial_rotary_factor": 0.5})"));
  EXPECT_EQ(plainRope(*partial, 0)->dims, 12);
  EXPECT_EQ(refusal("phi3", config(R"({"max_position_embeddings": 4096})")), "Missing field 'original_max_position_embeddings'");
  EXPECT_EQ(refusal("phi3", config(base + R"(, "num_key_value_heads": null})")), "Missing field 'num_key_value_heads'");
  EXPECT_EQ(refusal("phi3", config(base + R"(, "rope_scaling": {"type": "su", "long_factor": [1], "short_factor": [1]}})")),
            "longrope requires 8 long factors, got 1");
}

TEST(DenseConfigurations, OpenELMLayerWiseScaling) {
  EXPECT_EQ(makeDivisible(100, 64), 128);
  EXPECT_EQ(makeDivisible(10, 64), 64);
  EXPECT_EQ(makeDivisible(150, 64), 192);
  EXPECT_EQ(openElmMultipliers(0.5f, 1.0f, 1), std::vector<float>({0.5f}));
  EXPECT_TRUE(openElmMultipliers(0.5f, 4.0f, 0).empty());

  const std::string json =
      R"({"model_type": "openelm", "head_dim": 16, "num_transformer_layers": 4, "model_dim": 256,
      "vocab_size": 50, "ffn_dim_divisor": 64, "ffn_multipliers": [1, 1, 1, 1], "num_query_heads": [4, 4, 4, 4]})";
  auto model = build<OpenELMModel>("openelm", json);
  const auto& c = model->configuration;
  EXPECT_EQ(c.numQueryHeads, std::vector<int64_t>({8, 12, 12, 16}));
  EXPECT_EQ(c.kvHeads, std::vector<int64_t>({2, 3, 3, 4}));
  EXPECT_EQ(c.ffnMultipliers, std::vector<float>({0.5f, 1.67f, 2.83f, 4.0f}));
  EXPECT_EQ(model->kvHeads(), std::vector<int>({2, 3, 3, 4}));
  const std::vector<int64_t> widths = {128, 448, 704, 1024};
  for (size_t i = 0; i < 4; ++i) {
    auto mlp = std::dynamic_pointer_cast<MLP>(model->model->layers[i]->mlp);
    EXPECT_EQ(mlp->upProj->shape(), std::make_pair(2 * widths[i], int64_t{256}));
  }
  EXPECT_TRUE(attentionOf(*model, 0).qNorm);
  EXPECT_FALSE(model->lmHead);

  Json plain = parseConfigurationText(json);
  plain["normalize_qk_projections"] = false;
  plain["share_input_output_layers"] = false;
  plain["ffn_with_glu"] = false;
  auto other = build<OpenELMModel>("openelm", plain.dump());
  EXPECT_FALSE(attentionOf(*other, 0).qNorm);
  EXPECT_TRUE(other->lmHead);
  EXPECT_TRUE(std::dynamic_pointer_cast<MLP>(other->model->layers[0]->mlp)->spec.fusedGateUp);
}

TEST(DenseConfigurations, Starcoder2NanoChatAndPhiDefaults) {
  auto starcoder = build<Starcoder2Model>("starcoder2",
                                          R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 32,
      "num_attention_heads": 4, "num_key_value_heads": 2, "norm_type": "rms_norm"})");
  const auto& s = starcoder->configuration;
  EXPECT_EQ(s.maxPositionEmbeddings, 16384);
  EXPECT_EQ(s.normEpsilon, 1e-5f);
  EXPECT_EQ(s.normType, "rms_norm");
  EXPECT_EQ(s.vocabularySize, 49152);
  EXPECT_EQ(s.ropeTheta, 100000.0f);
  EXPECT_FALSE(starcoder->lmHead);
  EXPECT_EQ(starcoder->model->norm->spec.kind, NormKind::layer);
  EXPECT_TRUE(starcoder->model->norm->bias);

  const std::string nano =
      R"({"hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 50,
      "max_position_embeddings": 64, "intermediate_size": 32, "head_dim": 7)";
  auto chat = build<NanoChatModel>("nanochat", nano + "}");
  EXPECT_EQ(chat->configuration.kvHeads, 4);
  EXPECT_EQ(chat->recipe.logitSoftcap, 15.0f);
  EXPECT_TRUE(chat->lmHead);
  EXPECT_FALSE(build<NanoChatModel>("nanochat", nano + R"(, "logits_softcap": 0})")->recipe.logitSoftcap);
  EXPECT_EQ(refusal("nanochat", nano + R"(, "hidden_size": 60})"),
            "Invalid data at 'num_attention_heads' | hidden_size / num_attention_heads must be even");
  // At position 1 the first pair turns by -1 radian whatever the base: (1, 0)
  // -> (cos 1, -sin 1).
  std::vector<float> x(16, 0.0f);
  x[0] = 1.0f;
  const Array turned = (*attentionOf(*chat, 0).rope)(Array::fromVector(x, {1, 1, 1, 16}), 1);
  const auto y = turned.toVector<float>();
  EXPECT_NEAR(y[0], std::cos(1.0f), 1e-6);
  EXPECT_NEAR(y[8], -std::sin(1.0f), 1e-6);

  const std::string phi =
      R"({"max_position_embeddings": 64, "vocab_size": 50, "hidden_size": 72, "num_attention_heads": 1,
      "num_hidden_layers": 1, "partial_rotary_factor": 0.4, "intermediate_size": 32, "layer_norm_eps": 1e-5)";
  auto p = build<PhiModel>("phi", phi + "}");
  EXPECT_EQ(p->configuration.kvHeads, 1);
  EXPECT_EQ(plainRope(*p, 0)->dims, 28);
  EXPECT_EQ(plainRope(*p, 0)->base, 10000.0f);
  EXPECT_TRUE(p->lmHead->bias);
  EXPECT_FALSE(p->model->layers[0]->postAttentionLayerNorm);
  EXPECT_EQ(refusal("phi", phi + R"(, "num_attention_heads": 5})"),
            "Invalid data at 'hidden_size' | hidden_size must be divisible by num_heads");
  // The rotation takes even widths only: 0.5 x 18 channels is refused at load, not at the first step.
  EXPECT_EQ(refusal("phi", phi + R"(, "num_attention_heads": 4, "partial_rotary_factor": 0.5})"),
            "Invalid data at 'partial_rotary_factor' | must turn an even number of channels from 0 to head_dim");
}

// ---- encoding

// Every number as a float32 field holds it: a written-back record compares with its input even
// where an integer was given for a float key.
Json float32Numbers(Json j) {
  if (j.is_number()) return static_cast<float>(j.get<double>());
  if (j.is_structured())
    for (auto& item : j) item = float32Numbers(item);
  return j;
}

template <class Configuration>
Json roundTrip(const Json& j) {
  return Configuration::decode(ConfigReader(j)).encode();
}

// Each record writes back the keys it reads, in its order: a file holding every key in that order
// comes back unchanged; keys left out come back with their defaults or derived values, except
// optional ones, which stay out. (The Gemma records have their table in GemmaConfigurationTests;
// every record of the model-type table also loads its tiny checkpoint from what it wrote.)
TEST(DenseConfigurations, RecordsEncodeBackToTheirKeys) {
  struct Case {
    const char* name;
    std::function<Json(const Json&)> roundTrip;
    const char* input;
    const char* expected;  // null: the input itself
  };
  const std::vector<Case> cases = {
      {"qwen3", roundTrip<Qwen3Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "rope_theta": 5000, "head_dim": 16,
           "rope_scaling": {"factor": 4, "type": "linear"}, "tie_word_embeddings": true, "max_position_embeddings": 4096})",
       nullptr},
      {"qwen3 defaults", roundTrip<Qwen3Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "head_dim": 16})",
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "rope_theta": 1000000, "head_dim": 16,
           "tie_word_embeddings": false, "max_position_embeddings": 32768})"},
      {"qwen2", roundTrip<Qwen2Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "rope_theta": 5000, "rope_traditional": true,
           "rope_scaling": {"factor": 2.5, "type": "linear"}, "tie_word_embeddings": true})",
       nullptr},
      {"smollm3 derives its rotary layers", roundTrip<SmolLM3Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "no_rope_layer_interval": 2})",
       R"({"model_type": "smollm3", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32,
           "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 4, "rope_theta": 10000,
           "rope_traditional": false, "tie_word_embeddings": true, "attention_bias": false, "mlp_bias": false,
           "no_rope_layer_interval": 2, "no_rope_layers": [1, 0, 1, 0]})"},
      {"smollm3", roundTrip<SmolLM3Configuration>,
       R"({"model_type": "smollm3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32,
           "num_attention_heads": 4, "head_dim": 8, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2,
           "max_position_embeddings": 4096, "rope_theta": 5000, "rope_traditional": false,
           "rope_scaling": {"factor": 2, "type": "linear"}, "tie_word_embeddings": false, "attention_bias": true,
           "mlp_bias": true, "no_rope_layer_interval": 4, "no_rope_layers": [0, 1]})",
       nullptr},
      {"olmo2", roundTrip<Olmo2Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2,
           "max_position_embeddings": 4096, "rope_theta": 5000, "rope_traditional": false,
           "rope_scaling": {"factor": 2, "type": "linear"}, "tie_word_embeddings": false, "attention_bias": true,
           "mlp_bias": false})",
       nullptr},
      {"olmo3 derives its layer types", roundTrip<Olmo3Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "max_position_embeddings": 4096, "sliding_window": 8})",
       R"({"hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 4, "max_position_embeddings": 4096,
           "sliding_window": 8, "rope_theta": 10000, "attention_bias": false,
           "layer_types": ["sliding_attention", "sliding_attention", "sliding_attention", "full_attention"],
           "tie_word_embeddings": false})"},
      {"mistral3 writes its text configuration flat", roundTrip<Mistral3TextConfiguration>,
       R"({"model_type": "mistral3", "tie_word_embeddings": true, "text_config": {"model_type": "ministral3",
           "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "head_dim": 16, "max_position_embeddings": 4096,
           "num_key_value_heads": 2, "rope_theta": 5000, "rope_parameters": {"rope_theta": 20000},
           "sliding_window": 8}})",
       R"({"model_type": "ministral3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32,
           "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 50, "head_dim": 16,
           "max_position_embeddings": 4096, "num_key_value_heads": 2, "rope_theta": 5000,
           "rope_parameters": {"rope_theta": 20000}, "tie_word_embeddings": true,
           "layer_types": ["full_attention", "full_attention"], "sliding_window": 8})"},
      {"phi3", roundTrip<Phi3Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "rope_theta": 5000, "rope_traditional": false,
           "rope_scaling": {"type": "longrope", "long_factor": [1, 2, 3, 4, 5, 6, 7, 8], "short_factor": [1, 1, 1, 1, 1, 1, 1, 1],
                            "long_mscale": 1.5},
           "partial_rotary_factor": 1, "max_position_embeddings": 8192, "original_max_position_embeddings": 4096,
           "tie_word_embeddings": false})",
       nullptr},
      {"openelm derives its multipliers", roundTrip<OpenElmConfiguration>,
       R"({"model_type": "openelm", "head_dim": 16, "num_transformer_layers": 4, "model_dim": 256, "vocab_size": 50,
           "ffn_dim_divisor": 64, "ffn_multipliers": [9, 9, 9, 9], "normalize_qk_projections": false})",
       R"({"model_type": "openelm", "head_dim": 16, "num_transformer_layers": 4, "model_dim": 256, "vocab_size": 50,
           "ffn_dim_divisor": 64, "ffn_multipliers": [0.5, 1.67, 2.83, 4.0], "ffn_with_glu": true,
           "normalize_qk_projections": false, "share_input_output_layers": true})"},
      {"starcoder2 defaults", roundTrip<Starcoder2Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "num_key_value_heads": 2})",
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "num_key_value_heads": 2, "max_position_embeddings": 16384, "norm_epsilon": 1e-5, "norm_type": "layer_norm",
           "vocab_size": 49152, "rope_theta": 100000, "tie_word_embeddings": true})"},
      {"nanochat", roundTrip<NanoChatConfiguration>,
       R"({"model_type": "nanochat", "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
           "num_key_value_heads": 2, "vocab_size": 50, "max_position_embeddings": 4096, "intermediate_size": 32,
           "rope_theta": 5000, "rms_norm_eps": 1e-5, "logits_softcap": 15})",
       nullptr},
      {"phi", roundTrip<PhiConfiguration>,
       R"({"max_position_embeddings": 4096, "vocab_size": 50, "hidden_size": 64, "num_attention_heads": 4,
           "num_hidden_layers": 2, "num_key_value_heads": 4, "partial_rotary_factor": 0.5, "intermediate_size": 32,
           "layer_norm_eps": 1e-5, "rope_theta": 10000})",
       nullptr},
      {"llama without its optional keys", roundTrip<LlamaConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50})",
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 4, "rope_theta": 10000,
           "rope_traditional": false, "tie_word_embeddings": true, "attention_bias": false, "mlp_bias": false})"},
      {"llama", roundTrip<LlamaConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4, "head_dim": 16,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "max_position_embeddings": 4096,
           "rope_theta": 5000, "rope_traditional": true, "rope_scaling": {"factor": 2, "type": "linear"},
           "tie_word_embeddings": false, "attention_bias": true, "mlp_bias": true})",
       nullptr},
      {"mimo", roundTrip<MiMoConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "max_position_embeddings": 4096,
           "rope_theta": 5000, "rope_traditional": false, "rope_scaling": {"factor": 2, "type": "linear"},
           "tie_word_embeddings": false, "num_nextn_predict_layers": 1})",
       nullptr},
      {"minicpm", roundTrip<MiniCPMConfiguration>,
       R"({"model_type": "minicpm", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32,
           "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "rope_theta": 5000,
           "rope_scaling": {"factor": 2, "type": "linear"}, "max_position_embeddings": 4096, "dim_model_base": 32,
           "scale_depth": 1.5, "scale_emb": 12, "tie_word_embeddings": false})",
       nullptr},
      {"granite", roundTrip<GraniteConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "logits_scaling": 4, "attention_multiplier": 0.125,
           "embedding_multiplier": 6, "residual_multiplier": 0.25, "max_position_embeddings": 4096,
           "num_key_value_heads": 2, "attention_bias": false, "mlp_bias": false, "rope_theta": 10000000,
           "tie_word_embeddings": true})",
       nullptr},
      {"apertus", roundTrip<ApertusConfiguration>,
       R"({"hidden_size": 64, "intermediate_size": 32, "num_hidden_layers": 2, "num_attention_heads": 4,
           "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 50, "tie_word_embeddings": false,
           "max_position_embeddings": 4096, "rope_theta": 5000, "rope_traditional": false,
           "rope_scaling": {"factor": 2, "rope_type": "linear"}})",
       nullptr},
      {"baichuan_m1", roundTrip<BaichuanM1Configuration>,
       R"({"vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "num_hidden_layers": 2,
           "num_attention_heads": 4, "num_key_value_heads": 2, "rope_theta": 5000, "sliding_window": 8,
           "sliding_window_layers": [1], "conv_window": 2, "rms_norm_eps": 1e-6, "num_swa_attention_heads": 2,
           "num_swa_key_value_heads": 1, "tie_word_embeddings": false})",
       nullptr},
      {"exaone4", roundTrip<Exaone4Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "max_position_embeddings": 4096,
           "rope_theta": 5000, "head_dim": 16, "tie_word_embeddings": false, "sliding_window": 8,
           "sliding_window_pattern": "LG"})",
       nullptr},
      {"bitnet", roundTrip<BitnetConfiguration>,
       R"({"model_type": "bitnet", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32,
           "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2,
           "attention_bias": false, "mlp_bias": false, "rope_theta": 5000, "rope_traditional": false,
           "tie_word_embeddings": true})",
       nullptr},
      {"glm4", roundTrip<GLM4Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "attention_bias": false, "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2,
           "partial_rotary_factor": 0.5, "rope_theta": 10000, "rope_traditional": true, "tie_word_embeddings": false,
           "max_position_embeddings": 32768, "model_type": "glm4"})",
       nullptr},
      {"internlm2", roundTrip<InternLM2Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 2, "max_position_embeddings": 4096,
           "rope_theta": 5000, "rope_traditional": false, "rope_scaling": {"factor": 2, "type": "dynamic"},
           "tie_word_embeddings": false, "bias": false})",
       nullptr},
      {"lille-130m", roundTrip<Lille130mConfiguration>,
       R"({"model_type": "lille-130m", "block_size": 64, "layer_norm_eps": 1e-5, "n_embd": 64, "n_head": 4,
           "n_kv_heads": 2, "n_layer": 2, "rope_theta": 10000, "vocab_size": 50})",
       nullptr},
      {"cohere always writes a traditional rotation", roundTrip<CohereConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "num_key_value_heads": 2, "vocab_size": 50, "layer_norm_eps": 1e-5, "logit_scale": 0.0625,
           "rope_traditional": false})",
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
           "num_key_value_heads": 2, "rope_theta": 8000000, "vocab_size": 50, "layer_norm_eps": 1e-5,
           "logit_scale": 0.0625, "rope_traditional": true})"},
      {"ernie4_5", roundTrip<Ernie45Configuration>,
       R"({"hidden_size": 64, "intermediate_size": 32, "max_position_embeddings": 4096, "num_attention_heads": 4,
           "num_key_value_heads": 2, "head_dim": 16, "num_hidden_layers": 2, "rms_norm_eps": 1e-6, "vocab_size": 50,
           "rope_theta": 5000, "use_bias": false, "tie_word_embeddings": true})",
       nullptr},
      // The routed-expert and hybrid records.
      {"deepseek_v3", roundTrip<DeepseekV3Configuration>,
       R"({"vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 4, "n_shared_experts": 1, "n_routed_experts": 4, "routed_scaling_factor": 2.5, "kv_lora_rank": 16, "q_lora_rank": 24, "qk_rope_head_dim": 8, "v_head_dim": 16, "qk_nope_head_dim": 16, "norm_topk_prob": true, "n_group": 2, "topk_group": 1, "num_experts_per_tok": 2, "moe_layer_freq": 1, "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-06, "rope_theta": 10000, "rope_scaling": {"factor": 4, "mscale_all_dim": 1, "type": "yarn"}, "attention_bias": false})",
       nullptr},
      {"deepseek_v3 without its optional keys", roundTrip<DeepseekV3Configuration>,
       R"({"vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 4, "routed_scaling_factor": 2.5, "kv_lora_rank": 16, "q_lora_rank": 24, "qk_rope_head_dim": 8, "v_head_dim": 16, "qk_nope_head_dim": 16, "norm_topk_prob": true, "moe_layer_freq": 1, "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-06, "rope_theta": 10000, "attention_bias": false})",
       nullptr},
      {"glm4_moe_lite", roundTrip<GLM4MoELiteConfiguration>,
       R"({"model_type": "glm4_moe_lite", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 4, "n_shared_experts": 1, "n_routed_experts": 4, "routed_scaling_factor": 1.5, "kv_lora_rank": 16, "q_lora_rank": 24, "qk_rope_head_dim": 8, "qk_nope_head_dim": 16, "v_head_dim": 16, "topk_method": "noaux_tc", "scoring_func": "softmax", "norm_topk_prob": true, "n_group": 2, "topk_group": 1, "num_experts_per_tok": 2, "moe_layer_freq": 2, "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-06, "rope_theta": 10000, "rope_scaling": {"factor": 2, "type": "linear"}, "rope_traditional": false, "attention_bias": true, "attention_dropout": 0.25, "partial_rotary_factor": 0.5, "tie_word_embeddings": true, "num_nextn_predict_layers": 0})",
       nullptr},
      {"glm4_moe_lite defaults", roundTrip<GLM4MoELiteConfiguration>,
       R"({"model_type": "glm4_moe_lite", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 4, "routed_scaling_factor": 1.5, "kv_lora_rank": 16, "qk_rope_head_dim": 8, "qk_nope_head_dim": 16, "v_head_dim": 16, "norm_topk_prob": true, "n_group": 2, "topk_group": 1, "num_experts_per_tok": 2, "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-06, "rope_theta": 10000, "attention_bias": true, "partial_rotary_factor": 0.5})",
       R"({"model_type": "glm4_moe_lite", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 4, "routed_scaling_factor": 1.5, "kv_lora_rank": 16, "qk_rope_head_dim": 8, "qk_nope_head_dim": 16, "v_head_dim": 16, "topk_method": "noaux_tc", "scoring_func": "sigmoid", "norm_topk_prob": true, "n_group": 2, "topk_group": 1, "num_experts_per_tok": 2, "moe_layer_freq": 1, "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-06, "rope_theta": 10000, "rope_traditional": true, "attention_bias": true, "attention_dropout": 0, "partial_rotary_factor": 0.5, "tie_word_embeddings": false, "num_nextn_predict_layers": 1})"},
      {"glm4_moe", roundTrip<GLM4MoEConfiguration>,
       R"({"model_type": "glm4_moe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "max_position_embeddings": 4096, "moe_intermediate_size": 16, "norm_topk_prob": true, "num_attention_heads": 4, "n_group": 2, "head_dim": 16, "topk_group": 1, "n_shared_experts": 1, "n_routed_experts": 4, "routed_scaling_factor": 1.5, "num_experts_per_tok": 2, "first_k_dense_replace": 1, "num_hidden_layers": 2, "num_key_value_heads": 2, "rms_norm_eps": 1e-06, "rope_theta": 10000, "rope_scaling": {"factor": 2, "type": "linear"}, "use_qk_norm": true, "tie_word_embeddings": false, "attention_bias": true, "partial_rotary_factor": 0.5, "scoring_func": "softmax", "topk_method": "noaux_tc"})",
       nullptr},
      {"glm4_moe defaults", roundTrip<GLM4MoEConfiguration>,
       R"({"model_type": "glm4_moe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "max_position_embeddings": 4096, "moe_intermediate_size": 16, "norm_topk_prob": true, "num_attention_heads": 4, "n_group": 2, "head_dim": 16, "topk_group": 1, "routed_scaling_factor": 1.5, "num_experts_per_tok": 2, "first_k_dense_replace": 1, "num_hidden_layers": 2, "num_key_value_heads": 2, "rms_norm_eps": 1e-06, "rope_theta": 10000, "use_qk_norm": true, "tie_word_embeddings": false, "attention_bias": true, "partial_rotary_factor": 0.5})",
       R"({"model_type": "glm4_moe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "max_position_embeddings": 4096, "moe_intermediate_size": 16, "norm_topk_prob": true, "num_attention_heads": 4, "n_group": 2, "head_dim": 16, "topk_group": 1, "routed_scaling_factor": 1.5, "num_experts_per_tok": 2, "first_k_dense_replace": 1, "num_hidden_layers": 2, "num_key_value_heads": 2, "rms_norm_eps": 1e-06, "rope_theta": 10000, "use_qk_norm": true, "tie_word_embeddings": false, "attention_bias": true, "partial_rotary_factor": 0.5, "scoring_func": "sigmoid", "topk_method": "noaux_tc"})"},
      {"bailing_moe", roundTrip<BailingMoeConfiguration>,
       R"({"model_type": "bailing_moe", "hidden_size": 64, "intermediate_size": 32, "max_position_embeddings": 4096, "moe_intermediate_size": 16, "num_experts": 4, "num_shared_experts": 1, "norm_topk_prob": true, "num_attention_heads": 4, "num_experts_per_tok": 2, "num_hidden_layers": 2, "num_key_value_heads": 2, "rms_norm_eps": 1e-06, "rope_theta": 10000, "vocab_size": 50, "first_k_dense_replace": 1, "rope_scaling": {"factor": 2, "type": "linear"}, "use_bias": true, "use_qkv_bias": false, "use_qk_norm": true, "tie_word_embeddings": false, "partial_rotary_factor": 0.5, "moe_router_enable_expert_bias": true, "routed_scaling_factor": 2.5, "score_function": "sigmoid", "n_group": 2, "topk_group": 1, "moe_shared_expert_intermediate_size": 24})",
       nullptr},
      {"bailing_moe without its optional keys", roundTrip<BailingMoeConfiguration>,
       R"({"model_type": "bailing_moe", "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_experts": 4, "num_shared_experts": 1, "norm_topk_prob": true, "num_attention_heads": 4, "num_experts_per_tok": 2, "num_hidden_layers": 2, "num_key_value_heads": 2, "rms_norm_eps": 1e-06, "rope_theta": 10000, "vocab_size": 50, "first_k_dense_replace": 1, "use_bias": true, "use_qkv_bias": false, "use_qk_norm": true, "tie_word_embeddings": false, "partial_rotary_factor": 0.5, "moe_router_enable_expert_bias": true, "routed_scaling_factor": 2.5, "score_function": "sigmoid", "n_group": 2, "topk_group": 1})",
       nullptr},
      {"afmoe defaults", roundTrip<AfMoEConfiguration>,
       R"({"layer_types": ["sliding_attention", "full_attention"]})",
       R"({"model_type": "afmoe", "vocab_size": 200192, "hidden_size": 2048, "intermediate_size": 6144, "moe_intermediate_size": 1024, "num_hidden_layers": 32, "num_attention_heads": 32, "num_key_value_heads": 4, "head_dim": 64, "max_position_embeddings": 131072, "rms_norm_eps": 1e-05, "rope_theta": 10000, "tie_word_embeddings": false, "num_experts": 128, "num_experts_per_tok": 8, "num_shared_experts": 1, "num_dense_layers": 2, "route_norm": true, "route_scale": 2.826, "score_func": "sigmoid", "n_group": 1, "topk_group": 1, "layer_types": ["sliding_attention", "full_attention"], "sliding_window": 2048, "mup_enabled": true})"},
      {"afmoe", roundTrip<AfMoEConfiguration>,
       R"({"model_type": "afmoe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "max_position_embeddings": 4096, "rms_norm_eps": 1e-06, "rope_theta": 5000, "rope_scaling": {"factor": 2, "type": "linear"}, "tie_word_embeddings": true, "num_experts": 4, "num_experts_per_tok": 2, "num_shared_experts": 0, "num_dense_layers": 1, "route_norm": false, "route_scale": 1.5, "score_func": "softmax", "n_group": 2, "topk_group": 1, "layer_types": ["sliding_attention", "full_attention"], "sliding_window": 8, "mup_enabled": false})",
       nullptr},
      {"qwen3_moe", roundTrip<Qwen3MoEConfiguration>,
       R"({"model_type": "qwen3_moe", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4, "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1, "mlp_only_layers": [1], "moe_intermediate_size": 16, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 2, "head_dim": 16, "rope_theta": 5000, "tie_word_embeddings": true, "max_position_embeddings": 4096, "norm_topk_prob": true, "rope_scaling": {"factor": 2, "type": "linear"}})",
       nullptr},
      {"qwen3_moe defaults", roundTrip<Qwen3MoEConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4, "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1, "mlp_only_layers": [1], "moe_intermediate_size": 16, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 2, "head_dim": 16})",
       R"({"model_type": "qwen3_moe", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4, "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1, "mlp_only_layers": [1], "moe_intermediate_size": 16, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 2, "head_dim": 16, "rope_theta": 1000000, "tie_word_embeddings": false, "max_position_embeddings": 32768, "norm_topk_prob": false})"},
      {"olmoe", roundTrip<OlmoEConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4, "head_dim": 16, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 2, "max_position_embeddings": 4096, "rope_theta": 5000, "rope_traditional": true, "rope_scaling": {"factor": 2, "type": "linear"}, "tie_word_embeddings": false, "attention_bias": true, "mlp_bias": true, "num_experts": 4, "num_experts_per_tok": 2, "norm_topk_prob": true})",
       nullptr},
      {"olmoe defaults", roundTrip<OlmoEConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_experts": 4, "num_experts_per_tok": 2})",
       R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 4, "rope_theta": 10000, "rope_traditional": false, "tie_word_embeddings": true, "attention_bias": false, "mlp_bias": false, "num_experts": 4, "num_experts_per_tok": 2, "norm_topk_prob": false})"},
      {"phimoe", roundTrip<PhiMoEConfiguration>,
       R"({"model_type": "phimoe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 8192, "original_max_position_embeddings": 4096, "rms_norm_eps": 1e-05, "rope_scaling": {"long_factor": [1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5], "long_mscale": 1.25, "short_factor": [1, 1, 1, 1, 1, 1, 1, 1], "short_mscale": 1.0, "type": "longrope"}, "num_local_experts": 4, "num_experts_per_tok": 2, "rope_theta": 10000})",
       nullptr},
      {"minimax", roundTrip<MiniMaxConfiguration>,
       R"({"model_type": "minimax", "hidden_size": 64, "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096, "num_experts_per_tok": 2, "num_local_experts": 4, "shared_intermediate_size": 0, "num_hidden_layers": 2, "rms_norm_eps": 1e-06, "rope_theta": 5000, "rotary_dim": 8, "vocab_size": 50, "tie_word_embeddings": false, "scoring_func": "sigmoid", "head_dim": 16, "use_qk_norm": true})",
       nullptr},
      {"minimax without head_dim", roundTrip<MiniMaxConfiguration>,
       R"({"model_type": "minimax", "hidden_size": 64, "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096, "num_experts_per_tok": 2, "num_local_experts": 4, "shared_intermediate_size": 0, "num_hidden_layers": 2, "rms_norm_eps": 1e-06, "rope_theta": 5000, "rotary_dim": 8, "vocab_size": 50, "tie_word_embeddings": false, "scoring_func": "sigmoid", "use_qk_norm": true})",
       nullptr},
      {"gpt_oss", roundTrip<GPTOSSConfiguration>,
       R"({"model_type": "gpt_oss", "num_hidden_layers": 2, "num_local_experts": 4, "num_experts_per_tok": 2, "vocab_size": 50, "rms_norm_eps": 1e-05, "hidden_size": 64, "intermediate_size": 32, "head_dim": 16, "num_attention_heads": 4, "num_key_value_heads": 2, "sliding_window": 8, "rope_theta": 5000, "rope_scaling": {"beta_fast": 32, "beta_slow": 1, "factor": 8, "original_max_position_embeddings": 4096, "rope_type": "yarn"}, "layer_types": ["sliding_attention", "full_attention"]})",
       nullptr},
      {"gpt_oss defaults", roundTrip<GPTOSSConfiguration>,
       R"({"model_type": "gpt_oss", "num_hidden_layers": 2, "num_local_experts": 4, "num_experts_per_tok": 2, "vocab_size": 50, "rms_norm_eps": 1e-05, "hidden_size": 64, "intermediate_size": 32, "head_dim": 16, "num_attention_heads": 4, "num_key_value_heads": 2, "sliding_window": 8})",
       R"({"model_type": "gpt_oss", "num_hidden_layers": 2, "num_local_experts": 4, "num_experts_per_tok": 2, "vocab_size": 50, "rms_norm_eps": 1e-05, "hidden_size": 64, "intermediate_size": 32, "head_dim": 16, "num_attention_heads": 4, "num_key_value_heads": 2, "sliding_window": 8, "rope_theta": 150000})"},
      {"mimo_v2_flash", roundTrip<MiMoV2FlashConfiguration>,
       R"({"model_type": "mimo_v2_flash", "num_experts_per_tok": 2, "hybrid_layer_pattern": [1, 0], "moe_layer_freq": [0, 1], "add_swa_attention_sink_bias": true, "add_full_attention_sink_bias": false, "sliding_window_size": 8, "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "n_shared_experts": 1, "n_routed_experts": 4, "routed_scaling_factor": 1.5, "topk_method": "noaux_tc", "scoring_func": "sigmoid", "norm_topk_prob": true, "n_group": 2, "topk_group": 1, "max_position_embeddings": 4096, "layernorm_epsilon": 1e-05, "rope_theta": 5000, "swa_rope_theta": 10000, "swa_num_attention_heads": 8, "swa_num_key_value_heads": 4, "head_dim": 16, "v_head_dim": 8, "swa_head_dim": 8, "swa_v_head_dim": 16, "partial_rotary_factor": 0.5})",
       nullptr},
      {"mimo_v2_flash dense without its optional keys", roundTrip<MiMoV2FlashConfiguration>,
       R"({"model_type": "mimo_v2_flash", "num_experts_per_tok": 2, "hybrid_layer_pattern": [1, 0], "moe_layer_freq": [0, 0], "add_swa_attention_sink_bias": true, "add_full_attention_sink_bias": false, "sliding_window_size": 8, "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "topk_method": "greedy", "scoring_func": "sigmoid", "norm_topk_prob": true, "n_group": 2, "topk_group": 1, "max_position_embeddings": 4096, "layernorm_epsilon": 1e-05, "rope_theta": 5000, "swa_rope_theta": 10000, "swa_num_attention_heads": 8, "swa_num_key_value_heads": 4, "head_dim": 16, "v_head_dim": 8, "swa_head_dim": 8, "swa_v_head_dim": 16, "partial_rotary_factor": 0.5})",
       nullptr},
      {"falcon_h1 defaults", roundTrip<FalconH1Configuration>,
       R"({"model_type": "falcon_h1"})",
       R"({"attention_bias": false, "attention_dropout": 0.0, "attention_in_multiplier": 1.0, "attention_out_multiplier": 1.0, "bos_token_id": 1, "embedding_multiplier": 1.0, "eos_token_id": 2, "head_dim": 64, "hidden_act": "silu", "hidden_size": 4096, "initializer_range": 0.02, "key_multiplier": 1.0, "lm_head_multiplier": 1.0, "mamba_chunk_size": 256, "mamba_conv_bias": true, "mamba_d_conv": 4, "mamba_d_head": 64, "mamba_d_ssm": 1536, "mamba_d_state": 256, "mamba_expand": 2, "mamba_n_groups": 1, "mamba_n_heads": 128, "mamba_norm_before_gate": true, "mamba_proj_bias": false, "mamba_rms_norm": false, "mamba_use_mlp": true, "max_position_embeddings": 8192, "mlp_bias": false, "mlp_expansion_factor": 8, "mlp_multipliers": [1.0, 1.0], "model_type": "falcon_h1", "num_attention_heads": 32, "num_hidden_layers": 32, "num_key_value_heads": 8, "num_logits_to_keep": 1, "pad_token_id": 0, "projectors_bias": false, "rms_norm_eps": 1e-05, "rope_traditional": false, "rope_theta": 100000, "ssm_in_multiplier": 1.0, "ssm_multipliers": [1.0, 1.0, 1.0, 1.0, 1.0], "ssm_out_multiplier": 1.0, "tie_word_embeddings": false, "torch_dtype": "bfloat16", "vocab_size": 128000})"},
      {"falcon_h1", roundTrip<FalconH1Configuration>,
       R"({"attention_bias": false, "attention_dropout": 0.125, "attention_in_multiplier": 1.0, "attention_out_multiplier": 1.0, "bos_token_id": 0, "embedding_multiplier": 1.0, "eos_token_id": 5, "head_dim": 16, "hidden_act": "gelu", "hidden_size": 64, "initializer_range": 0.5, "intermediate_size": 128, "key_multiplier": 1.0, "lm_head_multiplier": 1.0, "mamba_chunk_size": 128, "mamba_conv_bias": true, "mamba_d_conv": 4, "mamba_d_head": 16, "mamba_d_ssm": 64, "mamba_d_state": 32, "mamba_expand": 1, "mamba_n_groups": 1, "mamba_n_heads": 4, "mamba_norm_before_gate": true, "mamba_proj_bias": false, "mamba_rms_norm": false, "mamba_use_mlp": false, "max_position_embeddings": 8192, "mlp_bias": false, "mlp_expansion_factor": 4, "mlp_multipliers": [1.0, 1.0], "model_type": "falcon_h1", "num_attention_heads": 4, "num_hidden_layers": 2, "num_key_value_heads": 2, "num_logits_to_keep": 0, "pad_token_id": 3, "projectors_bias": false, "rms_norm_eps": 1e-05, "rope_traditional": false, "rope_scaling": 4.0, "rope_theta": 100000, "ssm_in_multiplier": 1.0, "ssm_multipliers": [1.0, 1.0, 1.0, 1.0, 1.0], "ssm_out_multiplier": 1.0, "tie_word_embeddings": true, "torch_dtype": "float32", "vocab_size": 50})",
       nullptr},
      {"granitemoehybrid", roundTrip<GraniteMoeHybridConfiguration>,
       R"({"model_type": "granitemoehybrid", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "num_hidden_layers": 2, "max_position_embeddings": 4096, "num_attention_heads": 4, "num_key_value_heads": 2, "attention_bias": false, "embedding_multiplier": 12, "attention_multiplier": 0.125, "logits_scaling": 4, "residual_multiplier": 0.25, "layer_types": ["mamba", "attention"], "rms_norm_eps": 1e-06, "rope_theta": 10000, "num_local_experts": 4, "num_experts_per_tok": 2, "shared_intermediate_size": 24, "mamba_n_heads": 4, "mamba_d_head": 16, "mamba_proj_bias": true, "mamba_d_state": 32, "mamba_d_conv": 4, "mamba_n_groups": 1, "mamba_conv_bias": true, "mlp_bias": true, "position_embedding_type": "nope", "tie_word_embeddings": false, "time_step_limit": [0.0, 100.0]})",
       nullptr},
      {"granitemoehybrid defaults", roundTrip<GraniteMoeHybridConfiguration>,
       R"({"vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "num_hidden_layers": 2, "max_position_embeddings": 4096, "num_attention_heads": 4, "num_key_value_heads": 2, "attention_bias": false, "embedding_multiplier": 12, "attention_multiplier": 0.125, "logits_scaling": 4, "residual_multiplier": 0.25, "layer_types": ["attention", "attention"], "rms_norm_eps": 1e-06, "rope_theta": 10000})",
       R"({"model_type": "granitemoehybrid", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "num_hidden_layers": 2, "max_position_embeddings": 4096, "num_attention_heads": 4, "num_key_value_heads": 2, "attention_bias": false, "embedding_multiplier": 12, "attention_multiplier": 0.125, "logits_scaling": 4, "residual_multiplier": 0.25, "layer_types": ["attention", "attention"], "rms_norm_eps": 1e-06, "rope_theta": 10000, "mlp_bias": false, "position_embedding_type": "rope", "tie_word_embeddings": true})"},
      {"jamba derives its rank and layers", roundTrip<JambaConfiguration>,
       R"({"model_type": "jamba", "hidden_size": 100, "intermediate_size": 32, "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "attn_layer_offset": 1, "attn_layer_period": 2, "expert_layer_offset": 1, "expert_layer_period": 2, "mamba_d_conv": 4, "mamba_d_state": 16, "mamba_expand": 2, "num_experts": 4, "num_experts_per_tok": 2, "rms_norm_eps": 1e-06, "max_position_embeddings": 4096, "vocab_size": 50})",
       R"({"model_type": "jamba", "hidden_size": 100, "intermediate_size": 32, "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "attn_layer_offset": 1, "attn_layer_period": 2, "expert_layer_offset": 1, "expert_layer_period": 2, "mamba_d_conv": 4, "mamba_d_state": 16, "mamba_expand": 2, "num_experts": 4, "num_experts_per_tok": 2, "rms_norm_eps": 1e-06, "max_position_embeddings": 4096, "vocab_size": 50, "mamba_dt_rank": 7, "mamba_proj_bias": false, "mamba_conv_bias": true, "layers_block_type": ["mamba", "attention", "mamba", "attention"], "tie_word_embeddings": true})"},
      {"jamba", roundTrip<JambaConfiguration>,
       R"({"model_type": "jamba", "hidden_size": 100, "intermediate_size": 32, "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "attn_layer_offset": 1, "attn_layer_period": 2, "expert_layer_offset": 1, "expert_layer_period": 2, "mamba_d_conv": 4, "mamba_d_state": 16, "mamba_expand": 2, "num_experts": 4, "num_experts_per_tok": 2, "rms_norm_eps": 1e-06, "max_position_embeddings": 4096, "vocab_size": 50, "mamba_dt_rank": 3, "mamba_proj_bias": true, "mamba_conv_bias": false, "layers_block_type": ["attention", "mamba", "mamba", "mamba"], "tie_word_embeddings": false})",
       nullptr},
      {"lfm2 defaults", roundTrip<LFM2Configuration>,
       R"({"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "norm_eps": 1e-05})",
       R"({"model_type": "lfm2", "vocab_size": 65536, "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "norm_eps": 1e-05, "conv_bias": false, "conv_L_cache": 3, "block_multiple_of": 256, "block_ffn_dim_multiplier": 1, "block_auto_adjust_ff_dim": true, "rope_theta": 1000000})"},
      {"lfm2 takes its rotary base from rope_parameters", roundTrip<LFM2Configuration>,
       R"({"model_type": "lfm2", "vocab_size": 50, "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096, "norm_eps": 1e-05, "conv_bias": true, "conv_L_cache": 4, "block_dim": 64, "block_ff_dim": 96, "block_multiple_of": 32, "block_ffn_dim_multiplier": 1.5, "block_auto_adjust_ff_dim": false, "full_attn_idxs": [1], "layer_types": ["conv", "full_attention"], "rope_parameters": {"rope_theta": 5000}, "rope_theta": 10})",
       R"({"model_type": "lfm2", "vocab_size": 50, "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096, "norm_eps": 1e-05, "conv_bias": true, "conv_L_cache": 4, "block_dim": 64, "block_ff_dim": 96, "block_multiple_of": 32, "block_ffn_dim_multiplier": 1.5, "block_auto_adjust_ff_dim": false, "full_attn_idxs": [1], "layer_types": ["conv", "full_attention"], "rope_theta": 5000, "rope_parameters": {"rope_theta": 5000}})"},
      {"lfm2_moe", roundTrip<LFM2MoEConfiguration>,
       R"({"model_type": "lfm2_moe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_experts": 4, "num_experts_per_tok": 2, "norm_topk_prob": true, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096, "use_expert_bias": true, "num_dense_layers": 1, "norm_eps": 1e-05, "conv_bias": false, "conv_L_cache": 3, "rope_theta": 5000, "rope_parameters": {"rope_type": "default"}, "full_attn_idxs": [1], "layer_types": ["conv", "full_attention"]})",
       nullptr},
      {"lfm2_moe without its optional keys", roundTrip<LFM2MoEConfiguration>,
       R"({"model_type": "lfm2_moe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_experts": 4, "num_experts_per_tok": 2, "norm_topk_prob": true, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096, "use_expert_bias": true, "num_dense_layers": 1, "norm_eps": 1e-05, "conv_bias": false, "conv_L_cache": 3})",
       R"({"model_type": "lfm2_moe", "vocab_size": 50, "hidden_size": 64, "intermediate_size": 32, "moe_intermediate_size": 16, "num_hidden_layers": 2, "num_experts": 4, "num_experts_per_tok": 2, "norm_topk_prob": true, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096, "use_expert_bias": true, "num_dense_layers": 1, "norm_eps": 1e-05, "conv_bias": false, "conv_L_cache": 3, "rope_theta": 1000000})"},
      {"qwen3_next", roundTrip<Qwen3NextConfiguration>,
       R"({"model_type": "qwen3_next", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4, "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 16, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 24, "mlp_only_layers": [0], "moe_intermediate_size": 16, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 2, "rope_theta": 5000, "partial_rotary_factor": 0.5, "max_position_embeddings": 4096, "norm_topk_prob": true, "tie_word_embeddings": true, "attention_bias": true, "head_dim": 16, "rope_scaling": {"factor": 2, "type": "linear"}, "full_attention_interval": 2})",
       nullptr},
      {"qwen3_next defaults", roundTrip<Qwen3NextConfiguration>,
       R"({"hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4, "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 16, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 24, "moe_intermediate_size": 16, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 2})",
       R"({"model_type": "qwen3_next", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4, "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 16, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 24, "mlp_only_layers": [], "moe_intermediate_size": 16, "rms_norm_eps": 1e-06, "vocab_size": 50, "num_key_value_heads": 2, "rope_theta": 1000000, "partial_rotary_factor": 1, "max_position_embeddings": 32768, "norm_topk_prob": false, "tie_word_embeddings": false, "attention_bias": false, "full_attention_interval": 4})"},
      {"nemotron_h", roundTrip<NemotronHConfiguration>,
       R"({"model_type": "nemotron_h", "vocab_size": 50, "hidden_size": 64, "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "attention_bias": true, "mamba_num_heads": 4, "mamba_head_dim": 16, "mamba_proj_bias": true, "ssm_state_size": 32, "conv_kernel": 4, "n_groups": 2, "intermediate_size": 32, "moe_intermediate_size": 16, "moe_shared_expert_intermediate_size": 24, "n_routed_experts": 4, "n_shared_experts": 1, "num_experts_per_tok": 2, "hybrid_override_pattern": "M*-E", "layer_norm_epsilon": 1e-06, "mlp_bias": true, "use_bias": true, "use_conv_bias": false, "tie_word_embeddings": true, "rope_theta": 5000, "head_dim": 16, "n_group": 2, "topk_group": 1, "norm_topk_prob": false, "routed_scaling_factor": 2.5, "time_step_limit_min": 0.01, "time_step_limit_max": 50})",
       nullptr},
      {"nemotron_h joins the pattern and reads both limits from one list", roundTrip<NemotronHConfiguration>,
       R"({"vocab_size": 50, "hidden_size": 64, "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "mamba_num_heads": 4, "mamba_head_dim": 16, "ssm_state_size": 32, "conv_kernel": 4, "n_groups": 2, "intermediate_size": 32, "moe_intermediate_size": 16, "moe_shared_expert_intermediate_size": 24, "n_routed_experts": 4, "num_experts_per_tok": 2, "hybrid_override_pattern": ["M*", "-E"], "time_step_limit_min": [0.25]})",
       R"({"model_type": "nemotron_h", "vocab_size": 50, "hidden_size": 64, "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "attention_bias": false, "mamba_num_heads": 4, "mamba_head_dim": 16, "mamba_proj_bias": false, "ssm_state_size": 32, "conv_kernel": 4, "n_groups": 2, "intermediate_size": 32, "moe_intermediate_size": 16, "moe_shared_expert_intermediate_size": 24, "n_routed_experts": 4, "num_experts_per_tok": 2, "hybrid_override_pattern": "M*-E", "layer_norm_epsilon": 1e-05, "mlp_bias": false, "use_bias": false, "use_conv_bias": true, "tie_word_embeddings": false, "rope_theta": 10000, "n_group": 1, "topk_group": 1, "norm_topk_prob": true, "routed_scaling_factor": 1, "time_step_limit_min": 0.25, "time_step_limit_max": 0.25})"},
      {"qwen3_5", roundTrip<Qwen35Configuration>,
       R"({"model_type": "qwen3_5", "text_config": {"model_type": "qwen3_5_text", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 16, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "rms_norm_eps": 1e-06, "vocab_size": 50, "rope_theta": 5000, "partial_rotary_factor": 0.5, "max_position_embeddings": 4096, "tie_word_embeddings": true, "attention_bias": false, "head_dim": 16, "rope_scaling": {"mrope_section": [2, 1, 1], "type": "default"}, "full_attention_interval": 2, "num_experts": 0, "num_experts_per_tok": 0, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 0, "moe_intermediate_size": 0, "norm_topk_prob": true}})",
       nullptr},
      {"qwen3_5 from the top level, with rope_parameters", roundTrip<Qwen35Configuration>,
       R"({"model_type": "qwen3_5", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 16, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "rms_norm_eps": 1e-06, "vocab_size": 50, "max_position_embeddings": 4096, "tie_word_embeddings": true, "attention_bias": false, "full_attention_interval": 2, "num_experts": 0, "num_experts_per_tok": 0, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 0, "moe_intermediate_size": 0, "norm_topk_prob": true, "rope_parameters": {"partial_rotary_factor": 0.25, "rope_theta": 20000, "rope_type": "default"}, "rope_theta": 1})",
       R"({"model_type": "qwen3_5", "text_config": {"model_type": "qwen3_5", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 16, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "rms_norm_eps": 1e-06, "vocab_size": 50, "rope_theta": 20000, "partial_rotary_factor": 0.25, "max_position_embeddings": 4096, "tie_word_embeddings": true, "attention_bias": false, "head_dim": 16, "rope_scaling": {"partial_rotary_factor": 0.25, "rope_theta": 20000, "rope_type": "default", "type": "default"}, "full_attention_interval": 2, "num_experts": 0, "num_experts_per_tok": 0, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 0, "moe_intermediate_size": 0, "norm_topk_prob": true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json input = parseConfigurationText(c.input);
    const Json encoded = c.roundTrip(input);
    EXPECT_EQ(float32Numbers(encoded).dump(), float32Numbers(parseConfigurationText(c.expected ? c.expected : c.input)).dump());
    // What is written decodes to the same record.
    EXPECT_EQ(float32Numbers(c.roundTrip(encoded)).dump(), float32Numbers(encoded).dump());
  }
}

// The shared decoder keys: a record reads and writes back only those its DecoderCoreKeys name,
// refuses a missing required one, and writes a defaulted one with the value it held before.
TEST(DenseConfigurations, DecoderCoreReadsAndWritesOnlyTheKeysNamed) {
  using Use = DecoderCoreKeys::Use;
  const std::string sizes = R"("hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4)";
  const std::string all = R"({"head_dim": 8, "max_position_embeddings": 9, "attention_bias": true, "mlp_bias": true})";
  const std::string rest = R"("rope_theta": 10000, "rope_traditional": false, "tie_word_embeddings": true)";
  struct Case {
    const char* name;
    DecoderCoreKeys keys;
    std::string extra, expected;  // expected: the record written back, or the refusal
    int64_t headDim = 16;           // hidden_size / num_attention_heads unless "head_dim" is read
  };
  const std::vector<Case> cases = {
      {"none named", {}, all,
       "{" + sizes + R"(, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 4, )" + rest + "}"},
      {"all named", kLlamaCoreKeys, all,
       "{" + sizes + R"(, "head_dim": 8, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 4,
         "max_position_embeddings": 9, )" + rest + R"(, "attention_bias": true, "mlp_bias": true})",
       8},
      {"optional and absent", {.maxPositionEmbeddings = Use::optional}, "{}",
       "{" + sizes + R"(, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 4, )" + rest + "}"},
      {"defaulted and absent", {.maxPositionEmbeddings = Use::defaulted}, "{}",
       "{" + sizes + R"(, "rms_norm_eps": 1e-6, "vocab_size": 50, "num_key_value_heads": 4,
         "max_position_embeddings": 77, )" + rest + "}"},
      {"required and absent", {.maxPositionEmbeddings = Use::required}, "{}", "Missing field 'max_position_embeddings'"},
      {"key-value heads required", {.kvHeadsRequired = true}, "{}", "Missing field 'num_key_value_heads'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Json input = parseConfigurationText("{" + sizes + R"(, "rms_norm_eps": 1e-6, "vocab_size": 50})");
    input.update(parseConfigurationText(k.extra));
    DecoderCore core{.maxPositionEmbeddings = 77};
    std::string written;
    try {
      core.decodeCore(ConfigReader(input), k.keys);
      ConfigWriter w;
      written = float32Numbers(core.encodeCore(w, k.keys).json()).dump();
    } catch (const DecodingError& e) {
      written = e.detail();
    }
    const bool refused = k.expected.front() != '{';
    EXPECT_EQ(written, refused ? k.expected : float32Numbers(parseConfigurationText(k.expected)).dump());
    if (!refused) {
      EXPECT_EQ(core.headDim(), k.headDim);
    }
  }
}

// ---- sanitize

struct SanitizeCase {
  std::string type, json;
  std::vector<std::string> in,
      out;  // names; every tensor is [2, 2] unless below
};

std::set<std::string> sanitizedNames(const SanitizeCase& k) {
  auto model = LLMTypeRegistry::shared().createModel(k.json, k.type);
  WeightMap weights;
  for (const auto& name : k.in) weights.insert_or_assign(name, mlx::ones({2, 2}));
  std::set<std::string> out;
  for (const auto& [name, _] : model->sanitize(weights)) out.insert(name);
  return out;
}

TEST(DenseSanitize, NamesInAndOut) {
  const std::string tied = config(R"({"tie_word_embeddings": true})"), untied = config(R"({"tie_word_embeddings": false})");
  const std::string inv = "model.layers.0.self_attn.rotary_emb.inv_freq", head = "lm_head.weight",
                    q = "model.layers.0.self_attn.q_proj.weight";
  const std::vector<SanitizeCase> cases = {
      {"qwen3", tied, {q, head, inv}, {q, inv}},
      {"qwen3", untied, {q, head}, {q, head}},
      {"qwen2", untied, {q, head, inv}, {q, head}},
      {"qwen2", tied, {q, head, "lm_head.scales"}, {q}},
      {"smollm3", config(), {q, head, inv}, {q}},
      {"olmo2", config(), {q, head, inv}, {q, head}},
      {"olmo3", config(R"({"max_position_embeddings": 64, "sliding_window": 4})"), {q, inv}, {q}},
      {"mistral3", tied, {"language_model." + q, "language_model." + head, "vision_tower.x", "multi_modal_projector.y"}, {q}},
      {"mistral3", untied, {q, head, inv, "model.layers.0.self_attn.q_proj.activation_scale"}, {q, head}},
      {"phi3", config(R"({"max_position_embeddings": 64, "original_max_position_embeddings": 64})"), {q, inv}, {q, inv}},
      {"starcoder2", config(), {q, inv}, {q, inv}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type + " " + k.json);
    EXPECT_EQ(sanitizedNames(k), std::set<std::string>(k.out.begin(), k.out.end()));
  }
}

TEST(DenseSanitize, Mistral3FoldsInverseScalesIntoWeights) {
  auto model = LLMTypeRegistry::shared().createModel(config(), "mistral3");
  const std::string w = "language_model.model.layers.0.mlp.up_proj.weight",
                    v = "language_model.model.layers.0.mlp.down_proj.weight";
  WeightMap weights;
  // 0x38 is 1.0 and 0xC0 is -2.0 in 8-bit E4M3; the safetensors reader hands
  // them over as bytes.
  weights.insert_or_assign(w, Array::fromVector(std::vector<uint8_t>{0x38, 0xC0}, {2, 1}));
  weights.insert_or_assign(w + "_scale_inv", Array::fromVector(std::vector<float>{0.5f}, {1}));
  weights.insert_or_assign(v, Array::fromVector(std::vector<float>{3.0f, 4.0f}, {1, 2}));
  weights.insert_or_assign(v + "_scale_inv", Array::fromVector(std::vector<float>{2.0f, 0.25f}, {1, 2}));
  weights.insert_or_assign("language_model.model.layers.0.mlp.gate_proj.weight_scale_inv", mlx::ones({1}));  // no weight
  auto out = model->sanitize(weights);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("model.layers.0.mlp.up_proj.weight").toVector<float>(), std::vector<float>({0.5f, -1.0f}));
  EXPECT_EQ(out.at("model.layers.0.mlp.up_proj.weight").shape(), mlx::Shape({2, 1}));
  EXPECT_EQ(out.at("model.layers.0.mlp.down_proj.weight").toVector<float>(), std::vector<float>({6.0f, 1.0f}));
}

}  // namespace
}  // namespace parlance
