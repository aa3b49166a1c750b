#pragma once
// Speaker embeddings for every active local speaker of every segmentation window: the window's
// audio through the FBank model (batched), a per-speaker frame mask (overlap-free when enough
// frames remain), resampled to the embedding model's frame count, then the embedding model and
// the PLDA projection (batched).

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/SegmentationChunkStream.hpp"
#include "CorvaneAudio/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"
#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

struct OfflineEmbeddingExtractor {
  platform::nn::Model fbankModel;
  platform::nn::Model embeddingModel;
  PLDATransform pldaTransform;
  OfflineDiarizerConfig config;
  DiarizerLog logger{"OfflineEmbedding"};
  std::string fbankInputName = "audio";
  std::string fbankOutputName = "fbank_features";
  std::string fbankFeatureName = "fbank_features";
  std::string weightInputName = "weights";
  std::vector<int64_t> fbankInputShape;
  std::vector<int64_t> weightInputShape;
  int64_t audioSampleCount = 0;
  int64_t weightFrameCount = 0;
  int64_t modelBatchLimit = 1;
  std::string embeddingOutputName = "embedding";

  // Throws OfflineDiarizationError(modelNotLoaded) naming the missing feature.
  OfflineEmbeddingExtractor(platform::nn::Model fbankModel, platform::nn::Model embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  // Reads chunks until the stream ends; the stream's error ends the run with that error.
  std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                SegmentationChunkStream& segmentationStream,
                                                std::stop_token stop = {}) const;
  // The same over samples in memory and a complete segmentation.
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                const SegmentationOutput& segmentation) const;

  // Shape helpers over a model input's constraint.
  static int64_t resolveElementCount(const platform::nn::MultiArrayConstraint* constraint, int64_t fallback);
  static int64_t dimensionHint(const platform::nn::MultiArrayConstraint& constraint);
  static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& values,
                                             const std::vector<int64_t>& fallback);
  static std::vector<int64_t> sanitizedShape(const platform::nn::MultiArrayConstraint& constraint,
                                             const std::vector<int64_t>& fallback);
  // Frames a clean mask must reach: max(1, ceil(minSegmentDuration / frameDuration)).
  int64_t requiredMinFrames(double frameDuration) const;

  static void emitProfileLog(const std::string& message);

 private:
  std::vector<platform::nn::MultiArray> runFbankBatch(const std::vector<platform::nn::MultiArray>& audioArrays) const;
  platform::nn::MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<float> runEmbeddingModel(const platform::nn::MultiArray& fbankFeatures,
                                       const platform::nn::MultiArray& weights) const;
};

}  // namespace corvane
