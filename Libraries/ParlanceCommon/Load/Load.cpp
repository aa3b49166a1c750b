#include "ParlanceCommon/Load/Load.hpp"

#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "MLX/Safetensors.hpp"
#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlance {

namespace fs = std::filesystem;
using platform::modelhub::HubErrc;
using platform::modelhub::HubError;

namespace {

bool fallsBackToLocal(const HubError& e) {
  return e.code() == HubErrc::notConnected || e.code() == HubErrc::authorizationRequired;
}

}  // namespace

fs::path downloadModel(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                       const ProgressHandler& progressHandler, std::stop_token stop) {
  if (auto d = std::get_if<ModelConfiguration::Directory>(&configuration.id)) return d->url;
  const auto& hubId = std::get<ModelConfiguration::HubId>(configuration.id);
  try {
    return hub.snapshot(hubId.id, hubId.revision, {"*.safetensors", "*.json"}, progressHandler, stop);
  } catch (const HubError& e) {
    if (fallsBackToLocal(e)) return configuration.modelDirectory(hub);
    throw;
  }
}

std::string readBoundedFile(const fs::path& file, uintmax_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw std::runtime_error("The file \"" + file.filename().string() + "\" could not be read: " + ec.message());
  if (size > limit)
    throw std::runtime_error("The file \"" + file.filename().string() + "\" is " + std::to_string(size) +
                             " bytes long, more than the " + std::to_string(limit) + " allowed");
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw std::runtime_error("The file \"" + file.filename().string() + "\" could not be read");
  return text;
}

BaseConfiguration loadBaseConfiguration(const fs::path& modelDirectory, const std::string& modelName, std::string* bytes) {
  std::string text;
  try {
    text = readBoundedFile(modelDirectory / "config.json");
  } catch (const std::exception& e) {
    throw ModelFactoryError::configurationFileError("config.json", modelName, e.what());
  }
  try {
    auto config = BaseConfiguration::decode(parseConfigurationText(text));
    if (bytes) *bytes = std::move(text);
    return config;
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError("config.json", modelName, e.detail());
  }
}

void loadWeights(const fs::path& modelDirectory, LanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  std::error_code ec;
  fs::recursive_directory_iterator it(modelDirectory, fs::directory_options::none, ec);
  if (ec) throw std::runtime_error("The model folder \"" + modelDirectory.string() + "\" cannot be listed: " + ec.message());
  WeightMap weights;
  std::map<std::string, std::string> metadata;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error("The model folder \"" + modelDirectory.string() + "\" cannot be listed: " + ec.message());
    const auto& entry = *it;
    if (!entry.is_regular_file() || entry.path().extension() != ".safetensors") continue;
    auto contents = mlx::loadSafetensors(entry.path());
    for (auto& [key, array] : contents.arrays) weights.insert_or_assign(key, std::move(array));
    if (metadata.empty() && !contents.metadata.empty()) metadata = std::move(contents.metadata);
  }

  weights = model.sanitize(std::move(weights), metadata);

  if (quantization || perLayerQuantization) {
    mlx::nn::quantize(model, [&](const std::string& path, const mlx::nn::Module&) -> std::optional<mlx::nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      std::optional<BaseConfiguration::Quantization> q =
          perLayerQuantization ? perLayerQuantization->quantizationFor(path) : quantization;
      if (!q) return std::nullopt;
      return mlx::nn::QuantizationSpec{static_cast<int>(q->groupSize), static_cast<int>(q->bits), q->mode()};
    });
  }

  model.update(mlx::nn::ParameterMap(weights.begin(), weights.end()), mlx::nn::Verify::kAll);
  mlx::nn::eval(model);
}

// ---- tokenizer

TokenizerReplacementRegistry::TokenizerReplacementRegistry() {
  for (const char* name : {"InternLM2Tokenizer", "Qwen2Tokenizer", "Qwen3Tokenizer", "CohereTokenizer", "GPTNeoXTokenizer",
                           "TokenizersBackend"})
    replacementTokenizers_[name] = kGenericTokenizerClass;
}

std::optional<std::string> TokenizerReplacementRegistry::get(const std::string& name) const {
  std::lock_guard guard(lock_);
  if (auto it = replacementTokenizers_.find(name); it != replacementTokenizers_.end()) return it->second;
  return std::nullopt;
}

void TokenizerReplacementRegistry::set(const std::string& name, std::optional<std::string> replacement) {
  std::lock_guard guard(lock_);
  if (replacement) replacementTokenizers_[name] = *replacement;
  else replacementTokenizers_.erase(name);
}

TokenizerReplacementRegistry& replacementTokenizers() {
  static TokenizerReplacementRegistry registry;
  return registry;
}

namespace {

// Reads the two tokenizer files of a folder; a missing configuration is "missing config".
std::pair<Json, Json> readTokenizerFiles(const fs::path& folder) {
  const fs::path configFile = folder / "tokenizer_config.json";
  if (!fs::exists(configFile)) throw TokenizerError("missing config");
  Json config = parseConfigurationText(readBoundedFile(configFile));
  // tokenizer.json holds the whole vocabulary; it is bounded more loosely.
  Json data = parseConfigurationText(readBoundedFile(folder / "tokenizer.json", 512u << 20));
  return {std::move(config), std::move(data)};
}

Json rewriteClass(Json config) {
  if (!config.is_object()) return config;
  auto it = config.find("tokenizer_class");
  if (it == config.end() || !it->is_string()) return config;
  if (auto replacement = replacementTokenizers().get(it->get<std::string>())) config["tokenizer_class"] = *replacement;
  return config;
}

}  // namespace

std::pair<Json, Json> loadTokenizerConfig(const ModelConfiguration& configuration, platform::modelhub::HubClient& hub,
                                          std::stop_token stop) {
  fs::path folder;
  if (auto d = std::get_if<ModelConfiguration::Directory>(&configuration.id)) {
    folder = d->url;
  } else {
    const auto& hubId = std::get<ModelConfiguration::HubId>(configuration.id);
    const std::string repo = configuration.tokenizerId.value_or(hubId.id);
    try {
      folder = hub.snapshot(repo, hubId.revision, {"tokenizer.json", "tokenizer_config.json"}, {}, stop);
    } catch (const HubError& e) {
      if (e.code() != HubErrc::notConnected) throw;
      folder = configuration.modelDirectory(hub);
    }
  }
  auto [config, data] = readTokenizerFiles(folder);
  return {rewriteClass(std::move(config)), std::move(data)};
}

TokenizerRef loadTokenizer(const ModelConfiguration& configuration, platform::modelhub::HubClient& hub,
                           std::stop_token stop) {
  auto [config, data] = loadTokenizerConfig(configuration, hub, stop);
  return platform::tokenizers::Tokenizer::fromJson(data, config);
}

}  // namespace parlance
