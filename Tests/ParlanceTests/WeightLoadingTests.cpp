// Loading weights from model folders written by the tests: plain and per-layer quantized
// checkpoints against the in-memory model, the verification failures, file discovery, and the
// tokenizer files with their class-name rewriting.

#include <gtest/gtest.h>

#include "MLX/Error.hpp"
#include "ModelFolder.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace parlance {
namespace {

using mlx::Array;
using testing::Quantized;
namespace fs = std::filesystem;

const std::vector<int> kTokens = {1, 17, 200, 151644, 42, 9};

Array tokens() { return Array::fromVector(kTokens, {1, static_cast<int64_t>(kTokens.size())}); }

float maxDifference(const Array& a, const Array& b) {
  return mlx::max(mlx::abs(mlx::subtract(a, b))).item<float>();
}

std::shared_ptr<LanguageModel> loadFolder(const fs::path& folder) {
  std::string bytes;
  auto base = loadBaseConfiguration(folder, "test/tiny", &bytes);
  auto model = testing::tinyTypeRegistry().createModel(bytes, base.modelType);
  loadWeights(folder, *model, base.quantization(), base.perLayerQuantization());
  return model;
}

// The seeded tiny model over the folded ids, quantized in memory the way the checkpoint is.
std::shared_ptr<testing::FoldedTinyModel> reference(Quantized q) {
  auto model = std::make_shared<testing::FoldedTinyModel>(testing::TinyConfig{});
  auto weights = testing::TinyLanguageModel::make()->flattenedParameters();
  model->update(weights);
  if (q == Quantized::yes)
    mlx::nn::quantize(*model, [](const std::string& path, const mlx::nn::Module&) -> std::optional<mlx::nn::QuantizationSpec> {
      if (path == "lm_head" || path.find("norm") != std::string::npos) return std::nullopt;
      return mlx::nn::QuantizationSpec{32, path == "layers.0.down_proj" ? 8 : 4};
    });
  return model;
}

TEST(WeightLoadingTest, CheckpointsLoadWithTheirPerLayerQuantization) {
  for (Quantized q : {Quantized::no, Quantized::yes}) {
    SCOPED_TRACE(q == Quantized::yes ? "quantized" : "plain");
    testsupport::TempDir dir;
    testing::writeTinyModelFolder(dir.path(), q);
    auto model = loadFolder(dir.path());
    auto tiny = std::dynamic_pointer_cast<testing::FoldedTinyModel>(model);
    ASSERT_TRUE(tiny);
    auto q4 = std::dynamic_pointer_cast<mlx::nn::QuantizedLinear>(tiny->layers[1]->attention->q);
    auto q8 = std::dynamic_pointer_cast<mlx::nn::QuantizedLinear>(tiny->layers[0]->down);
    auto embed = std::dynamic_pointer_cast<mlx::nn::QuantizedEmbedding>(tiny->embed);
    if (q == Quantized::yes) {
      ASSERT_TRUE(q4 && q8 && embed);
      EXPECT_EQ(q4->spec.bits, 4);
      EXPECT_EQ(q4->spec.groupSize, 32);
      EXPECT_EQ(q8->spec.bits, 8);
      EXPECT_FALSE(std::dynamic_pointer_cast<mlx::nn::QuantizedLinear>(tiny->head)) << "lm_head is listed as unquantized";
    } else {
      EXPECT_FALSE(q4 || q8 || embed);
    }
    auto expected = (*reference(q))(tokens(), nullptr);
    auto actual = (*model)(tokens(), nullptr);
    ASSERT_EQ(actual.shape(), expected.shape());
    EXPECT_LT(maxDifference(actual, expected), 1e-4f);
  }
}

TEST(WeightLoadingTest, VerificationAndQuantizationRecordsDecideFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> quantization;  // config.json's "quantization" object; none: absent
    std::function<void(std::map<std::string, Array>&)> edit;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"skip on a layer stored quantized", R"({"group_size": 32, "bits": 4, "layers.0.self_attn.q_proj": false, "layers.0.down_proj": {"group_size": 32, "bits": 8}, "lm_head": false})", nullptr, false},
      {"quantized checkpoint without a record", std::nullopt, nullptr, false},
      {"default of the per-layer record, not 8 bits everywhere", R"({"group_size": 32, "bits": 4, "layers.0.down_proj": {"group_size": 32, "bits": 8}})", nullptr, true},
      {"a tensor without parameter", testing::kQuantizationJson, [](auto& w) { w.insert_or_assign("layers.0.extra", mlx::zeros({2})); }, false},
      {"a parameter without tensor", testing::kQuantizationJson, [](auto& w) { w.erase("norm.weight"); }, false},
      {"a shape mismatch", testing::kQuantizationJson, [](auto& w) { w.insert_or_assign("norm.weight", mlx::zeros({3})); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testing::writeTinyModelFolder(dir.path(), Quantized::yes);
    auto weights = testing::tinyWeights(Quantized::yes);
    if (c.edit) c.edit(weights);
    mlx::saveSafetensors(dir.path() / "model.safetensors", weights);
    std::string config = std::string(R"({"model_type": "tiny_test")") + (c.quantization ? ", \"quantization\": " + *c.quantization : "") + "}";
    testing::writeText(dir.path() / "config.json", config);
    if (c.loads) EXPECT_NO_THROW(loadFolder(dir.path()));
    else EXPECT_THROW(loadFolder(dir.path()), mlx::Error);
  }
}

// Quantization numbers from config.json are checked against the supported sets before any packed
// shape is computed from them, and are never narrowed to fit.
TEST(WeightLoadingTest, UnsupportedQuantizationNumbersAreClearErrors) {
  struct Case {
    const char* quantization;
    const char* message;
  };
  const Case cases[] = {
      {R"({"group_size": 0, "bits": 4})", "The requested group size 0 is not supported"},
      {R"({"group_size": -64, "bits": 4})", "The requested group size -64 is not supported"},
      {R"({"group_size": 32, "bits": 7})", "The requested number of bits 7 is not supported"},
      {R"({"group_size": 32, "bits": 4, "layers.0.down_proj": {"group_size": 32, "bits": 0}})",
       "The requested number of bits 0 is not supported"},
      {R"({"group_size": 64, "bits": 4, "mode": "mxfp4"})", "mxfp4 quantization requires group size 32 but got 64"},
      // 2^32 + 32 would narrow to the checkpoint's real group size, 32.
      {R"({"group_size": 4294967328, "bits": 4})", "Invalid data at 'quantization.group_size'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantization);
    testsupport::TempDir dir;
    testing::writeTinyModelFolder(dir.path(), Quantized::yes);
    testing::writeText(dir.path() / "config.json", std::string(R"({"model_type": "tiny_test", "quantization": )") +
                                                       c.quantization + "}");
    try {
      loadFolder(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(WeightLoadingTest, FilesAnywhereUnderTheFolderAndOnlyLowerCaseExtensions) {
  testsupport::TempDir dir;
  testing::writeTinyModelFolder(dir.path(), Quantized::no);
  auto weights = testing::tinyWeights(Quantized::no);
  std::map<std::string, Array> head{{"lm_head.weight", weights.at("lm_head.weight")}};
  weights.erase("lm_head.weight");
  mlx::saveSafetensors(dir.path() / "model.safetensors", weights);
  fs::create_directories(dir.path() / "sub" / "more");
  mlx::saveSafetensors(dir.path() / "sub" / "more" / "head.safetensors", head);
  testing::writeText(dir.path() / "ignored.SAFETENSORS", "not a safetensors file");
  auto model = loadFolder(dir.path());
  EXPECT_LT(maxDifference((*model)(tokens(), nullptr), (*reference(Quantized::no))(tokens(), nullptr)), 1e-5f);

  // A broken weight file fails the load; a missing folder too.
  testing::writeText(dir.path() / "broken.safetensors", std::string(16, '\xff'));
  EXPECT_THROW(loadFolder(dir.path()), mlx::Error);
  auto fresh = std::make_shared<testing::FoldedTinyModel>(testing::TinyConfig{});
  EXPECT_THROW(loadWeights(dir.path() / "absent", *fresh), std::runtime_error);
}

TEST(WeightLoadingTest, ConfigurationFilesAreBoundedAndErrorsNameTheModel) {
  testsupport::TempDir dir;
  try {
    loadBaseConfiguration(dir.path(), "owner/model");
    ADD_FAILURE();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind, ModelFactoryError::Kind::configurationFileError);
    EXPECT_EQ(std::string(e.what()).rfind("Error reading 'config.json' for model 'owner/model': ", 0), 0u) << e.what();
  }
  testing::writeText(dir.path() / "config.json", R"({"model_type": "x", "quantization": {"bits": 4}})");
  try {
    loadBaseConfiguration(dir.path(), "owner/model");
    ADD_FAILURE();
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Failed to parse config.json for model 'owner/model': Missing field 'quantization.group_size'");
  }
  // A huge file is refused before it is read.
  {
    std::ofstream out(dir.path() / "config.json", std::ios::binary);
    out << "{\"model_type\": \"x\", \"pad\": \"";
    out.seekp(static_cast<std::streamoff>(kMaxConfigurationFileBytes) + 10);
    out << "\"}";
  }
  try {
    loadBaseConfiguration(dir.path(), "owner/model");
    ADD_FAILURE();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind, ModelFactoryError::Kind::configurationFileError) << "refused by size, not parsed: " << e.what();
  }
}

TEST(TokenizerLoadingTest, ClassNamesAreRewrittenAndAConfigurationIsRequired) {
  platform::modelhub::HubOptions options;
  options.endpoint = testsupport::unreachableLoopbackURL();
  options.downloadBase = "/nonexistent";
  platform::modelhub::HubClient hub(options);
  struct Case {
    const char* tokenizerClass;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"Qwen2Tokenizer", kGenericTokenizerClass}, {"LlamaTokenizer", "LlamaTokenizer"}}) {
    testsupport::TempDir dir;
    testing::writeTinyModelFolder(dir.path(), Quantized::no);
    auto config = parseConfigurationText(readBoundedFile(dir.path() / "tokenizer_config.json"));
    config["tokenizer_class"] = c.tokenizerClass;
    testing::writeText(dir.path() / "tokenizer_config.json", config.dump());
    auto [loaded, data] = loadTokenizerConfig(ModelConfiguration::directory(dir.path()), hub);
    EXPECT_EQ(loaded["tokenizer_class"], c.expected);
    EXPECT_TRUE(data.contains("model"));
  }
  testsupport::TempDir empty;
  try {
    loadTokenizer(ModelConfiguration::directory(empty.path()), hub);
    ADD_FAILURE();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.message, "missing config");
  }
  replacementTokenizers().set("MyTokenizer", "Other");
  EXPECT_EQ(replacementTokenizers().get("MyTokenizer"), "Other");
  replacementTokenizers().set("MyTokenizer", std::nullopt);
  EXPECT_FALSE(replacementTokenizers().get("MyTokenizer"));
}

}  // namespace
}  // namespace parlance
