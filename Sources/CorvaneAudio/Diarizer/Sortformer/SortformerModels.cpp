#include "CorvaneAudio/Diarizer/Sortformer/SortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "CorvaneAudio/Shared/ANEMemoryOptimizer.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Foundation/Paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

const AppLogger& logger() {
  static const AppLogger log("SortformerModels");
  return log;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::string(text) + "s";
}

std::int32_t toInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::optional<nn::MultiArray> output(const nn::DictionaryFeatureProvider& result, const std::string& name,
                                     nn::MultiArrayDataType type) {
  auto array = result.multiArray(name);
  if (!array || array->dataType() != type) return std::nullopt;
  return array;
}

}  // namespace

nn::ModelConfiguration SortformerModels::defaultConfiguration() {
  nn::ModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  c.computeUnits = std::getenv("CI") ? nn::ComputeUnits::cpuAndNeuralEngine : nn::ComputeUnits::all;
  return c;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        const std::optional<nn::ModelConfiguration>& /*configuration*/) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = std::chrono::steady_clock::now();
  logger().info("Compiling main model...");
  const fs::path compiled = nn::Model::compileModel(mainModelPath);
  nn::ModelConfiguration all;
  all.computeUnits = nn::ComputeUnits::all;
  std::optional<nn::Model> model;
  try {
    model = nn::Model::load(compiled, all);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(compiled.parent_path(), ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(compiled.parent_path(), ignored);  // the session holds the graph now
  logger().info("Loaded main Sortformer model");
  const double elapsed = secondsSince(start);
  logger().info("Models loaded in " + seconds(elapsed));
  return SortformerModels(config, std::move(*model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       nn::ComputeUnits computeUnits,
                                                       const DownloadUtils::Options& options) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = std::chrono::steady_clock::now();
  const fs::path directory = cacheDirectory ? *cacheDirectory : platform::dataHome() / "CorvaneAudio" / "Models";
  const auto bundle = ModelNames::Sortformer::bundle(config);
  if (!bundle) throw SortformerError(SortformerErrc::modelLoadFailed, "Unsupported Sortformer configuration");
  const std::string name(*bundle);
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
  auto models = DownloadUtils::loadModels(Repo::sortformer, {name}, directory, computeUnits, std::nullopt, options);
  auto it = models.find(name);
  if (it == models.end())
    throw SortformerError(SortformerErrc::modelLoadFailed, "Failed to load Sortformer models from HuggingFace");
  const double elapsed = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + seconds(elapsed));
  return SortformerModels(config, it->second, elapsed);
}

SortformerModels::SortformerModels(const SortformerConfig& config, nn::Model main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  constexpr auto f32 = nn::MultiArrayDataType::float32;
  constexpr auto i32 = nn::MultiArrayDataType::int32;
  chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures}, f32);
  chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
  fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, SortformerConfig::preEncoderDims}, f32);
  fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
  spkcacheArray_ =
      memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, SortformerConfig::preEncoderDims}, f32);
  spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(const std::vector<float>& chunk,
                                                                 std::int64_t chunkLength,
                                                                 const std::vector<float>& spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 const std::vector<float>& fifo,
                                                                 std::int64_t fifoLength,
                                                                 const SortformerConfig& /*config*/) const {
  memoryOptimizer_->optimizedCopy(chunk, chunkArray_, 0, true);
  memoryOptimizer_->optimizedCopy(fifo, fifoArray_, 0, true);
  memoryOptimizer_->optimizedCopy(spkcache, spkcacheArray_, 0, true);
  chunkLengthArray_.data<std::int32_t>()[0] = toInt32(chunkLength);
  fifoLengthArray_.data<std::int32_t>()[0] = toInt32(fifoLength);
  spkcacheLengthArray_.data<std::int32_t>()[0] = toInt32(spkcacheLength);

  const nn::DictionaryFeatureProvider input{
      {"chunk", chunkArray_}, {"chunk_lengths", chunkLengthArray_}, {"spkcache", spkcacheArray_},
      {"spkcache_lengths", spkcacheLengthArray_}, {"fifo", fifoArray_}, {"fifo_lengths", fifoLengthArray_}};
  const nn::DictionaryFeatureProvider result = mainModel_.prediction(input);

  const auto preds = output(result, "speaker_preds", nn::MultiArrayDataType::float32);
  const auto lengths = output(result, "chunk_pre_encoder_lengths_out", nn::MultiArrayDataType::int32);
  if (!preds || !lengths || lengths->count() < 1)
    throw SortformerError(SortformerErrc::inferenceFailed, "Missing model outputs");
  auto embeddings = output(result, "chunk_pre_encoder_embs_out", nn::MultiArrayDataType::float32);
  if (!embeddings) embeddings = output(result, "chunk_pre_encoder_embs_out", nn::MultiArrayDataType::float16);
  if (!embeddings) throw SortformerError(SortformerErrc::inferenceFailed, "Missing chunk_pre_encoder_embs_out");

  MainModelOutput out;
  out.predictions = preds->toFloatVector();
  out.chunkEmbeddings = embeddings->toFloatVector();  // widens Float16
  out.chunkLength = static_cast<std::int64_t>(lengths->at(0));
  return out;
}

}  // namespace corvane
