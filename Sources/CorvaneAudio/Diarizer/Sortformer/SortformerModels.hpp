#pragma once
// The streaming Sortformer model and its six reusable input arrays.
//
// Inputs: "chunk" Float32 [1, W, melFeatures] (W = config.chunkMelFrames()), "chunk_lengths",
// "spkcache" Float32 [1, spkcacheLen, preEncoderDims], "spkcache_lengths", "fifo" Float32
// [1, fifoLen, preEncoderDims] and "fifo_lengths" (Int32 [1] each), zero-padded after the valid
// frames. Outputs, each read as all its values in order: "speaker_preds" (numSpeakers values a
// frame: the cache frames, the FIFO frames, then the window's), "chunk_pre_encoder_embs_out"
// (Float32, or Float16 widened; the window's frame embeddings first) and
// "chunk_pre_encoder_lengths_out" (Int32; its first value is the window's valid encoder frames).
//
// Copies share the model and the input arrays: runMainModel must never overlap on one record or
// its copies (the diarizer calls it under its lock). Loading logs to category "SortformerModels".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerTypes.hpp"
#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class ANEMemoryOptimizer;

class SortformerModels {
 public:
  struct MainModelOutput {
    std::vector<float> predictions;
    std::vector<float> chunkEmbeddings;
    std::int64_t chunkLength = 0;
  };

  // Low-precision accumulation allowed; CPU and neural engine when CI is set (even empty), else all units.
  static platform::nn::ModelConfiguration defaultConfiguration();

  // Checks and loads a model package from disk; always with all compute units (`configuration`
  // is accepted and changes nothing). Load errors pass unchanged.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt);
  // The bundle that fits `config` (SortformerV2, SortformerNvidiaLowV2 or SortformerNvidiaHighV2)
  // from the hub's repository, cached in <cacheDirectory>/sortformer (default: <data home>/
  // CorvaneAudio/Models). SortformerError(modelLoadFailed) when no bundle fits, before any
  // download; download and load errors pass unchanged.
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory,
                                              platform::nn::ComputeUnits computeUnits,
                                              const DownloadUtils::Options& options = {});

  // Allocates the six input arrays for `config`'s shapes (DiarizerError memoryAllocationFailed).
  SortformerModels(const SortformerConfig& config, platform::nn::Model main, double compilationDuration);

  const platform::nn::Model& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }

  // One window. Arrays longer than an input are cut; `config` is not read (shapes were fixed at
  // construction). SortformerError(inferenceFailed) for missing or mistyped outputs; runtime
  // errors pass unchanged.
  MainModelOutput runMainModel(const std::vector<float>& chunk, std::int64_t chunkLength,
                               const std::vector<float>& spkcache, std::int64_t spkcacheLength,
                               const std::vector<float>& fifo, std::int64_t fifoLength,
                               const SortformerConfig& config) const;

 private:
  platform::nn::Model mainModel_;
  double compilationDuration_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::nn::MultiArray chunkArray_;
  platform::nn::MultiArray chunkLengthArray_;
  platform::nn::MultiArray fifoArray_;
  platform::nn::MultiArray fifoLengthArray_;
  platform::nn::MultiArray spkcacheArray_;
  platform::nn::MultiArray spkcacheLengthArray_;
};

}  // namespace corvane
