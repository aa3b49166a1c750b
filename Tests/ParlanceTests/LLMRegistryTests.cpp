// The model-type table (every "model_type" string maps to its creator or to unsupportedModelType),
// the preset list in order with its fields, and the configuration records of the built families
// decoded from the configurations their definitions describe.

#include <gtest/gtest.h>

#include "Parlance/Blocks/Attention.hpp"
#include "Parlance/LLMRegistry.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "Parlance/Models/Qwen35MoE.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "TinyCheckpoints.hpp"

namespace parlance {
namespace {

const std::vector<std::string> kModelTypes = {
    "mistral", "llama", "phi", "phi3", "phimoe", "gemma", "gemma2", "gemma3", "gemma3_text", "gemma3n", "qwen2", "qwen3",
    "qwen3_moe", "qwen3_next", "qwen3_5", "qwen3_5_moe", "minicpm", "starcoder2", "cohere", "openelm", "internlm2",
    "deepseek_v3", "granite", "granitemoehybrid", "mimo", "mimo_v2_flash", "minimax", "glm4", "glm4_moe", "glm4_moe_lite",
    "acereason", "falcon_h1", "bitnet", "smollm3", "ernie4_5", "lfm2", "baichuan_m1", "exaone4", "gpt_oss", "lille-130m",
    "olmoe", "olmo2", "olmo3", "bailing_moe", "lfm2_moe", "nanochat", "nemotron_h", "afmoe", "jamba_3b", "mistral3", "apertus"};

// A tiny configuration of each built model type (the configuration keys as their checkpoints carry them).
const std::map<std::string, std::string> kTinyConfigs = {
    {"qwen3_5", R"({"model_type": "qwen3_5", "text_config": {"hidden_size": 64, "num_hidden_layers": 4, "num_attention_heads": 4,
      "num_key_value_heads": 2, "linear_num_key_heads": 2, "linear_num_value_heads": 4, "linear_key_head_dim": 32,
      "linear_value_head_dim": 16, "intermediate_size": 96, "vocab_size": 300}})"},
    {"qwen3_5_moe", R"({"model_type": "qwen3_5_moe", "text_config": {"hidden_size": 64, "num_hidden_layers": 4,
      "num_attention_heads": 4, "num_key_value_heads": 2, "linear_num_key_heads": 2, "linear_num_value_heads": 4,
      "linear_key_head_dim": 32, "linear_value_head_dim": 16, "intermediate_size": 96, "vocab_size": 300, "num_experts": 4,
      "num_experts_per_tok": 2, "moe_intermediate_size": 32, "shared_expert_intermediate_size": 48}})"},
    {"qwen3_next", R"({"model_type": "qwen3_next", "hidden_size": 64, "num_hidden_layers": 8, "intermediate_size": 96,
      "num_attention_heads": 4, "num_key_value_heads": 2, "linear_num_value_heads": 4, "linear_num_key_heads": 2,
      "linear_key_head_dim": 32, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "num_experts": 4,
      "num_experts_per_tok": 2, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 48, "mlp_only_layers": [1],
      "moe_intermediate_size": 32, "rms_norm_eps": 1e-6, "vocab_size": 300})"},
    {"gemma", R"({"model_type": "gemma", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
      "num_attention_heads": 4, "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 300, "num_key_value_heads": 2})"},
    {"gemma2", R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96, "num_attention_heads": 4,
      "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 300, "num_key_value_heads": 2, "attn_logit_softcapping": 50,
      "final_logit_softcapping": 30, "query_pre_attn_scalar": 16})"},
    {"gemma3", R"({"model_type": "gemma3", "text_config": {"model_type": "gemma3_text", "hidden_size": 64,
      "num_hidden_layers": 2, "intermediate_size": 96, "head_dim": 16, "vocab_size": 300}})"},
    {"gemma3_text", R"({"model_type": "gemma3_text", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
      "head_dim": 16, "vocab_size": 300})"},
    {"gemma3n", R"({"model_type": "gemma3n", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
      "num_attention_heads": 4, "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 300, "num_key_value_heads": 2,
      "num_kv_shared_layers": 0, "vocab_size_per_layer_input": 300, "sliding_window": 8, "max_position_embeddings": 512,
      "rope_local_base_freq": 10000, "rope_theta": 1000000, "final_logit_softcapping": 30,
      "layer_types": ["sliding_attention", "full_attention"], "hidden_size_per_layer_input": 4, "altup_num_inputs": 2,
      "altup_correct_scale": true, "altup_active_idx": 0, "laurel_rank": 2})"},
};

