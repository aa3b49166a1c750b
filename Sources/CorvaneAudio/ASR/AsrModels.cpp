#include "CorvaneAudio/ASR/AsrModels.hpp"

#include <cstdlib>

#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

namespace nn = platform::nn;
namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger value("AsrModels");
  return value;
}

Repo repoFor(AsrModelVersion version) { return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet; }

fs::path modelsRootOf(const fs::path& directory, AsrModelVersion version) {
  return asr_models::workingFolder(directory, version).parent_path();
}

bool vocabularyPresent(const fs::path& directory, AsrModelVersion version) {
  std::error_code ec;
  return fs::exists(asr_models::workingFolder(directory, version) / std::string(asr_models::kVocabularyFile), ec);
}

// The hub layer fetches the repository only when a bundle is missing; the vocabulary counts too.
void fetchMissingVocabulary(const fs::path& directory, AsrModelVersion version, const AsrModels::Options& options) {
  if (vocabularyPresent(directory, version)) return;
  logger().info("Vocabulary missing in " + asr_models::workingFolder(directory, version).string() +
                ", fetching the repository");
  DownloadUtils::downloadRepo(repoFor(version), modelsRootOf(directory, version), std::nullopt, options);
}

}  // namespace

nn::ModelConfiguration AsrModels::defaultConfiguration() {
  nn::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = nn::ComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

nn::ModelConfiguration AsrModels::decodingConfiguration(const nn::ModelConfiguration& configuration) {
  nn::ModelConfiguration decoding = configuration;
  decoding.intraOpThreads = kDecodingThreads;
  return decoding;
}

nn::ModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType /*type*/, bool enableFP16) {
  nn::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  configuration.computeUnits =
      std::getenv("CI") != nullptr ? nn::ComputeUnits::cpuOnly : nn::ComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

AsrModels AsrModels::load(const fs::path& directory, const std::optional<nn::ModelConfiguration>& configuration,
                          AsrModelVersion version, const Options& options) {
  logger().info("Loading ASR models from: " + directory.string());
  const nn::ModelConfiguration config = configuration.value_or(defaultConfiguration());
  const fs::path modelsRoot = modelsRootOf(directory, version);
  const Repo repo = repoFor(version);
  fetchMissingVocabulary(directory, version, options);

  std::optional<nn::Model> preprocessor;
  std::optional<nn::Model> encoder;
  nn::ModelConfiguration frontEnd = config;
  frontEnd.computeUnits = nn::ComputeUnits::cpuOnly;
  const std::pair<std::string, nn::ModelConfiguration> specs[] = {{"Preprocessor.mlmodelc", frontEnd},
                                                                  {"Encoder.mlmodelc", config}};
  for (const auto& [fileName, stage] : specs) {
    DownloadUtils::ModelMap models = DownloadUtils::loadModels(repo, {fileName}, modelsRoot, stage, std::nullopt, options);
    auto it = models.find(fileName);
    if (it == models.end()) continue;
    (fileName == "Preprocessor.mlmodelc" ? preprocessor : encoder) = it->second;
    logger().info("Loaded " + fileName + " with compute units: " + nn::computeUnitsName(stage.computeUnits) + ", " +
                  std::to_string(nn::intraOpThreadCount(stage)) + " threads");
  }
  if (!preprocessor || !encoder) throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");

  // A fused decoder_joint graph serves both roles from one session.
  DownloadUtils::ModelMap rest = DownloadUtils::loadModels(repo, {"Decoder.mlmodelc", "JointDecision.mlmodelc"},
                                                           modelsRoot, decodingConfiguration(config), std::nullopt,
                                                           options);
  auto decoder = rest.find("Decoder.mlmodelc");
  auto joint = rest.find("JointDecision.mlmodelc");
  if (decoder == rest.end() || joint == rest.end()) {
    throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
  }

  TokenVocabulary vocabulary = asr_models::loadVocabulary(modelsRoot, version, [](int level, const std::string& text) {
    logger().log(static_cast<AppLogger::Level>(level), text);
  });
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return AsrModels{*encoder, *preprocessor, decoder->second, joint->second, config, std::move(vocabulary), version};
}

AsrModels AsrModels::loadFromCache(const std::optional<nn::ModelConfiguration>& configuration, AsrModelVersion version,
                                   const Options& options) {
  return load(defaultCacheDirectory(version), configuration, version, options);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<nn::ModelConfiguration>& configuration,
                                          const Options& options) {
  return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
              options);
}

AsrModels AsrModels::loadWithANEOptimization(const std::optional<fs::path>& directory, bool /*enableFP16*/,
                                             const Options& options) {
  const fs::path target = directory.value_or(defaultCacheDirectory(AsrModelVersion::v3));
  logger().info("Loading ASR models with ANE optimization from: " + target.string());
  return load(target, std::nullopt, AsrModelVersion::v3, options);
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             const Options& options) {
  const fs::path target = directory.value_or(defaultCacheDirectory(version));
  logger().info("Downloading ASR models to: " + target.string());
  const fs::path modelsRoot = modelsRootOf(target, version);
  if (force) {
    // The folder the download works in; a target with another name is the caller's and stays.
    const fs::path working = asr_models::workingFolder(target, version);
    if (fs::exists(working)) fs::remove_all(working);
  } else if (modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }
  fetchMissingVocabulary(target, version, options);
  const std::pair<const char*, nn::ComputeUnits> specs[] = {
      {"Preprocessor.mlmodelc", nn::ComputeUnits::cpuOnly},
      {"Encoder.mlmodelc", nn::ComputeUnits::cpuAndNeuralEngine},
      {"Decoder.mlmodelc", nn::ComputeUnits::cpuAndNeuralEngine},
      {"JointDecision.mlmodelc", nn::ComputeUnits::cpuAndNeuralEngine},
  };
  for (const auto& [fileName, units] : specs) {
    DownloadUtils::loadModels(repoFor(version), {fileName}, modelsRoot, units, std::nullopt, options);
  }
  if (!modelsExist(target, version)) {
    throw AsrModelsError::downloadFailed(std::string(asr_models::kVocabularyFile) + " is missing from " +
                                         asr_models::workingFolder(target, version).string());
  }
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<nn::ModelConfiguration>& configuration,
                                     AsrModelVersion version, const Options& options) {
  const fs::path target = download(directory, false, version, options);
  return load(target, configuration, version, options);
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
  return asr_models::modelsExist(directory, version);
}

bool AsrModels::modelsExist(const fs::path& directory) {
  return asr_models::modelsExist(directory, asr_models::inferredVersion(directory).value_or(AsrModelVersion::v3));
}

bool AsrModels::isModelValid(AsrModelVersion version) {
  const fs::path folder = defaultCacheDirectory(version);
  if (!modelsExist(folder, version)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  nn::ModelConfiguration configuration;
  configuration.computeUnits = nn::ComputeUnits::cpuOnly;
  const std::pair<const char*, const char*> bundles[] = {{"Preprocessor", "Preprocessor.mlmodelc"},
                                                         {"Encoder", "Encoder.mlmodelc"},
                                                         {"Decoder", "Decoder.mlmodelc"},
                                                         {"Joint", "JointDecision.mlmodelc"}};
  for (const auto& [name, file] : bundles) {
    try {
      nn::Model::load(asr_models::workingFolder(folder, version) / file, configuration);
    } catch (const std::exception& e) {
      logger().error(std::string("Model validation failed: ") + name + " - " + e.what());
      return false;
    }
  }
  return true;
}

}  // namespace corvane
