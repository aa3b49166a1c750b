#pragma once
// The online diarizer's two models: the segmentation model ("pyannote_segmentation.mlmodelc",
// up to three local speakers per 10 s chunk) and the embedding model ("wespeaker_v2.mlmodelc",
// one 256-value embedding per local speaker), under the id of Repo::diarizer (by default from
// their published repositories, Platform/ModelHub/PublishedSources.cpp), cached in
// <data home>/CorvaneAudio/Models/speaker-diarization-coreml. Logs to category "DiarizerModels".

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace corvane {

struct DiarizerModels {
  platform::nn::Model segmentationModel;
  platform::nn::Model embeddingModel;
  double compilationDuration = 0;  // seconds spent obtaining both models, download included

  static const std::set<std::string>& requiredModelNames();

  // <data home>/CorvaneAudio/Models/speaker-diarization-coreml; not created here.
  static std::filesystem::path defaultModelsDirectory();
  // Low-precision accumulation allowed; CPU and neural engine when CI is set (even empty), else all units.
  static platform::nn::ModelConfiguration defaultConfiguration();

  // Downloads what is missing from `directory` (default: defaultModelsDirectory()) and loads both
  // models. Errors of the download and load layer pass unchanged; DiarizerError
  // (modelDownloadFailed) when a bundle is missing from the result. After a load error of the
  // runtime (platform::nn::ModelError) neither bundle is left in `directory`.
  static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::Options& options = {});
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                         const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                                         const DownloadUtils::Options& options = {}) {
    return download(directory, configuration, options);
  }
  static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                             const DownloadUtils::Options& options = {}) {
    return download(directory ? directory : defaultModelsDirectory(), configuration, options);
  }
  // Two bundles already on disk; no network. The embedding model is not loaded when the
  // segmentation model fails.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt);
};

}  // namespace corvane
