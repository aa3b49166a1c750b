#pragma once
// The tiny checkpoints of Tests/Fixtures/fixtures_llm.py (one per case: a converted and often an
// unconverted layout, the float64 reference's logits and the case's tokens), served by the
// loopback hub beside the real Qwen3 tokenizer files and loaded through the text-model factory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"
#include "MLX/nn/Module.hpp"
#include "Parlance/LLMModelFactory.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "ParlanceCommon/Load/Load.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace parlance::testing {

inline std::filesystem::path tinyCheckpointDir(const std::string& name) { return testsupport::fixturesDir() / "llm" / name; }
inline std::filesystem::path qwen3Tokenizer() { return testsupport::depsDir() / "tokenizers" / "qwen3"; }

struct TinyCase {
  std::string name;
  Json manifest;  // model_type, tokens, chunk, decode, layouts
  mlx::Array expectedLogits;  // [1, T, V]
  mlx::Array tokens() const {
    auto ids = manifest.at("tokens").get<std::vector<int32_t>>();
    return mlx::Array::fromVector(ids, {1, static_cast<int64_t>(ids.size())});
  }
};

inline TinyCase loadTinyCase(const std::string& name) {
  TinyCase c{name, parseConfigurationText(readBoundedFile(tinyCheckpointDir(name) / "case.json")), {}};
  c.expectedLogits = mlx::loadSafetensors(tinyCheckpointDir(name) / "expected.safetensors").arrays.at("logits");
  return c;
}

// Puts the files of a model folder and the Qwen3 tokenizer into repository `repo` of the hub.
inline void serveModel(const testsupport::LoopbackHub& hub, const std::string& repo, const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    hub.addTree(repo, entry.path().filename().string(), entry.path());
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) hub.addTree(repo, file, qwen3Tokenizer() / file);
}

inline platform::modelhub::HubOptions hubOptions(const testsupport::LoopbackHub& hub, const std::filesystem::path& cache) {
  platform::modelhub::HubOptions o;
  o.endpoint = hub.baseURL();
  o.downloadBase = cache;
  return o;
}

// Serves layout `layout` ("converted", "unconverted") of case `c` and loads it through the factory.
inline std::shared_ptr<LanguageModel> loadLayout(const testsupport::LoopbackHub& hub, const std::filesystem::path& cache,
                                                 const TinyCase& c, const std::string& layout) {
  const std::string repo = "verbatrix-test/" + c.name + "-" + layout;
  serveModel(hub, repo, tinyCheckpointDir(c.name) / layout);
  platform::modelhub::HubClient client(hubOptions(hub, cache));
  return LLMModelFactory::shared()->load(client, ModelConfiguration(repo)).model;
}

// Largest |a - b| over the arrays, compared in float32.
inline double maxAbsDifference(const mlx::Array& a, const mlx::Array& b) {
  return mlx::max(mlx::abs(mlx::subtract(mlx::astype(a, mlx::float32), mlx::astype(b, mlx::float32)))).item<float>();
}
inline double maxAbs(const mlx::Array& a) { return mlx::max(mlx::abs(mlx::astype(a, mlx::float32))).item<float>(); }

// The model's pass over the case's tokens without caches, expected to equal the float64
// reference within `tolerance` x scale; returns the pass and the scale, 1 + the largest
// reference logit.
inline std::pair<mlx::Array, double> checkOnePass(LanguageModel& model, const TinyCase& c, double tolerance) {
  const mlx::Array whole = model(c.tokens(), nullptr);
  EXPECT_EQ(whole.shape(), c.expectedLogits.shape());
  const double scale = 1.0 + maxAbs(c.expectedLogits);
  if (whole.shape() == c.expectedLogits.shape()) {
    EXPECT_LE(maxAbsDifference(whole, c.expectedLogits), tolerance * scale);
  }
  return {whole, scale};
}

// The model the table builds from the case's converted configuration (or from `config`), with the
// converted tensors loaded as the factory loads them; no tokenizer.
inline std::shared_ptr<LanguageModel> loadConverted(const TinyCase& c, const std::optional<Json>& config = std::nullopt) {
  const auto folder = tinyCheckpointDir(c.name) / "converted";
  const std::string bytes = config ? config->dump() : readBoundedFile(folder / "config.json");
  const BaseConfiguration base = BaseConfiguration::decode(parseConfigurationText(bytes));
  auto model = LLMTypeRegistry::shared().createModel(bytes, base.modelType);
  loadWeights(folder, *model, std::nullopt, base.perLayerQuantization());
  return model;
}

// The case's configuration as its row of the model-type table decodes it and writes the record
// back, beside the loader's own keys ("model_type", "quantization"), builds a model that loads the
// converted tensors and whose one pass equals the reference: the record writes every key it needs,
// and a record written back writes back the same.
inline void checkWrittenBackConfiguration(const TinyCase& c, double tolerance) {
  const std::string type = c.manifest.at("model_type").get<std::string>();
  const auto rows = LLMTypeRegistry::rows();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const ModelTypeRow& r) { return type == r.modelType; });
  ASSERT_TRUE(row != rows.end() && row->encodeConfiguration) << type;
  const std::string bytes = readBoundedFile(tinyCheckpointDir(c.name) / "converted" / "config.json");
  Json written = row->encodeConfiguration(bytes);
  EXPECT_EQ(row->encodeConfiguration(written.dump()), written);
  const Json base = BaseConfiguration::decode(parseConfigurationText(bytes)).encode();
  for (const auto& [key, value] : base.items()) written[key] = value;
  checkOnePass(*loadConverted(c, written), c, tolerance);
}

// Seeded normal arrays shaped and typed like given ones, for gradient checks of adapters.
class RandomLike {
 public:
  explicit RandomLike(unsigned seed) : rng_(seed) {}
  mlx::Array operator()(const mlx::Array& a, float scale) {
    std::vector<float> v(static_cast<size_t>(a.size()));
    for (float& x : v) x = scale * normal_(rng_);
    return mlx::astype(mlx::Array::fromVector(v, a.shape()), a.dtype());
  }
  // The model's trainable parameters, each "lora_b" (zero in fresh adapters) drawn at `scale` so
  // that "lora_a" takes part in the gradient too.
  mlx::nn::ParameterMap loraStart(const mlx::nn::Module& model, float scale) {
    mlx::nn::ParameterMap start;
    for (const auto& [key, value] : model.trainableParameters())
      start.emplace(key, key.ends_with("lora_b") ? (*this)(value, scale) : value);
    return start;
  }

 private:
  std::mt19937 rng_;
  std::normal_distribution<float> normal_;
};

}  // namespace parlance::testing
