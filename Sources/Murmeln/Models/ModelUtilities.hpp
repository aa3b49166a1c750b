#pragma once
// Helpers around a model folder: model file lookup, variant detection, tokenizer lookup, model
// folder names, device matching.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Murmeln/Core/ModelTypes.hpp"
#include "Murmeln/Models/ModelSupport.hpp"
#include "Murmeln/Text/WhisperTokenizer.hpp"

namespace murmeln::ModelUtilities {

// `<name>.mlmodelc`, or the package's model file when only the package exists.
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name);
ModelVariant detectVariant(int64_t logitsDim, int64_t encoderDim);
std::string tokenizerNameForVariant(ModelVariant variant);
// Local search (the hub folder under tokenizerFolder, tokenizerFolder, then the additional
// paths), else a download from the hub. Throws the hub's or the tokenizer's error.
WhisperTokenizerPtr loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
                                  const std::vector<std::filesystem::path>& additionalSearchPaths = {},
                                  const std::string& endpoint = {});
std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);
// Forwards to murmeln::modelSupport.
ModelSupport modelSupport(const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config = std::nullopt);
// The machine's model name (ProcessInfo::hwModel()), "Linux" when unknown.
std::string deviceName();

}  // namespace murmeln::ModelUtilities
