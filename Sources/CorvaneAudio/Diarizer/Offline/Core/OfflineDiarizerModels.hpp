#pragma once
// The offline diarizer's four models and the PLDA prior, loaded from the model cache (fetched from
// the hub on first use).

#include <filesystem>
#include <optional>
#include <vector>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

struct OfflineDiarizerModels {
  platform::nn::Model segmentationModel;
  platform::nn::Model fbankModel;
  platform::nn::Model embeddingModel;
  platform::nn::Model pldaRhoModel;
  std::vector<double> pldaPsi;
  double compilationDuration = 0;  // seconds spent in load()

  // <data home>/CorvaneAudio/Models; not created here.
  static std::filesystem::path defaultModelsDirectory();
  // Whether the models come from their makers' published repositories (the published-source
  // table), rather than as bundles of our own format from the diarizer's repository.
  static bool fromPublishedSources();
  // The folder of `root` the models are cached in: "speaker-diarization-offline" for published
  // sources (the streaming diarizer keeps bundles of the same names, in another form, in the
  // repository's own folder), else the repository's folder.
  static std::filesystem::path repositoryFolder(const std::filesystem::path& root);

  // Loads (downloading when needed, into repositoryFolder) "Segmentation", "Embedding" and
  // "PldaRho" with all compute units, "FBank" CPU-only, and psi from "plda-parameters.json" (for
  // published sources the one in their folder, derived from their PLDA). A cache without the parameter
  // file counts as incomplete: the repository is fetched again, and a fetch that still leaves it
  // missing fails. Errors of the loading layer pass unchanged; OfflineDiarizationError
  // (modelNotLoaded / processingFailed) for a missing model or unusable parameters.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                    const DownloadUtils::Options& options = {});
};

}  // namespace corvane
