// Every built architecture of the model-type table on its tiny checkpoint (Tests/Fixtures/
// fixtures_llm.py): served by the loopback hub, loaded through LLMModelFactory, one forward pass
// equals the float64 reference; chunked prefill followed by one-token steps equals the one pass;
// the original export's layout loads to the same outputs as the converted one; the configuration
// record written back loads to the same model.
//
// Adding an architecture: its case in a fixtures_llm*.py module (and its forward in an
// llm_reference*.py module), and the case name in that module's list below.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>

#include "MLX/Random.hpp"
#include "MLX/nn/Optimizers.hpp"
#include "Parlance/LLMModel.hpp"
#include "Parlance/LoRA/LoRATrain.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "Parlance/Models/GPTOSS.hpp"
#include "Parlance/Models/Mistral3.hpp"
#include "TinyCheckpoints.hpp"

namespace parlance {
namespace {

using mlx::Array;
using testing::loadLayout;
using testing::TinyCase;

// Each fixture module's list under llm/ and the cases it names, in order.
const std::vector<std::pair<std::string, std::vector<std::string>>> kCaseLists = {
    {"cases.json", {"qwen3_5", "qwen3_5_plain", "qwen3_5_moe", "qwen3_5_chat", "qwen3_next"}},
    {"dense_cases.json", {"qwen3", "qwen2", "acereason", "smollm3", "starcoder2", "phi", "olmo2", "olmo3", "mistral3", "phi3", "openelm", "nanochat"}},
    {"moe_cases.json",
     {"qwen3_moe", "olmoe", "phimoe", "minimax", "glm4_moe", "bailing_moe", "deepseek_v3", "gpt_oss",
      "mimo_v2_flash", "afmoe", "glm4_moe_lite"}},
    {"hybrid_cases.json", {"falcon_h1", "falcon_h1_plain", "lfm2", "lfm2_moe", "nemotron_h", "granitemoehybrid", "granitemoehybrid_dense", "jamba_3b"}},
    {"cases_dense2.json", {"llama", "mistral", "mimo", "minicpm", "granite", "apertus", "exaone4", "glm4", "internlm2", "lille_130m",
                           "cohere", "ernie4_5", "bitnet", "baichuan_m1"}},
};

std::vector<std::string> allCases() {
  std::vector<std::string> out;
  for (const auto& [file, names] : kCaseLists) out.insert(out.end(), names.begin(), names.end());
  return out;
}

// Logits against the float64 reference, relative to the largest logit: float32 rounding through
// a few layers (seen: below 1e-6).
constexpr double kReferenceTolerance = 5e-5;
// One pass against chunked prefill and single steps: the same float32 arithmetic reordered (seen:
// below 2e-6).
constexpr double kCacheTolerance = 2e-5;

class ModelTypeTable : public ::testing::TestWithParam<std::string> {};

TEST_P(ModelTypeTable, LoadsMatchesTheReferenceAndPrefillsInChunks) {
  const TinyCase c = testing::loadTinyCase(GetParam());
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  auto model = loadLayout(hub, cache.path(), c, "converted");
  ASSERT_TRUE(std::dynamic_pointer_cast<LLMModel>(model));

  const Array tokens = c.tokens();
  const int64_t T = tokens.shape(1);
  const auto [whole, scale] = testing::checkOnePass(*model, c, kReferenceTolerance);
  if (HasFailure()) return;

  // Chunked prefill of all but the last `decode` tokens, the remainder as one step, then one
  // token at a time: every position's logits equal the whole pass's.
  const int decode = c.manifest.at("decode").get<int>();
  const int chunk = c.manifest.at("chunk").get<int>();
  KVCacheList caches = model->newCache(GenerateParameters{});
  const Array prompt = mlx::reshape(mlx::slice(tokens, 1, 0, T - decode), {T - decode});
  auto prepared = model->prepare(LMInput(prompt), caches, chunk);
  const Array remainder = std::get<LMInput::Text>(prepared).tokens;
  ASSERT_GE(remainder.size(), 1);
  ASSERT_LE(remainder.size(), chunk);
  const int64_t start = T - decode - remainder.size();
  Array stepped = (*model)(mlx::expandDims(remainder, 0), &caches);
  EXPECT_LE(testing::maxAbsDifference(stepped, mlx::slice(whole, 1, start, T - decode)), kCacheTolerance * scale);
  for (int64_t t = T - decode; t < T; ++t) {
    SCOPED_TRACE("position " + std::to_string(t));
    Array one = (*model)(mlx::slice(tokens, 1, t, t + 1), &caches);
    EXPECT_LE(testing::maxAbsDifference(one, mlx::slice(whole, 1, t, t + 1)), kCacheTolerance * scale);
  }

  // The original export's layout (prefixes, fused or per-expert tensors, raw convolutions,
  // offset norms, tensors the loader drops) loads to the same model.
  const auto layouts = c.manifest.at("layouts").get<std::vector<std::string>>();
  if (std::find(layouts.begin(), layouts.end(), "unconverted") != layouts.end()) {
    auto unconverted = loadLayout(hub, cache.path(), c, "unconverted");
    EXPECT_LE(testing::maxAbsDifference((*unconverted)(tokens, nullptr), whole), kCacheTolerance * scale);
  }
}

// A LoRA step of the architecture: adapters on every linear layer of every block, with a non-zero
// "lora_b" so that both factors take part; the gradient of the training loss along a random
// direction equals the loss's central difference. An operation that stopped the gradient
// silently, or carried it wrongly, shows here. Expert routing is piecewise: a step may flip a
// token's choice of experts and jump, so one of three step sizes has to agree.
TEST_P(ModelTypeTable, LoRAGradientMatchesCentralDifferences) {
  const TinyCase c = testing::loadTinyCase(GetParam());
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  auto model = std::dynamic_pointer_cast<LLMModel>(loadLayout(hub, cache.path(), c, "converted"));
  ASSERT_TRUE(model);
  LoRAConfiguration config;
  config.numLayers = 1000;
  config.loraParameters.rank = 2;
  config.loraParameters.scale = 1.0f;
  mlx::random::seed(1);  // the adapters' initial values
  LoRAContainer::from(*model, config);
  testing::RandomLike randomLike(9);
  const mlx::nn::ParameterMap start = randomLike.loraStart(*model, 0.05f);
  ASSERT_FALSE(start.empty());
  model->update(start, mlx::nn::Verify::kNone);

  const Array tokens = c.tokens();
  const int64_t T = tokens.shape(1);
  const Array inputs = mlx::slice(tokens, 1, 0, T - 1), targets = mlx::slice(tokens, 1, 1, T);
  const Array lengths = mlx::full({1}, Array(static_cast<int>(T)), mlx::int32);
  const auto loss = [&] { return LoRATrain::loss(*model, inputs, targets, lengths).first; };
  const auto step = mlx::nn::valueAndGrad(*model, [&] { return std::vector<Array>{loss()}; });
  ASSERT_EQ(step.gradients.size(), start.size());
  double predicted = 0;
  mlx::nn::ParameterMap direction;
  for (const auto& [key, g] : step.gradients) {
    direction.emplace(key, randomLike(start.at(key), 1.0f));
    predicted += static_cast<double>(mlx::sum(mlx::multiply(mlx::astype(g, mlx::float32), direction.at(key))).item<float>());
  }
  const auto lossAt = [&](float delta) {
    mlx::nn::ParameterMap moved;
    for (const auto& [key, value] : start) moved.emplace(key, mlx::add(value, mlx::multiply(direction.at(key), Array(delta))));
    model->update(moved, mlx::nn::Verify::kNone);
    return static_cast<double>(loss().item<float>());
  };
  std::vector<double> measured;
  for (const float eps : {1e-3f, 3e-4f, 1e-4f}) {
    measured.push_back((lossAt(eps) - lossAt(-eps)) / (2.0 * eps));
    if (std::fabs(predicted - measured.back()) <= 0.03 * std::max(1.0, std::fabs(measured.back()))) return;
  }
  ADD_FAILURE() << "gradient along the direction " << predicted << ", central differences "
                << ::testing::PrintToString(measured);
}

TEST_P(ModelTypeTable, ItsConfigurationWrittenBackLoadsTheSameModel) {
  testing::checkWrittenBackConfiguration(testing::loadTinyCase(GetParam()), kReferenceTolerance);
}

INSTANTIATE_TEST_SUITE_P(TinyCheckpoints, ModelTypeTable, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return info.param; });

// A layer with attention sinks needs its trained sink logits: a checkpoint without them fails the
// load instead of attending with initial values. (Layers without sinks need none; the unconverted
// layout of the case carries one there, which sanitize drops.)
TEST(ModelTypeTableSinks, ASinkLayerWithoutItsLogitsFailsTheLoad) {
  testsupport::LoopbackHub hub;
  testsupport::TempDir work, cache;
  const auto source = testing::tinyCheckpointDir("mimo_v2_flash") / "converted";
  std::filesystem::copy(source / "config.json", work.path() / "config.json");
  auto contents = mlx::loadSafetensors(source / "model.safetensors");
  ASSERT_EQ(contents.arrays.erase("model.layers.2.self_attn.attention_sink_bias"), 1u);
  mlx::saveSafetensors(work.path() / "model.safetensors", contents.arrays, contents.metadata);
  testing::serveModel(hub, "verbatrix-test/mimo-without-sinks", work.path());
  platform::modelhub::HubClient client(testing::hubOptions(hub, cache.path()));
  try {
    LLMModelFactory::shared()->load(client, ModelConfiguration("verbatrix-test/mimo-without-sinks"));
    ADD_FAILURE() << "the load succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("attention_sink_bias"), std::string::npos) << e.what();
  }
}

// A configuration no model can be built from, or none that could run a forward pass, is refused
// at load, through the factory, with the architecture's own message, a rotation's width that
// cannot be turned or a mixer width that cannot be split, naming the key, or as invalid
// configuration data at the key (a rotary span of 0 or odd; a NaN, an infinite number, a rotary
// base or factor that is not positive, a negative epsilon); none of them loads to fail later at
// its first forward pass or to give NaN logits.
TEST(ModelTypeTableRefusals, ConfigurationsNoModelCanBeBuiltFromAreRefusedAtLoad) {
  struct Case {
    const char* name;  // the tiny case whose converted folder is served
    std::function<void(Json&)> edit;  // the strings "NaN" and "Infinity" are written as those numbers
    std::string message;  // "<repo>" stands for the repository loaded
  };
  const std::string invalid = "Failed to parse config.json for model '<repo>': Invalid data at ";
  const std::string badSpan = invalid + "'partial_rotary_factor'";
  const auto unturnable = [](int width) {
    return "head_dim " + std::to_string(width) +
           " cannot be rotated: rotary positions turn an even number of channels, from 2 up to the head width (" +
           std::to_string(width) + ")";
  };
  const Case cases[] = {
      {"granitemoehybrid_dense", [](Json& c) { c["layer_types"][1] = "conv"; }, "Unknown layer type: conv"},
      {"granitemoehybrid_dense", [](Json& c) { c.erase("mamba_d_state"); },
       "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
      {"granitemoehybrid", [](Json& c) { c.erase("num_experts_per_tok"); },
       "GraniteMoeHybridMoE requires MoE parameters in the configuration"},
      {"granitemoehybrid", [](Json& c) { c.erase("shared_intermediate_size"); },
       "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
      {"nemotron_h", [](Json& c) { c["hybrid_override_pattern"] = "M-*EX*E"; }, "Unknown NemotronH block type: X"},
      {"mimo_v2_flash", [](Json& c) { c.erase("n_routed_experts"); }, "MiMoV2FlashMoE requires nRoutedExperts."},
      // Heads 16 wide: 9 channels, 1 channel and none.
      {"glm4", [](Json& c) { c["partial_rotary_factor"] = 0.5625; }, badSpan},
      {"glm4", [](Json& c) { c["partial_rotary_factor"] = 0.0; }, badSpan},
      {"glm4_moe", [](Json& c) { c["partial_rotary_factor"] = 0.0625; }, badSpan},
      {"glm4_moe", [](Json& c) { c["partial_rotary_factor"] = 1.5; }, badSpan},
      {"bailing_moe", [](Json& c) { c["partial_rotary_factor"] = 0.0; }, badSpan},
      {"bailing_moe", [](Json& c) { c["partial_rotary_factor"] = 0.3125; }, badSpan},
      // Full layers 24 wide turn 9 channels, sliding ones 16 wide turn 6.
      {"mimo_v2_flash", [](Json& c) { c["partial_rotary_factor"] = 0.375; }, badSpan},
      // No heads beside a head width given: refused, not divided by.
      {"qwen3_5", [](Json& c) { c["text_config"]["num_attention_heads"] = 0; }, invalid + "'text_config.num_attention_heads'"},
      // Whole heads rotated, with projections of the checkpoint's widths: 32 heads given 3 wide
      // (4 x 24 before), and 64 over 64 heads (64 over 4).
      {"llama", [](Json& c) { c["num_attention_heads"] = 32, c["num_key_value_heads"] = 16, c["head_dim"] = 3; }, unturnable(3)},
      {"olmo2", [](Json& c) { c["num_attention_heads"] = 64, c["num_key_value_heads"] = 32; }, unturnable(1)},
      {"minimax", [](Json& c) { c["rotary_dim"] = 0; }, invalid + "'rotary_dim'"},
      {"falcon_h1", [](Json& c) { c["mamba_d_head"] = 16; },
       "mamba_d_ssm 32 is not mamba_n_heads x mamba_d_head = 64: the mixer cannot run with that width"},
      {"qwen3", [](Json& c) { c["rope_theta"] = 0; }, invalid + "'rope_theta'"},
      {"mistral3", [](Json& c) { c["text_config"]["rope_parameters"]["factor"] = -2.0; },
       invalid + "'text_config.rope_parameters.factor'"},
      {"gemma3", [](Json& c) { c["text_config"]["rms_norm_eps"] = -1e-6; }, invalid + "'text_config.rms_norm_eps'"},
      {"granite", [](Json& c) { c["embedding_multiplier"] = "NaN"; }, invalid + "'embedding_multiplier'"},
      {"deepseek_v3", [](Json& c) { c["routed_scaling_factor"] = "NaN"; }, invalid + "'routed_scaling_factor'"},
      {"minicpm", [](Json& c) { c["scale_emb"] = "Infinity"; }, invalid + "'scale_emb'"},
  };
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (" -> " + c.message));
    testsupport::TempDir work;
    const auto source = testing::tinyCheckpointDir(c.name) / "converted";
    for (const auto& entry : std::filesystem::directory_iterator(source))
      if (entry.path().filename() != "config.json") std::filesystem::copy(entry.path(), work.path() / entry.path().filename());
    Json config = parseConfigurationText(readBoundedFile(source / "config.json"));
    c.edit(config);
    std::string text = config.dump();
    for (const std::string number : {"NaN", "Infinity"})
      for (auto at = text.find('"' + number + '"'); at != std::string::npos; at = text.find('"' + number + '"'))
        text.replace(at, number.size() + 2, number);
    std::ofstream(work.path() / "config.json") << text;
    const std::string repo = "verbatrix-test/refused-" + std::to_string(++served);
    testing::serveModel(hub, repo, work.path());
    platform::modelhub::HubClient client(testing::hubOptions(hub, cache.path()));
    std::string message = c.message;
    if (auto at = message.find("<repo>"); at != std::string::npos) message.replace(at, 6, repo);
    try {
      LLMModelFactory::shared()->load(client, ModelConfiguration(repo));
      ADD_FAILURE() << "the load succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

Array reversed(const Array& tokens) {
  auto ids = tokens.toVector<int32_t>();
  std::reverse(ids.begin(), ids.end());
  return Array::fromVector(ids, tokens.shape());
}

// Input embeddings take the place of the embedded tokens: the embeddings of some tokens give those
// tokens' logits whatever ids come with them, also part-way through a cached pass, where the
// query scale and the masks follow the positions.
TEST(ModelTypeTableInputs, Mistral3RunsFromInputEmbeddings) {
  const TinyCase c = testing::loadTinyCase("mistral3");
  auto model = std::dynamic_pointer_cast<Mistral3TextModel>(testing::loadConverted(c));
  ASSERT_TRUE(model);
  const Array tokens = c.tokens(), other = reversed(tokens);
  const int64_t T = tokens.shape(1), split = 9;
  const Array whole = (*model)(tokens, nullptr);
  const double tolerance = kCacheTolerance * (1.0 + testing::maxAbs(whole));
  const Array embedded = (*model->model->embedTokens)(tokens);
  EXPECT_LE(testing::maxAbsDifference((*model)(other, nullptr, {.embeddings = embedded}), whole), tolerance);

  KVCacheList caches = model->newCache(std::nullopt);
  const Array first = (*model)(mlx::slice(other, 1, 0, split), &caches, {.embeddings = mlx::slice(embedded, 1, 0, split)});
  const Array rest = (*model)(mlx::slice(tokens, 1, split, T), &caches);
  EXPECT_LE(testing::maxAbsDifference(first, mlx::slice(whole, 1, 0, split)), tolerance);
  EXPECT_LE(testing::maxAbsDifference(rest, mlx::slice(whole, 1, split, T)), tolerance);

  EXPECT_THROW((*model)(mlx::slice(tokens, 1, 0, T - 1), nullptr, {.embeddings = embedded}), ProgrammingError);
  EXPECT_THROW((*model)(tokens, nullptr, {.embeddings = mlx::slice(embedded, 2, 0, 32)}), ProgrammingError);
}

// GPT-OSS's inner model from input embeddings, and with one given mask for every layer: the causal
// mask over the whole input makes its sliding layers attend as full ones, which is the model whose
// layers are all full attention (its own masks keep the sliding layers to their window).
TEST(ModelTypeTableInputs, GptOssInnerModelTakesEmbeddingsAndOneMaskForEveryLayer) {
  const TinyCase c = testing::loadTinyCase("gpt_oss");
  auto model = std::dynamic_pointer_cast<GPTOSSModel>(testing::loadConverted(c));
  Json allFull = parseConfigurationText(readBoundedFile(testing::tinyCheckpointDir(c.name) / "converted" / "config.json"));
  allFull["layer_types"] = std::vector<std::string>(3, "full_attention");
  auto full = std::dynamic_pointer_cast<GPTOSSModel>(testing::loadConverted(c, allFull));
  ASSERT_TRUE(model && full);
  const DecoderBody& inner = *model->model;
  const Array tokens = c.tokens();
  const int64_t T = tokens.shape(1);
  ASSERT_GT(T, model->configuration.slidingWindow);
  const Array hidden = inner(tokens, nullptr), attendingFully = (*full->model)(tokens, nullptr);
  const double tolerance = kCacheTolerance * (1.0 + testing::maxAbs(hidden));
  EXPECT_LE(testing::maxAbsDifference(inner(reversed(tokens), nullptr, {.embeddings = (*inner.embedTokens)(tokens)}), hidden),
            tolerance);
  const Array causal = mlx::tril(mlx::ones({T, T}, mlx::bool_));
  EXPECT_LE(testing::maxAbsDifference(inner(tokens, nullptr, {.mask = AttentionMaskMode::array(causal)}), attendingFully), tolerance);
  EXPECT_GT(testing::maxAbsDifference(hidden, attendingFully), 100 * tolerance);
}

// Each row builds the model class the table names for it (typeName() is the class's name).
TEST(ModelTypeTableCoverage, EveryRowBuildsTheModelItNames) {
  const std::map<std::string, std::string> classes = {
      {"mistral", "LlamaModel"}, {"llama", "LlamaModel"}, {"phi", "PhiModel"}, {"phi3", "Phi3Model"},
      {"phimoe", "PhiMoEModel"}, {"gemma", "GemmaModel"}, {"gemma2", "Gemma2Model"}, {"gemma3", "Gemma3TextModel"},
      {"gemma3_text", "Gemma3TextModel"}, {"gemma3n", "Gemma3nTextModel"}, {"qwen2", "Qwen2Model"}, {"qwen3", "Qwen3Model"},
      {"qwen3_moe", "Qwen3MoEModel"}, {"qwen3_next", "Qwen3NextModel"}, {"qwen3_5", "Qwen35Model"},
      {"qwen3_5_moe", "Qwen35MoEModel"}, {"minicpm", "MiniCPMModel"}, {"starcoder2", "Starcoder2Model"},
      {"cohere", "CohereModel"}, {"openelm", "OpenELMModel"}, {"internlm2", "InternLM2Model"},
      {"deepseek_v3", "DeepseekV3Model"}, {"granite", "GraniteModel"}, {"granitemoehybrid", "GraniteMoeHybridModel"},
      {"mimo", "MiMoModel"}, {"mimo_v2_flash", "MiMoV2FlashModel"}, {"minimax", "MiniMaxModel"}, {"glm4", "GLM4Model"},
      {"glm4_moe", "GLM4MoEModel"}, {"glm4_moe_lite", "GLM4MoELiteModel"}, {"acereason", "Qwen2Model"},
      {"falcon_h1", "FalconH1Model"}, {"bitnet", "BitnetModel"}, {"smollm3", "SmolLM3Model"}, {"ernie4_5", "Ernie45Model"},
      {"lfm2", "LFM2Model"}, {"baichuan_m1", "BaichuanM1Model"}, {"exaone4", "Exaone4Model"}, {"gpt_oss", "GPTOSSModel"},
      {"lille-130m", "Lille130mModel"}, {"olmoe", "OlmoEModel"}, {"olmo2", "Olmo2Model"}, {"olmo3", "Olmo3Model"},
      {"bailing_moe", "BailingMoeModel"}, {"lfm2_moe", "LFM2MoEModel"}, {"nanochat", "NanoChatModel"},
      {"nemotron_h", "NemotronHModel"}, {"afmoe", "AfMoEModel"}, {"jamba_3b", "JambaModel"},
      {"mistral3", "Mistral3TextModel"}, {"apertus", "ApertusModel"}};
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::fixturesDir() / "llm")) {
    if (!std::filesystem::exists(entry.path() / "case.json")) continue;
    const std::string type = testing::loadTinyCase(entry.path().filename().string()).manifest.at("model_type").get<std::string>();
    SCOPED_TRACE(entry.path().filename().string() + " (" + type + ")");
    ASSERT_TRUE(classes.count(type));
    const std::string bytes = readBoundedFile(entry.path() / "converted" / "config.json");
    EXPECT_EQ(LLMTypeRegistry::shared().createModel(bytes, type)->typeName(), classes.at(type));
  }
}

TEST(ModelTypeTableCoverage, EveryBuiltArchitectureHasATinyCheckpoint) {
  for (const auto& [file, names] : kCaseLists) {
    const auto built = parseConfigurationText(readBoundedFile(testsupport::fixturesDir() / "llm" / file));
    EXPECT_EQ(built.get<std::vector<std::string>>(), names) << file << " and its list here differ";
  }
  // Families with a table test of their own (fixtures_llm_<family>.py) count too.
  std::set<std::string> covered;
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::fixturesDir() / "llm"))
    if (std::filesystem::exists(entry.path() / "case.json"))
      covered.insert(testing::loadTinyCase(entry.path().filename().string()).manifest.at("model_type").get<std::string>());
  for (const auto& row : LLMTypeRegistry::rows()) {
    if (row.creator) {
      EXPECT_TRUE(covered.count(row.modelType)) << row.modelType << " has no tiny checkpoint";
    }
  }
}

}  // namespace
}  // namespace parlance
