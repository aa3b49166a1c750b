#pragma once
// The Parakeet model bundle: front end, encoder, prediction network and joint network, with the
// token vocabulary. Downloads and loads go through the model hub layer (DownloadUtils).
//
// Every operation that takes a directory works in <parent of the directory>/<cache folder of the
// version>, the version's cache folder. "parakeet_vocab.json" is part of a complete cache: a
// folder without it is fetched again, and a download never reports success while it is missing.

#include <filesystem>
#include <optional>

#include "CorvaneAudio/ASR/ANEOptimizer.hpp"
#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"
#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace corvane {

struct AsrModels {
  platform::nn::Model encoder;
  platform::nn::Model preprocessor;
  platform::nn::Model decoder;
  platform::nn::Model joint;
  platform::nn::ModelConfiguration configuration;
  TokenVocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  bool usesSplitFrontend() const { return true; }

  using Options = DownloadUtils::Options;

  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3, const Options& options = {});
  static AsrModels loadFromCache(const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                                 AsrModelVersion version = AsrModelVersion::v3, const Options& options = {});
  static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                                        const Options& options = {});
  static AsrModels loadWithANEOptimization(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                           bool enableFP16 = true, const Options& options = {});
  // Returns `directory` (or the default cache folder). With `force`, the version's cache folder
  // is removed and fetched again; the caller's own path is never removed.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                        const Options& options = {});
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3, const Options& options = {});

  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
  static bool modelsExist(const std::filesystem::path& directory);
  // Loads the four bundles of the default cache folder straight through the runtime; every
  // problem gives false with a log line. Never downloads or deletes.
  static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);

  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3) {
    return asr_models::defaultCacheDirectory(version);
  }
  static platform::nn::ModelConfiguration defaultConfiguration();
  // What the decoding steps (Decoder and JointDecision) load with, from the encoder's configuration:
  // kDecodingThreads threads. A step is one frame through two LSTM layers and the joint, too small
  // for more workers to pay for their wake-ups.
  static constexpr int kDecodingThreads = 1;
  static platform::nn::ModelConfiguration decodingConfiguration(const platform::nn::ModelConfiguration& configuration);
  // cpuOnly when the environment holds "CI" (any value).
  static platform::nn::ModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType type, bool enableFP16 = true);
  static platform::nn::PredictionOptions optimizedPredictionOptions() { return {}; }
};

}  // namespace corvane
