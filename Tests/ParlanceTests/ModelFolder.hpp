#pragma once
// Model folders for the loading tests: the tiny two-layer model registered under its own
// "model_type", its weights written with the array library's safetensors writer (plain, or
// 4-bit affine with group size 32, one layer at 8 bits through a per-layer entry and one layer
// left unquantized), the real Qwen3 tokenizer files, and a factory and input processor for it.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"
#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/Load/Load.hpp"
#include "ParlanceCommon/Load/ModelFactory.hpp"
#include "ParlanceCommon/Registries/Registries.hpp"
#include "ParlanceCommon/UserInput.hpp"
#include "TinyLanguageModel.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace parlance::testing {

inline const char* kTinyModelType = "tiny_test";

inline std::filesystem::path qwen3TokenizerDir() {
  return testsupport::depsDir() / "tokenizers" / "qwen3";
}

// The tiny model over the Qwen3 id space: ids are folded into its small vocabulary, so the chat
// template's special tokens can be fed to it; it answers with ids below 256 (byte tokens).
class FoldedTinyModel : public TinyLanguageModel {
 public:
  explicit FoldedTinyModel(TinyConfig c = {}) : TinyLanguageModel(c) {}
  using TinyLanguageModel::operator();
  mlx::Array operator()(const mlx::Array& inputs, KVCacheList* cache) override {
    auto folded = mlx::remainder(inputs, mlx::Array(static_cast<int>(config.vocabulary)));
    return TinyLanguageModel::operator()(mlx::astype(folded, mlx::int32), cache);
  }
};

inline ModelTypeRegistry& tinyTypeRegistry() {
  static ModelTypeRegistry registry;
  static std::once_flag once;
  std::call_once(once, [] {
    registry.registerModelType(kTinyModelType, [](const std::string& bytes) -> std::shared_ptr<LanguageModel> {
      auto json = parseConfigurationText(bytes);
      TinyConfig c;
      c.hidden = json.value("hidden_size", c.hidden);
      c.layers = json.value("num_hidden_layers", c.layers);
      return std::make_shared<FoldedTinyModel>(c);
    });
  });
  return registry;
}

enum class Quantized { no, yes };

// The weights of the seeded tiny model, as the quantized checkpoint would store them.
inline std::map<std::string, mlx::Array> tinyWeights(Quantized q) {
  auto reference = TinyLanguageModel::make();
  auto params = reference->flattenedParameters();
  if (q == Quantized::no) return {params.begin(), params.end()};
  std::map<std::string, mlx::Array> out;
  for (auto& [key, array] : params) {
    const std::string layer = key.substr(0, key.rfind('.'));
    const bool matrix = array.ndim() == 2 && key.ends_with(".weight");
    if (!matrix || layer == "lm_head") {
      out.insert_or_assign(key, array);
      continue;
    }
    const int bits = layer == "layers.0.down_proj" ? 8 : 4;
    auto qm = mlx::quantize(array, 32, bits);
    out.insert_or_assign(layer + ".weight", qm.weight);
    out.insert_or_assign(layer + ".scales", qm.scales);
    out.insert_or_assign(layer + ".biases", *qm.biases);
  }
  return out;
}

inline const char* kQuantizationJson =
    R"({"group_size": 32, "bits": 4, "layers.0.down_proj": {"group_size": 32, "bits": 8}, "lm_head": false})";

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Writes config.json, model.safetensors and the Qwen3 tokenizer files into `folder`.
inline void writeTinyModelFolder(const std::filesystem::path& folder, Quantized q) {
  std::filesystem::create_directories(folder);
  std::string config = std::string(R"({"model_type": ")") + kTinyModelType + R"(", "hidden_size": 64, "num_hidden_layers": 2, "eos_token_id": 151645)";
  if (q == Quantized::yes) config += std::string(R"(, "quantization": )") + kQuantizationJson;
  config += "}";
  writeText(folder / "config.json", config);
  mlx::saveSafetensors(folder / "model.safetensors", tinyWeights(q), {{"format", "mlx"}});
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
    std::filesystem::copy_file(qwen3TokenizerDir() / name, folder / name, std::filesystem::copy_options::overwrite_existing);
}

// Renders the chat template over the messages and encodes the text; keeps the rendered texts.
class TemplateInputProcessor : public UserInputProcessor {
 public:
  explicit TemplateInputProcessor(TokenizerRef tokenizer) : tokenizer_(std::move(tokenizer)) {}
  LMInput prepare(const UserInput& input) override {
    if (failNext.exchange(false)) throw std::runtime_error("prepare failed");
    auto messages = DefaultMessageGenerator().generate(input);
    Json list = Json::array();
    for (auto& m : messages) list.push_back(m);
    Json tools = input.tools ? Json(*input.tools) : Json(nullptr);
    Json context = input.additionalContext ? *input.additionalContext : Json(nullptr);
    {
      std::lock_guard guard(mutex_);
      rendered_.push_back(tokenizer_->renderChatTemplate(list, tools, context));
      attachments_.emplace_back(input.images.size(), input.videos.size());
    }
    auto ids = tokenizer_->applyChatTemplate(list, tools, context);
    return LMInput(mlx::Array::fromVector(ids, {static_cast<int64_t>(ids.size())}));
  }
  std::atomic<bool> failNext{false};
  std::vector<std::string> rendered() const {
    std::lock_guard guard(mutex_);
    return rendered_;
  }
  // The images and videos of each prepared input.
  std::vector<std::pair<size_t, size_t>> attachments() const {
    std::lock_guard guard(mutex_);
    return attachments_;
  }

 private:
  TokenizerRef tokenizer_;
  mutable std::mutex mutex_;
  std::vector<std::string> rendered_;
  std::vector<std::pair<size_t, size_t>> attachments_;
};

// The load path of a text-model factory, over the tiny model's type registry.
class TinyModelFactory : public ModelFactory {
 public:
  AbstractModelRegistry& modelRegistry() override { return registry_; }
  ModelContext _load(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                     const ProgressHandler& progressHandler) override {
    auto folder = downloadModel(hub, configuration, progressHandler);
    std::string bytes;
    auto base = loadBaseConfiguration(folder, configuration.name(), &bytes);
    auto model = tinyTypeRegistry().createModel(bytes, base.modelType);
    loadWeights(folder, *model, base.quantization(), base.perLayerQuantization());
    auto completed = configuration;
    if (base.eosTokenIds) completed.eosTokenIds.insert(base.eosTokenIds->values.begin(), base.eosTokenIds->values.end());
    auto tokenizer = loadTokenizer(configuration, hub);
    lastProcessor = std::make_shared<TemplateInputProcessor>(tokenizer);
    return ModelContext(completed, model, lastProcessor, tokenizer);
  }
  std::shared_ptr<TemplateInputProcessor> lastProcessor;

 private:
  AbstractModelRegistry registry_;
};

}  // namespace parlance::testing