void expectUnsupported(const std::string& type) {
  try {
    LLMTypeRegistry::shared().createModel(R"({"model_type": "x"})", type);
    ADD_FAILURE() << "built " << type;
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind, ModelFactoryError::Kind::unsupportedModelType);
    EXPECT_EQ(e.what(), "Unsupported model type: " + type);
  }
}

TEST(LLMTypeRegistry, EveryModelTypeBuildsItsArchitectureOrIsUnsupported) {
  auto rows = LLMTypeRegistry::rows();
  ASSERT_EQ(rows.size(), kModelTypes.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kModelTypes[i]);
    EXPECT_EQ(rows[i].modelType, kModelTypes[i]);
    if (!rows[i].creator) {
      expectUnsupported(kModelTypes[i]);
      continue;
    }
    // The other built types load from their tiny checkpoints in ModelTypeTableIntegrationTests.
    if (!kTinyConfigs.count(kModelTypes[i])) continue;
    const std::string& config = kTinyConfigs.at(kModelTypes[i]);
    auto model = LLMTypeRegistry::shared().createModel(config, kModelTypes[i]);
    EXPECT_TRUE(std::dynamic_pointer_cast<LLMModel>(model));
    // Every creation decodes afresh and builds a new model.
    EXPECT_NE(model, LLMTypeRegistry::shared().createModel(config, kModelTypes[i]));
  }
  auto moe = LLMTypeRegistry::shared().createModel(kTinyConfigs.at("qwen3_5_moe"), "qwen3_5_moe");
  EXPECT_TRUE(std::dynamic_pointer_cast<Qwen35MoEModel>(moe));
  EXPECT_FALSE(std::dynamic_pointer_cast<Qwen35MoEModel>(LLMTypeRegistry::shared().createModel(kTinyConfigs.at("qwen3_5"), "qwen3_5")));
  for (const char* near : {"lille_130m", "Qwen3_5", " qwen3_5", "qwen3_5 ", ""}) expectUnsupported(near);
  // JSON5: comments and trailing commas.
  EXPECT_TRUE(LLMTypeRegistry::shared().createModel("// tiny\n{model_type: 'qwen3_5', text_config: {hidden_size: 64, "
                                                    "num_attention_heads: 4, num_key_value_heads: 2, num_hidden_layers: 1,},}",
                                                    "qwen3_5"));
}

