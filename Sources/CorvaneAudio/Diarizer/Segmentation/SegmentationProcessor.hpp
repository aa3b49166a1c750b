#pragma once
// Runs the online diarizer's segmentation model on one chunk of 16 kHz audio and turns its
// powerset scores (nobody, one of three local speakers, or one of the three pairs) into per-frame
// activity of the three local speakers. Frames are 0.016875 s apart; the caller places them.
//
// Model: "audio" Float32 [1, 1, chunkSize] -> "segments" Float32 [batch, frames, classes]; only
// batch element 0 is read, densely in row order. Logs to category "Segmentation".

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/FeatureProvider.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class ANEMemoryOptimizer;

// [batch][frame][speaker], three 0/1 values per frame.
using SegmentationFrames = std::vector<std::vector<std::vector<float>>>;

class SegmentationProcessor {
 public:
  static constexpr int localSpeakers = 3;

  SegmentationProcessor();

  // The first min(count, chunkSize) samples, zero-padded to chunkSize. Throws DiarizerError
  // (memoryAllocationFailed; processingFailed "Missing segments output from segmentation model")
  // or the runtime's error.
  std::pair<SegmentationFrames, platform::nn::DictionaryFeatureProvider> getSegments(
      std::span<const float> audioChunk, const platform::nn::Model& segmentationModel, std::int64_t chunkSize) const;

  // The best class of each frame (ties to the lowest index) as speaker flags. A winning class
  // outside the seven of the table marks nobody.
  static std::vector<std::vector<float>> powersetToSpeakers(std::span<const float> scores, std::int64_t frames,
                                                            std::int64_t classes);

 private:
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace corvane
