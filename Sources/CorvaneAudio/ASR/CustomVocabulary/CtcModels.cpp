#include "CorvaneAudio/ASR/CustomVocabulary/CtcModels.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/VocabularyFiles.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Foundation/Paths.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = platform::nn;

namespace {

// The real table is some tens of kilobytes.
constexpr std::size_t kMaxVocabularyBytes = 16u * 1024 * 1024;
constexpr std::string_view kVocabularyFile = ModelNames::CTC::vocabularyPath;
// What the hub delivers beside the bundles; the tokenizer's files are read by CtcTokenizer.
constexpr std::string_view kJsonFiles[] = {kVocabularyFile, "tokenizer.json", "tokenizer_config.json"};

const AppLogger& logger() {
  static const AppLogger value("CtcModels");
  return value;
}

bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The hub layer fetches the repository only when a bundle is missing; the JSON files count too.
void fetchMissingFiles(const fs::path& folder, CtcModelVariant variant, const CtcModels::Options& options) {
  const bool complete =
      std::all_of(std::begin(kJsonFiles), std::end(kJsonFiles), [&](std::string_view n) { return entryExists(folder / n); });
  if (complete) return;
  logger().info("Vocabulary or tokenizer missing in " + folder.string() + ", fetching the repository");
  DownloadUtils::downloadRepoInFolder(variant.repo(), folder, std::nullopt, options);
}

// What force replaces. The folder is the caller's and may hold anything else; that stays.
void removeBundleItems(const fs::path& folder) {
  for (std::string_view bundle : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath})
    fs::remove_all(folder / bundle);
  for (std::string_view file : kJsonFiles) fs::remove_all(folder / file);
}

nn::Model loadDirectly(const fs::path& path, const nn::ModelConfiguration& configuration) {
  try {
    return nn::Model::load(path, configuration);
  } catch (const std::exception&) {
    logger().info("Direct load failed, attempting compilation...");
  }
  const fs::path compiled = nn::Model::compileModel(path);
  const auto dropCompiled = [&] {
    std::error_code ignored;
    fs::remove_all(compiled.parent_path(), ignored);
  };
  try {
    nn::Model model = nn::Model::load(compiled, configuration);
    dropCompiled();
    return model;
  } catch (...) {
    dropCompiled();
    throw;
  }
}

}  // namespace

std::span<const CtcModelVariant> CtcModelVariant::allCases() {
  static const CtcModelVariant all[] = {ctc110m, ctc06b};
  return all;
}

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
  for (CtcModelVariant v : allCases())
    if (v.rawValue() == rawValue) return v;
  return std::nullopt;
}

std::string_view CtcModelVariant::rawValue() const { return case_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::string_view CtcModelVariant::displayName() const {
  return case_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return case_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

std::string_view CtcModelVariant::cacheFolderName() const { return repo().folderName(); }

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return platform::dataHome() / "CorvaneAudio" / "Models" / std::string(variant.cacheFolderName());
}

nn::ModelConfiguration CtcModels::defaultConfiguration() {
  nn::ModelConfiguration configuration;
  configuration.computeUnits = nn::ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

bool CtcModels::modelsExist(const fs::path& directory) {
  for (const std::string& name : ModelNames::CTC::requiredModels())
    if (!entryExists(directory / name)) return false;
  return entryExists(directory / kVocabularyFile);
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force,
                             const Options& options) {
  const fs::path target = directory.value_or(defaultCacheDirectory(variant));
  const std::string name(variant.displayName());
  logger().info("Preparing CTC models (" + name + ") at: " + target.string());
  if (force) {
    removeBundleItems(target);
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  for (std::string_view bundle : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
    DownloadUtils::loadModelsInFolder(variant.repo(), {std::string(bundle)}, target,
                                      nn::ComputeUnits::cpuAndNeuralEngine, std::nullopt, options);
  }
  fetchMissingFiles(target, variant, options);
  if (!modelsExist(target))
    throw AsrModelsError::downloadFailed(std::string(kVocabularyFile) + " is missing from " + target.string());
  logger().info("Successfully downloaded CTC models (" + name + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant, const Options& options) {
  const std::string name(variant.displayName());
  logger().info("Loading CTC models (" + name + ") from: " + directory.string());
  const nn::ModelConfiguration configuration = defaultConfiguration();
  const std::string mel(ModelNames::CTC::melSpectrogramPath);
  const std::string encoder(ModelNames::CTC::audioEncoderPath);
  const DownloadUtils::ModelMap models = DownloadUtils::loadModelsInFolder(
      variant.repo(), {mel, encoder}, directory, configuration, std::nullopt, options);
  const auto melIt = models.find(mel);
  const auto encoderIt = models.find(encoder);
  if (melIt == models.end() || encoderIt == models.end())
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  fetchMissingFiles(directory, variant, options);
  CtcVocabulary vocabulary = loadVocabulary(directory);
  logger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
  return CtcModels{melIt->second, encoderIt->second, configuration, std::move(vocabulary), variant, directory};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant,
                                     const Options& options) {
  return load(download(directory, variant, false, options), variant, options);
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + directory.string());
  const nn::ModelConfiguration configuration = defaultConfiguration();
  std::optional<nn::Model> loaded[2];
  const std::string_view names[2] = {ModelNames::CTC::melSpectrogram, ModelNames::CTC::audioEncoder};
  for (int i = 0; i < 2; ++i) {
    const fs::path path = directory / (std::string(names[i]) + ".mlmodelc");
    if (!entryExists(path)) throw AsrModelsError::modelNotFound(std::string(names[i]), path);
    loaded[i] = loadDirectly(path, configuration);
    logger().info("Loaded " + std::string(names[i]) + " directly from: " + path.string());
  }
  logger().info("CTC models loaded with computeUnits: " + nn::computeUnitsName(configuration.computeUnits));
  CtcVocabulary vocabulary = loadVocabulary(directory);
  logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
  return CtcModels{*loaded[0], *loaded[1], configuration, std::move(vocabulary), variant, directory};
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& directory) {
  const fs::path path = directory / kVocabularyFile;
  if (!entryExists(path)) throw AsrModelsError::modelNotFound(std::string(kVocabularyFile), path);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(vocabulary_files::readWholeFile(path, kMaxVocabularyBytes));
  } catch (const std::exception& e) {
    throw AsrModelsError::loadingFailed("Cannot read " + path.string() + ": " + e.what());
  }
  // Another shape would leave an empty table and the blank at index 0: refuse it.
  const bool allStrings = document.is_object() && std::all_of(document.begin(), document.end(),
                                                              [](const nlohmann::json& v) { return v.is_string(); });
  if (!allStrings) throw AsrModelsError::loadingFailed(path.string() + " is not an object of token texts");
  CtcVocabulary vocabulary;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (auto id = asr_models::parseTokenId(it.key())) vocabulary[*id] = it.value().get<std::string>();
  }
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
  return vocabulary;
}

}  // namespace corvane