TEST(LLMRegistry, PresetsInOrderWithTheirFields) {
  const auto all = LLMRegistry::all();
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(all.front().name(), "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX");
  EXPECT_EQ(all[25].name(), "mlx-community/Qwen3-0.6B-4bit");
  EXPECT_EQ(all.back().name(), "mlx-community/AI21-Jamba-Reasoning-3B-bf16");
  for (const auto& c : all) {
    SCOPED_TRACE(c.name());
    EXPECT_EQ(std::get<ModelConfiguration::HubId>(c.id).revision, "main");
    EXPECT_FALSE(c.tokenizerId);
    EXPECT_TRUE(c.eosTokenIds.empty());
  }
  struct Case {
    std::string id, prompt;
    std::set<std::string> extraEOS;
    bool overrideTokenizer;
    std::optional<ToolCallFormat> tools;
  };
  const std::vector<Case> cases = {
      {"mlx-community/gemma-3-1b-it-qat-4bit", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"}, false, {}},
      {"mlx-community/Phi-3.5-MoE-instruct-4bit", "What is the gravity on Mars and the moon?", {"<|end|>"}, false, {}},
      {"mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?", {}, true, {}},
      {"mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", {}, true, {}},
      {"mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", {}, false, ToolCallFormat::lfm2},
      {"mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, false, ToolCallFormat::lfm2},
      {"mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", {}, false, ToolCallFormat::glm4},
      {"mlx-community/Qwen3-8B-4bit", "Why is the sky blue?", {}, false, {}},
      {"mlx-community/AI21-Jamba-Reasoning-3B-bf16", "", {}, false, {}},
  };
  auto& shared = LLMRegistry::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(shared.contains(c.id));
    auto configuration = shared.configuration(c.id);
    EXPECT_EQ(configuration.defaultPrompt, c.prompt);
    EXPECT_EQ(configuration.extraEOSTokens, c.extraEOS);
    EXPECT_EQ(configuration.overrideTokenizer.has_value(), c.overrideTokenizer);
    EXPECT_EQ(configuration.toolCallFormat, c.tools);
  }
  EXPECT_EQ(shared.models().size(), 49u);
  EXPECT_FALSE(shared.contains("mlx-community/Qwen3-4B"));
  EXPECT_FALSE(shared.contains("mlx-community/Qwen3.5-2B-MLX-4bit"));
  EXPECT_EQ(&LLMRegistry::qwen3_4b_4bit(), &LLMRegistry::qwen3_4b_4bit());
}

// ---- configurations

Qwen35TextConfiguration qwen35(const std::string& json) { return Qwen35Configuration::decode(ConfigReader::parse(json)).textConfig; }

int ropeDims(const DecoderModel& model, int layer) {
  auto attention = std::dynamic_pointer_cast<Attention>(model.model->layers[static_cast<size_t>(layer)]->mixer);
  auto rope = std::dynamic_pointer_cast<StandardRoPE>(attention->rope);
  return rope ? rope->dims : -1;
}

TEST(Qwen35Configuration, DefaultsAndRopeRules) {
  // Only "model_type": 32 layers, full attention at 3, 7, ..., 31, head_dim 128, 32 rotary dims.
  const auto defaults = qwen35(R"({"model_type": "qwen3_5"})");
  EXPECT_EQ(defaults.hiddenLayers, 32);
  EXPECT_EQ(defaults.headDim, 128);
  EXPECT_EQ(defaults.ropeScaling->at("type"), StringOrNumber(std::string("default")));
  Qwen35TextModel model(defaults);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(model.model->layers[static_cast<size_t>(i)]->kind.mixer, (i + 1) % 4 == 0 ? MixerKind::attention : MixerKind::recurrent);
  EXPECT_EQ(ropeDims(model, 3), 32);
  EXPECT_EQ(model.kvHeads(), std::vector<int>(32, 8));

  struct Case {
    const char* json;
    float theta, factor;
    std::optional<std::string> type;  // "type" of the rope map, none when the map lacks it
  };
  const std::vector<Case> cases = {
      {R"({"model_type": "qwen3_5", "rope_parameters": {"rope_type": "default", "rope_theta": 10000000, "partial_rotary_factor": 0.25}})",
       1e7f, 0.25f, "default"},
      {R"({"model_type": "qwen3_5", "rope_theta": 7, "rope_parameters": {"rope_theta": "high"}})", 100000.0f, 0.25f, std::nullopt},
      {R"({"model_type": "qwen3_5", "rope_parameters": {}})", 100000.0f, 0.25f, std::nullopt},
      {R"({"model_type": "qwen3_5", "rope_theta": 5000000})", 5e6f, 0.25f, "default"},
      {R"({"model_type": "qwen3_5", "hidden_size": 99, "text_config": {"rope_theta": 3, "partial_rotary_factor": 0.5}})", 3.0f, 0.5f,
       "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = qwen35(c.json);
    EXPECT_EQ(config.ropeTheta, c.theta);
    EXPECT_EQ(config.partialRotaryFactor, c.factor);
    auto type = config.ropeScaling->find("type");
    EXPECT_EQ(type == config.ropeScaling->end() ? std::nullopt : std::optional(std::get<std::string>(type->second.value)), c.type);
    EXPECT_EQ(config.hiddenSize, 4096);  // top-level keys beside "text_config" are ignored
  }

  // head_dim overrides hidden / heads; one interval makes every layer full attention with
  // key-value caches, also when a maximum cache size is asked for.
  auto tiny = [](const std::string& extra) {
    return qwen35(R"({"model_type": "qwen3_5", "hidden_size": 64, "num_attention_heads": 4, "num_key_value_heads": 2,
                     "num_hidden_layers": 2, "vocab_size": 50)" + extra + "}");
  };
  EXPECT_EQ(ropeDims(Qwen35TextModel(tiny(R"(, "partial_rotary_factor": 0.5, "full_attention_interval": 1)")), 0), 8);
  EXPECT_EQ(tiny(R"(, "head_dim": 32)").headDim, 32);
  Qwen35TextModel allAttention(tiny(R"(, "full_attention_interval": 1)"));
  GenerateParameters bounded;
  bounded.maxKVSize = 16;
  for (const auto& cache : allAttention.newCache(bounded)) EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache));
}

