#include "CorvaneAudio/Diarizer/Core/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"
#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

const AppLogger& logger() {
  static const AppLogger log("DiarizerModels");
  return log;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

fs::path DiarizerModels::defaultModelsDirectory() {
  return platform::dataHome() / "CorvaneAudio" / "Models" / "speaker-diarization-coreml";
}

nn::ModelConfiguration DiarizerModels::defaultConfiguration() {
  nn::ModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  c.computeUnits = std::getenv("CI") ? nn::ComputeUnits::cpuAndNeuralEngine : nn::ComputeUnits::all;
  return c;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& directory,
                                        const std::optional<nn::ModelConfiguration>& configuration,
                                        const DownloadUtils::Options& options) {
  logger().info("Checking for diarizer models...");
  const auto start = std::chrono::steady_clock::now();
  const fs::path repository = directory ? *directory : defaultModelsDirectory();
  const nn::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
  const auto& names = requiredModelNames();
  DownloadUtils::ModelMap models;
  try {
    models = DownloadUtils::loadModels(Repo::diarizer, std::vector<std::string>(names.begin(), names.end()),
                                       repository.parent_path(), config, std::nullopt, options);
  } catch (const nn::ModelError&) {
    // Files that were fetched but that the runtime refuses (a graph that does not fit) are not
    // left to count as the models: the next load fetches them again.
    for (const auto& name : names) {
      std::error_code ec;
      fs::remove_all(repository / name, ec);
    }
    throw;
  }
  auto segmentation = models.find(std::string(ModelNames::Diarizer::segmentationFile));
  auto embedding = models.find(std::string(ModelNames::Diarizer::embeddingFile));
  if (segmentation == models.end() || embedding == models.end())
    throw DiarizerError(DiarizerErrc::modelDownloadFailed);
  return {segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<nn::ModelConfiguration>& configuration) {
  logger().info("Loading predownloaded models");
  const auto start = std::chrono::steady_clock::now();
  const nn::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
  nn::Model segmentation = nn::Model::load(localSegmentationModel, config);
  nn::Model embedding = nn::Model::load(localEmbeddingModel, config);
  return {std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace corvane
