#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Paths.hpp"

namespace corvane::asr_models {

std::string_view folderName(AsrModelVersion version) {
  return version == AsrModelVersion::v2 ? "parakeet-tdt-0.6b-v2-coreml" : "parakeet-tdt-0.6b-v3-coreml";
}

std::string_view repositoryId(AsrModelVersion version) {
  return version == AsrModelVersion::v2 ? "CorvaneInference/parakeet-tdt-0.6b-v2-coreml"
                                        : "CorvaneInference/parakeet-tdt-0.6b-v3-coreml";
}

std::filesystem::path defaultCacheDirectory(AsrModelVersion version) {
  return platform::dataHome() / "CorvaneAudio" / "Models" / std::string(folderName(version));
}

std::filesystem::path workingFolder(const std::filesystem::path& directory, AsrModelVersion version) {
  std::filesystem::path dir = directory;
  if (!dir.has_filename()) dir = dir.parent_path();  // "…/folder/" names the folder itself
  return dir.parent_path() / std::string(folderName(version));
}

bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version) {
  const std::filesystem::path folder = workingFolder(directory, version);
  std::error_code ec;
  for (std::string_view name : kModelFiles) {
    if (!std::filesystem::exists(folder / std::string(name), ec)) return false;
  }
  return std::filesystem::exists(folder / std::string(kVocabularyFile), ec);
}

std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& path) {
  std::string lowered = path.string();
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (AsrModelVersion v : {AsrModelVersion::v2, AsrModelVersion::v3}) {
    if (lowered.find(folderName(v)) != std::string::npos) return v;
  }
  return std::nullopt;
}

std::optional<int64_t> parseTokenId(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value is accepted.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

TokenVocabulary loadVocabulary(const std::filesystem::path& modelsRoot, AsrModelVersion version,
                               const std::function<void(int, const std::string&)>& log) {
  const std::filesystem::path path = modelsRoot / std::string(folderName(version)) / std::string(kVocabularyFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (log) {
      log(3, "Vocabulary file not found at " + path.string() +
                 ". Please ensure the vocab file is downloaded with the models.");
    }
    throw AsrModelsError::modelNotFound(std::string(kVocabularyFile), path);
  }
  nlohmann::json document;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the file");
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read the file");
    document = nlohmann::json::parse(content.str());
  } catch (const std::exception& e) {
    if (log) log(4, "Failed to load or parse vocabulary file at " + path.string() + ": " + e.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
  TokenVocabulary vocabulary;
  const bool allStrings = document.is_object() && std::all_of(document.begin(), document.end(),
                                                              [](const nlohmann::json& v) { return v.is_string(); });
  if (allStrings) {
    for (auto it = document.begin(); it != document.end(); ++it) {
      if (auto id = parseTokenId(it.key())) vocabulary[*id] = it.value().get<std::string>();
    }
  }
  if (log) log(1, "Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
  return vocabulary;
}

}  // namespace corvane::asr_models
