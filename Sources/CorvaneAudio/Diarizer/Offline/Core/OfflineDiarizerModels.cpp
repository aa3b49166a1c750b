#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <chrono>
#include <cstdio>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"
#include "Platform/Foundation/Paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

const DiarizerLog& logger() {
  static const DiarizerLog log("OfflineDiarizerModels");
  return log;
}

nn::Model take(DownloadUtils::ModelMap& map, const std::string& file, const std::string& name) {
  auto it = map.find(file);
  if (it == map.end()) throw OfflineDiarizationError(OfflineDiarizationErrc::modelNotLoaded, name);
  return it->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
  return platform::dataHome() / "CorvaneAudio" / "Models";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::Options& options) {
  const fs::path root = directory ? *directory : defaultModelsDirectory();
  logger().info("Loading offline diarization models from " + root.string());
  const auto start = std::chrono::steady_clock::now();
  const Repo repo = Repo::diarizer;
  const std::optional<std::string> variant = "offline";

  // The parameter file is as much a part of the repository as the bundles: fetch when it is absent.
  if (!findPLDAParameters(root)) {
    fs::create_directories(root);
    logger().info("PLDA parameters not found in cache at " + root.string());
    DownloadUtils::downloadRepo(repo, root, variant, options);
  }

  auto models = DownloadUtils::loadModels(repo, {"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"},
                                          root, nn::ComputeUnits::all, variant, options);
  nn::Model segmentation = take(models, "Segmentation.mlmodelc", "Segmentation");
  nn::Model embedding = take(models, "Embedding.mlmodelc", "Embedding");
  nn::Model plda = take(models, "PldaRho.mlmodelc", "PldaRho");
  auto fbankMap = DownloadUtils::loadModels(repo, {"FBank.mlmodelc"}, root, nn::ComputeUnits::cpuOnly, variant, options);
  nn::Model fbank = take(fbankMap, "FBank.mlmodelc", "FBank");
  std::vector<double> psi = loadPLDAPsi(root);

  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", duration);
  logger().info(std::string("Offline diarization models ready (compile: ") + text +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return {std::move(segmentation), std::move(fbank), std::move(embedding), std::move(plda), std::move(psi), duration};
}

}  // namespace corvane
