#include "Murmeln/Models/ModelUtilities.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/PlatformHelpers.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/Models/HubAccess.hpp"

namespace murmeln::ModelUtilities {

std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name) {
  auto compiled = folder / (name + ".mlmodelc");
  auto package = folder / (name + ".mlpackage/Data/com.apple.CoreML/model.mlmodel");
  std::error_code ec;
  if (std::filesystem::exists(package, ec) && !std::filesystem::exists(compiled, ec)) return package;
  return compiled;
}

ModelVariant detectVariant(int64_t logitsDim, int64_t encoderDim) {
  if (logitsDim == 51864) {
    switch (encoderDim) {
      case 384: return ModelVariant::tinyEn;
      case 512: return ModelVariant::baseEn;
      case 768: return ModelVariant::smallEn;
      case 1024: return ModelVariant::mediumEn;
      default: return ModelVariant::baseEn;
    }
  }
  if (logitsDim == 51865) {
    switch (encoderDim) {
      case 384: return ModelVariant::tiny;
      case 512: return ModelVariant::base;
      case 768: return ModelVariant::small;
      case 1024: return ModelVariant::medium;
      case 1280: return ModelVariant::largev2;
      default: return ModelVariant::base;
    }
  }
  if (logitsDim == 51866) return ModelVariant::largev3;
  Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) + ", defaulting to base variant");
  return ModelVariant::base;
}

std::string tokenizerNameForVariant(ModelVariant variant) { return "openai/whisper-" + std::string(description(variant)); }

WhisperTokenizerPtr loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
                                  const std::vector<std::filesystem::path>& additionalSearchPaths,
                                  const std::string& endpoint) {
  const std::string name = tokenizerNameForVariant(variant);
  HubAccess hub({tokenizerFolder, std::nullopt, endpoint});
  const auto hubFolder = hub.localRepoLocation(name);
  std::vector<std::filesystem::path> paths = {hubFolder};
  if (tokenizerFolder) paths.push_back(*tokenizerFolder);
  paths.insert(paths.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());
  std::optional<std::filesystem::path> found;
  for (const auto& path : paths) {
    std::error_code ec;
    bool exists = std::filesystem::exists(path / "tokenizer.json", ec);
    Logging::debug("Checking for local tokenizer at " + (path / "tokenizer.json").string() + " - " + (exists ? "found" : "not found"));
    if (exists) {
      found = path;
      break;
    }
  }
  std::string localError;  // why the local copy did not load
  if (found) {
    Logging::debug("Found local tokenizer at " + found->string());
    std::error_code ec;
    if (!std::filesystem::exists(*found / "tokenizer_config.json", ec)) {
      // Only a folder with both files is taken; the hub's copy has both.
      Logging::debug("Tokenizer configuration not found in local config");
      localError = "The local tokenizer at " + found->string() + " has no tokenizer_config.json";
    } else {
      try {
        auto backend = loadTokenizerBackend(*found);
        Logging::debug("Loading tokenizer from " + found->string());
        return std::make_shared<WhisperTokenizerWrapper>(backend, *found);
      } catch (const std::exception& e) {
        Logging::debug(std::string("Error loading local tokenizer: ") + e.what());
        localError = "The local tokenizer at " + (*found / "tokenizer.json").string() + " did not load: " + e.what();
      }
    }
  } else {
    Logging::debug("No tokenizer found in any local search paths");
  }
  Logging::debug("Downloading tokenizer from Hub at " + hubFolder.string());
  std::filesystem::path folder;
  try {
    folder = hub.snapshot(name, "main", {"tokenizer.json", "tokenizer_config.json"});
  } catch (const std::exception& e) {
    if (localError.empty()) throw;
    // The hub was only the fallback: the local file's fault comes first, it is what to fix.
    throw WhisperError::tokenizerUnavailable(localError + "; downloading it instead failed: " + e.what());
  }
  return std::make_shared<WhisperTokenizerWrapper>(loadTokenizerBackend(folder), folder);
}

std::vector<std::string> formatModelFiles(const std::vector<std::string>& files) {
  std::vector<std::string> order;
  for (auto v : kAllModelVariants) order.emplace_back(description(v));
  std::vector<std::string> filters;
  for (const auto& name : order) filters.push_back(name.find("large") != std::string::npos ? name : name + "/");
  std::vector<std::string> kept;
  for (const auto& file : files) {
    std::string top = file.substr(0, file.find('/')) + "/";
    bool match = false;
    for (const auto& f : filters) match = match || top.find(f) != std::string::npos;
    if (match && std::find(kept.begin(), kept.end(), top) == kept.end()) kept.push_back(top);
  }
  for (auto& k : kept)
    if (!k.empty() && k.back() == '/') k.pop_back();
  auto keyOf = [&](const std::string& name) -> size_t {
    for (size_t i = 0; i < order.size(); ++i)
      if (name.find(order[i]) != std::string::npos) return i;
    return order.size();
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const std::string& a, const std::string& b) {
    size_t ka = keyOf(a), kb = keyOf(b);
    if (ka != kb) return ka < kb;
    return a < b;
  });
  return kept;
}

ModelSupport modelSupport(const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config) {
  return murmeln::modelSupport(deviceIdentifier, config);
}

std::string deviceName() { return ProcessInfo::hwModel(); }

}  // namespace murmeln::ModelUtilities
