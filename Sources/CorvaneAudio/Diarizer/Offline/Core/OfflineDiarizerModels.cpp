#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <chrono>
#include <cstdio>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

const DiarizerLog& logger() {
  static const DiarizerLog log("OfflineDiarizerModels");
  return log;
}

constexpr const char* kVariant = "offline";

nn::Model take(DownloadUtils::ModelMap& map, const std::string& file, const std::string& name) {
  auto it = map.find(file);
  if (it == map.end()) throw OfflineDiarizationError(OfflineDiarizationErrc::modelNotLoaded, name);
  return it->second;
}

}  // namespace

bool OfflineDiarizerModels::fromPublishedSources() {
  return !platform::modelhub::publishedSources(Repo(Repo::diarizer).rawValue(), kVariant).empty();
}

fs::path OfflineDiarizerModels::repositoryFolder(const fs::path& root) {
  return root / (fromPublishedSources() ? "speaker-diarization-offline" : std::string(Repo(Repo::diarizer).folderName()));
}

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
  return platform::dataHome() / "CorvaneAudio" / "Models";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::Options& options) {
  const fs::path root = directory ? *directory : defaultModelsDirectory();
  logger().info("Loading offline diarization models from " + root.string());
  const auto start = std::chrono::steady_clock::now();
  const Repo repo = Repo::diarizer;
  const std::optional<std::string> variant = kVariant;
  // The published models' psi is the one derived from their PLDA: read it from their folder first.
  const fs::path folder = repositoryFolder(root);
  const fs::path pldaRoot = fromPublishedSources() ? folder : root;

  // The parameter file is as much a part of the repository as the bundles: fetch when it is absent.
  if (!findPLDAParameters(pldaRoot)) {
    fs::create_directories(root);
    logger().info("PLDA parameters not found in cache at " + root.string());
    DownloadUtils::downloadRepoInFolder(repo, folder, variant, options);
  }

  auto models =
      DownloadUtils::loadModelsInFolder(repo, {"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"},
                                        folder, nn::ComputeUnits::all, variant, options);
  nn::Model segmentation = take(models, "Segmentation.mlmodelc", "Segmentation");
  nn::Model embedding = take(models, "Embedding.mlmodelc", "Embedding");
  nn::Model plda = take(models, "PldaRho.mlmodelc", "PldaRho");
  auto fbankMap =
      DownloadUtils::loadModelsInFolder(repo, {"FBank.mlmodelc"}, folder, nn::ComputeUnits::cpuOnly, variant, options);
  nn::Model fbank = take(fbankMap, "FBank.mlmodelc", "FBank");
  std::vector<double> psi = loadPLDAPsi(pldaRoot);

  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", duration);
  logger().info(std::string("Offline diarization models ready (compile: ") + text +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return {std::move(segmentation), std::move(fbank), std::move(embedding), std::move(plda), std::move(psi), duration};
}

}  // namespace corvane
