// Decoding of the model folder's configuration values, the load errors' messages, model
// configurations and the registries.

#include <gtest/gtest.h>

#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/Load/Configuration.hpp"
#include "ParlanceCommon/Load/ModelFactory.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "ParlanceCommon/Registries/Registries.hpp"
#include "Platform/ModelHub/HubClient.hpp"

namespace parlance {
namespace {

using Q = BaseConfiguration::Quantization;
using mlx::QuantizationMode;

BaseConfiguration decode(const std::string& text) { return BaseConfiguration::decode(parseConfigurationText(text)); }

TEST(BaseConfigurationTest, QuantizationLookupsFollowTheObject) {
  struct Case {
    const char* quantization;
    const char* layer;
    std::optional<Q> expected;
  };
  const std::vector<Case> cases = {
      {R"({"group_size": 64, "bits": 4})", "model.layers.0.mlp.down_proj", Q(64, 4)},
      {R"({"group_size": 32, "bits": 8, "mode": "mxfp8"})", "x", Q(32, 8, QuantizationMode::Mxfp8)},
      {R"({"group_size": 64, "bits": 4, "quant_method": "x", "linear_class": 3, "quantization_mode": [1]})", "quant_method", Q(64, 4)},
      {R"({"group_size": 64, "bits": 4, "lm_head": false})", "lm_head", std::nullopt},
      {R"({"group_size": 64, "bits": 4, "lm_head": false})", "model.lm_head", Q(64, 4)},
      {R"({"group_size": 64, "bits": 4, "model.embed_tokens": true})", "model.embed_tokens", Q(64, 4)},
      {R"({"group_size": 64, "bits": 4, "model.embed_tokens": {"group_size": 64, "bits": 8}})", "model.embed_tokens", Q(64, 8)},
      {R"({"group_size": 64, "bits": 4, "model.embed_tokens": {"group_size": 64, "bits": 8}})", "model.norm", Q(64, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quantization) + " / " + c.layer);
    auto config = decode(std::string(R"({"model_type": "llama", "quantization": )") + c.quantization + "}");
    ASSERT_TRUE(config.perLayerQuantization());
    EXPECT_EQ(config.perLayerQuantization()->quantizationFor(c.layer), c.expected);
  }
  auto plain = decode(R"({"model_type": "llama", "quantization": {"group_size": 64, "bits": 4}})");
  EXPECT_EQ(plain.quantization()->mode(), QuantizationMode::Affine);
  EXPECT_TRUE(plain.perLayerQuantization()->perLayerQuantization.empty());
  // A stored "affine" is not the same record as no mode, though both quantize alike.
  EXPECT_NE(Q(64, 4, QuantizationMode::Affine), Q(64, 4));
  EXPECT_FALSE(BaseConfiguration::PerLayerQuantization{}.quantizationFor("a"));
}

TEST(BaseConfigurationTest, CommonKeysAndFailures) {
  auto none = decode(R"({"model_type": "qwen3", "quantization": null, "other": {"x": 1}})");
  EXPECT_EQ(none.modelType, "qwen3");
  EXPECT_FALSE(none.quantization());
  EXPECT_FALSE(none.perLayerQuantization());
  EXPECT_FALSE(none.eosTokenIds);
  EXPECT_EQ(decode(R"({"model_type": "a", "eos_token_id": 2})").eosTokenIds->values, std::vector<int64_t>{2});
  EXPECT_EQ(decode(R"({"model_type": "a", "eos_token_id": [1, 2]})").eosTokenIds->values, (std::vector<int64_t>{1, 2}));
  // JSON5 is accepted.
  EXPECT_EQ(decode("{model_type: 'a', // note\n eos_token_id: [3,],}").eosTokenIds->values, std::vector<int64_t>{3});

  struct Failure {
    const char* text;
    const char* detail;
  };
  const std::vector<Failure> failures = {
      {R"({"model_type": "a", "quantization": {"group_size": 64, "l": {"group_size": 64}}})", "Missing field 'quantization.bits'"},
      {R"({"model_type": "a", "quantization": {"group_size": 64, "bits": 4, "l": {"group_size": 64}}})",
       "Missing field 'quantization.l.bits'"},
      {R"({"model_type": "a", "quantization": {"group_size": 64, "bits": 4, "l": 8}})", "Type mismatch at 'quantization.l'"},
      {R"({"model_type": "a", "quantization": {"group_size": 64, "bits": 4, "mode": "int3"}})", "Invalid data at 'quantization.mode'"},
      {R"({"model_type": 3})", "Type mismatch at 'model_type'"},
      {R"({"model_type": null})", "Missing value at 'model_type'"},
      {R"({})", "Missing field 'model_type'"},
      {R"({"model_type": "a", "eos_token_id": "2"})", "Type mismatch at 'eos_token_id'"},
      {R"({"model_type": "a", "eos_token_id": [1.5]})", "Type mismatch at 'eos_token_id'"},
      {R"({"model_type": )", "Invalid JSON"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    try {
      decode(f.text);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.detail(), f.detail);
    }
  }
  auto roundTrip = decode(BaseConfiguration::decode(parseConfigurationText(
                              R"({"model_type": "a", "eos_token_id": [7], "quantization": {"group_size": 32, "bits": 4, "x": false, "y": {"group_size": 64, "bits": 8, "mode": "affine"}}})"))
                              .encode()
                              .dump());
  EXPECT_EQ(roundTrip.perLayerQuantization()->quantizationFor("y"), Q(64, 8, QuantizationMode::Affine));
  EXPECT_FALSE(roundTrip.perLayerQuantization()->quantizationFor("x"));
  EXPECT_EQ(roundTrip.encode()["eos_token_id"], 7);
}

TEST(ConfigurationValuesTest, StringOrNumberReadings) {
  using V = StringOrNumber::Value;
  struct Case {
    const char* json;
    V value;
    std::optional<int64_t> asInt;
    std::optional<float> asFloat;
    std::optional<std::vector<int64_t>> asInts;
    std::optional<std::vector<float>> asFloats;
  };
  const std::vector<Case> cases = {
      {"8", V{int64_t{8}}, 8, 8.0f, std::vector<int64_t>{8}, std::vector<float>{8}},
      {"8.5", V{8.5f}, std::nullopt, 8.5f, std::nullopt, std::vector<float>{8.5f}},
      {"[4]", V{std::vector<int64_t>{4}}, 4, 4.0f, std::vector<int64_t>{4}, std::vector<float>{4}},
      {"[4, 8]", V{std::vector<int64_t>{4, 8}}, std::nullopt, std::nullopt, std::vector<int64_t>{4, 8}, std::vector<float>{4, 8}},
      {"[0.5, 1]", V{std::vector<float>{0.5f, 1.0f}}, std::nullopt, std::nullopt, std::nullopt, std::vector<float>{0.5f, 1}},
      {"true", V{true}, 1, 1.0f, std::nullopt, std::vector<float>{1}},
      {"\"linear\"", V{std::string("linear")}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = StringOrNumber::decode(Json::parse(c.json));
    EXPECT_TRUE(v == StringOrNumber(c.value));
    EXPECT_EQ(v.asInt(), c.asInt);
    EXPECT_EQ(v.asFloat(), c.asFloat);
    EXPECT_EQ(v.asInts(), c.asInts);
    EXPECT_EQ(v.asFloats(), c.asFloats);
    EXPECT_EQ(StringOrNumber::decode(v.encode()), v);
  }
  EXPECT_FALSE(StringOrNumber(V{std::string("linear")}) == StringOrNumber(V{std::string("Linear")}));
  EXPECT_FALSE(StringOrNumber(V{int64_t{1}}) == StringOrNumber(V{1.0f}));
  EXPECT_FALSE(StringOrNumber(V{int64_t{1}}) == StringOrNumber(V{true}));
  for (const char* bad : {"null", "{}", "[1, \"a\"]"}) EXPECT_THROW(StringOrNumber::decode(Json::parse(bad)), DecodingError) << bad;
}

TEST(ConfigurationValuesTest, IntOrIntArrayAndGenerationConfig) {
  EXPECT_EQ(IntOrIntArray::decode(Json::parse("[]")).values, std::vector<int64_t>{});
  EXPECT_EQ(IntOrIntArray({7}).encode().dump(), "7");
  EXPECT_EQ(IntOrIntArray(std::vector<int64_t>{}).encode().dump(), "[]");
  EXPECT_EQ(IntOrIntArray(std::vector<int64_t>{1, 2}).encode().dump(), "[1,2]");
  try {
    IntOrIntArray::decode(Json("12"));
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.description, "Expected Int or [Int]");
  }
  EXPECT_FALSE(GenerationConfigFile::decode(Json::parse(R"({"temperature": 0.7})")).eosTokenIds);
  EXPECT_EQ(GenerationConfigFile::decode(Json::parse(R"({"eos_token_id": [1, 2]})")).eosTokenIds->values,
            (std::vector<int64_t>{1, 2}));
}

TEST(ModelConfigurationTest, NamesEqualityAndFolders) {
  ModelConfiguration a("mlx-community/Qwen3.5-2B-MLX-4bit");
  EXPECT_EQ(std::get<ModelConfiguration::HubId>(a.id).revision, "main");
  EXPECT_EQ(a.defaultPrompt, "hello");
  EXPECT_FALSE(a.tokenizerId || a.overrideTokenizer || a.toolCallFormat);
  EXPECT_TRUE(a.extraEOSTokens.empty() && a.eosTokenIds.empty());
  ModelConfiguration b("mlx-community/Qwen3.5-2B-MLX-4bit", "v2");
  EXPECT_EQ(b.name(), a.name());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ModelConfiguration("mlx-community/Qwen3.5-2B-MLX-4bit", "main", {}, {}, "hello", {}, {},
                                  [](std::string s) { return s + "!"; }));
  EXPECT_EQ(ModelConfiguration("x/y", "main", {}, {}, "hello", {"b", "a"}), ModelConfiguration("x/y", "main", {}, {}, "hello", {"a", "b"}));
  auto folder = ModelConfiguration::directory("/models/mlx-community/Qwen3.5-2B-MLX-4bit");
  EXPECT_EQ(folder.name(), "mlx-community/Qwen3.5-2B-MLX-4bit");