// The rotary span (at least one channel) of both family members must be one the rotary embedding
// turns, an even count up to head_dim (16 here); any other would fail every forward pass.
TEST(Qwen3NextConfiguration, RotarySpansTheEmbeddingCannotTurnAreRefused) {
  for (const char* type : {"qwen3_5", "qwen3_next"}) {
    const bool nested = std::string(type) == "qwen3_5";
    for (const double factor : {0.0, 0.001, 0.0625, 0.1875, 1.5, 1e30}) {
      SCOPED_TRACE(std::string(type) + " " + std::to_string(factor));
      Json config = parseConfigurationText(kTinyConfigs.at(type));
      (nested ? config["text_config"] : config)["partial_rotary_factor"] = factor;
      try {
        LLMTypeRegistry::shared().createModel(config.dump(), type);
        ADD_FAILURE() << "built";
      } catch (const DecodingError& e) {
        EXPECT_EQ(e.detail(), nested ? "Invalid data at 'text_config.partial_rotary_factor'" : "Invalid data at 'partial_rotary_factor'");
      }
    }
    Json config = parseConfigurationText(kTinyConfigs.at(type));
    (nested ? config["text_config"] : config)["partial_rotary_factor"] = 1.0;
    EXPECT_NO_THROW(LLMTypeRegistry::shared().createModel(config.dump(), type)) << type;
  }
}

TEST(Qwen3NextConfiguration, RequiredKeysDefaultsAndLayerPlan) {
  const auto& json = kTinyConfigs.at("qwen3_next");
  const auto c = Qwen3NextConfiguration::decode(ConfigReader::parse(json));
  EXPECT_EQ(c.ropeTheta, 1e6f);
  EXPECT_EQ(c.partialRotaryFactor, 1.0f);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.fullAttentionInterval, 4);
  Qwen3NextModel model(c);
  const auto caches = model.newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<MambaCache>(caches[i])), (i + 1) % 4 != 0);
    // Layer 1 is in mlp_only_layers: a dense MLP among expert layers.
    EXPECT_EQ(bool(std::dynamic_pointer_cast<SparseMoE>(model.model->layers[i]->mlp)), i != 1);
  }
  try {
    Qwen3NextConfiguration::decode(ConfigReader::parse(R"({"hidden_size": 64})"));
    ADD_FAILURE() << "decoded without the required keys";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.detail(), "Missing field 'num_hidden_layers'");
  }
  auto broken = parseConfigurationText(json);
  broken["decoder_sparse_step"] = 0;
  try {
    Qwen3NextConfiguration::decode(ConfigReader(broken));
    ADD_FAILURE() << "decoded a zero sparse step";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.detail(), "Invalid data at 'decoder_sparse_step'");
  }
}

}  // namespace
}  // namespace parlance
