#pragma once
// Cache-folder rules of the Parakeet model bundle that need no model runtime: versions, folder
// names, presence test and the vocabulary file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CorvaneAudio/ASR/AsrResultAssembly.hpp"

namespace corvane {

enum class AsrModelVersion { v2, v3 };

class AsrModelsError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& path) {
    return {Kind::modelNotFound, "ASR model '" + name + "' not found at: " + path.string()};
  }
  static AsrModelsError downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "Failed to download ASR models: " + message};
  }
  static AsrModelsError loadingFailed(const std::string& message) {
    return {Kind::loadingFailed, "Failed to load ASR models: " + message};
  }
  static AsrModelsError modelCompilationFailed(const std::string& message) {
    return {Kind::modelCompilationFailed,
            "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."};
  }

  Kind kind() const noexcept { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  AsrModelsError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

namespace asr_models {

inline constexpr std::string_view kVocabularyFile = "parakeet_vocab.json";
inline constexpr std::string_view kModelFiles[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                   "JointDecision.mlmodelc"};

std::string_view folderName(AsrModelVersion version);
std::string_view repositoryId(AsrModelVersion version);

// <data home>/CorvaneAudio/Models/<folder>: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

// Every operation that takes a directory works in <parent of it>/<folder of the version>.
std::filesystem::path workingFolder(const std::filesystem::path& directory, AsrModelVersion version);

// All four bundles and the vocabulary file exist in the working folder.
bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);

std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& path);

// Parses "parakeet_vocab.json" of the working folder. Throws AsrModelsError when the file is missing
// (modelNotFound) or unreadable or not JSON (loadingFailed); a JSON value of another shape gives an
// empty vocabulary. `log` receives (level, message) for the lines loading writes.
TokenVocabulary loadVocabulary(const std::filesystem::path& modelsRoot, AsrModelVersion version,
                               const std::function<void(int level, const std::string&)>& log = {});

// A signed 64-bit decimal with an optional leading sign, digits only, no overflow.
std::optional<int64_t> parseTokenId(std::string_view key);

}  // namespace asr_models
}  // namespace corvane