  platform::modelhub::HubOptions options;
  options.endpoint = "http://127.0.0.1:9";
  options.downloadBase = "/cache/verbatrix";
  platform::modelhub::HubClient hub(options);
  EXPECT_EQ(b.modelDirectory(hub), std::filesystem::path("/cache/verbatrix/models/mlx-community/Qwen3.5-2B-MLX-4bit"));
  EXPECT_EQ(folder.modelDirectory(hub), std::filesystem::path("/models/mlx-community/Qwen3.5-2B-MLX-4bit"));
  // An id that would leave the cache folder never becomes a path.
  for (const char* bad : {"../etc", "a/../../b", "/abs/x", "a/b/c", "a"})
    EXPECT_THROW(ModelConfiguration(bad).modelDirectory(hub), platform::modelhub::HubError) << bad;
}

TEST(ModelFactoryErrorTest, Messages) {
  EXPECT_STREQ(ModelFactoryError::unsupportedModelType("gpt9").what(), "Unsupported model type: gpt9");
  EXPECT_STREQ(ModelFactoryError::unsupportedProcessorType("p").what(), "Unsupported processor type: p");
  EXPECT_STREQ(ModelFactoryError::noModelFactoryAvailable().what(), "No model factory available via ModelFactoryRegistry");
  EXPECT_STREQ(ModelFactoryError::configurationFileError("config.json", "mlx-community/Qwen3.5-2B-MLX-4bit", "No such file").what(),
               "Error reading 'config.json' for model 'mlx-community/Qwen3.5-2B-MLX-4bit': No such file");
  EXPECT_STREQ(ModelFactoryError::configurationDecodingError("config.json", "m/n", "Invalid JSON").what(),
               "Failed to parse config.json for model 'm/n': Invalid JSON");
}

// The free loading functions for an id at a revision and for a folder hand the factory the
// configuration with all other settings at their defaults.
TEST(ModelFactoryTest, FreeLoadingFunctionsOfAnIdOrAFolderBuildItsConfiguration) {
  struct RecordingFactory : ModelFactory {
    AbstractModelRegistry registry;
    std::vector<ModelConfiguration> asked;
    AbstractModelRegistry& modelRegistry() override { return registry; }
    ModelContext _load(platform::modelhub::HubClient&, const ModelConfiguration& configuration, const ProgressHandler&) override {
      asked.push_back(configuration);
      throw std::runtime_error("recorded");
    }
  };
  auto factory = std::make_shared<RecordingFactory>();
  ModelFactoryRegistry registry(std::vector<ModelFactoryRegistry::Trampoline>{[factory] { return factory; }});
  platform::modelhub::HubOptions options;
  options.endpoint = "http://127.0.0.1:9";
  options.downloadBase = "/cache/verbatrix";
  platform::modelhub::HubClient hub(options);
  const std::filesystem::path folder = "/models/owner/name";
  const std::string id = "owner/name";
  const std::vector<std::pair<std::function<void()>, ModelConfiguration>> cases = {
      {[&] { loadModel(hub, id, "v2", {}, registry); }, ModelConfiguration("owner/name", "v2")},
      {[&] { loadModel(hub, "owner/name", "main", {}, registry); }, ModelConfiguration("owner/name")},
      {[&] { loadModel(hub, folder, {}, registry); }, ModelConfiguration::directory(folder)},
      {[&] { loadModelContainer(hub, id, "v2", {}, registry); }, ModelConfiguration("owner/name", "v2")},
      {[&] { loadModelContainer(hub, folder, {}, registry); }, ModelConfiguration::directory(folder)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(cases[i].first(), std::runtime_error);
    ASSERT_EQ(factory->asked.size(), i + 1);
    EXPECT_EQ(factory->asked.back(), cases[i].second);
  }
}

class ThrowingModel : public LanguageModel {
 public:
  PrepareResult prepare(const LMInput& input, KVCacheList&, std::optional<int>) override { return input.text; }
  mlx::Array operator()(const mlx::Array& inputs, KVCacheList*) override { return inputs; }
};

TEST(RegistriesTest, ConfigurationsAndTypes) {
  AbstractModelRegistry registry;
  EXPECT_FALSE(registry.contains("a/b"));
  EXPECT_EQ(registry.configuration("a/b"), ModelConfiguration("a/b"));
  EXPECT_FALSE(registry.contains("a/b"));
  EXPECT_TRUE(registry.models().empty());
  registry.registerConfigurations({ModelConfiguration("a/b", "main", {}, {}, "one"), ModelConfiguration("a/b", "main", {}, {}, "two"),
                                   ModelConfiguration::directory("/x/owner/folder")});
  EXPECT_EQ(registry.models().size(), 2u);
  EXPECT_EQ(registry.configuration("a/b").defaultPrompt, "two");
  EXPECT_TRUE(registry.contains("owner/folder"));
  EXPECT_FALSE(registry.contains("/x/owner/folder"));
  const auto snapshot = registry.registry();
  EXPECT_EQ(snapshot.size(), 2u);
  registry.modifyRegistry([](AbstractModelRegistry::Registry& entries) { entries.erase("a/b"); });
  EXPECT_FALSE(registry.contains("a/b"));
  EXPECT_EQ(snapshot.count("a/b"), 1u) << "a copy taken earlier stays as it was";
  registry.setRegistry({{"c/d", ModelConfiguration("c/d")}});
  EXPECT_EQ(registry.models(), std::vector<ModelConfiguration>{ModelConfiguration("c/d")});

  ModelTypeRegistry types;
  types.registerModelType("tiny", [](const std::string&) -> std::shared_ptr<LanguageModel> { return std::make_shared<ThrowingModel>(); });
  types.registerModelType("broken", [](const std::string&) -> std::shared_ptr<LanguageModel> { throw std::logic_error("bad config"); });
  EXPECT_TRUE(types.createModel("{}", "tiny"));
  try {
    types.createModel("{}", "Tiny");
    ADD_FAILURE();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind, ModelFactoryError::Kind::unsupportedModelType);
    EXPECT_EQ(e.name, "Tiny");
  }
  EXPECT_THROW(types.createModel("{}", "broken"), std::logic_error);
  const auto creators = types.creators();
  EXPECT_EQ(creators.size(), 2u);
  EXPECT_TRUE(creators.count("tiny") && creators.count("broken"));
  ProcessorTypeRegistry processors;
  EXPECT_TRUE(processors.creators().empty());
  EXPECT_THROW(processors.createModel("{}", "p", nullptr), ModelFactoryError);
}

TEST(RegistriesTest, ParameterCountCountsQuantizedLayersUnquantized) {
  class One : public mlx::nn::Module {
   public:
    One() : linear(std::make_shared<mlx::nn::Linear>(8, 4, true)) { registerModule("l", &linear); }
    std::shared_ptr<mlx::nn::Linear> linear;
  };
  auto plain = std::make_shared<One>();
  mlx::nn::materialize(*plain);
  EXPECT_EQ(numParameters(*plain), 36);
  auto wide = std::make_shared<One>();
  wide->linear = std::make_shared<mlx::nn::Linear>(128, 4, false);
  mlx::nn::materialize(*wide);
  mlx::nn::quantize(*wide, mlx::nn::QuantizationSpec{64, 4});
  ASSERT_TRUE(std::dynamic_pointer_cast<mlx::nn::QuantizedLinear>(wide->linear));
  EXPECT_EQ(numParameters(*wide), 4 * 2 * 64);
}

}  // namespace
}  // namespace parlance
