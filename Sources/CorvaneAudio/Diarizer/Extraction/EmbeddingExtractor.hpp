#pragma once
// Turns one chunk of audio and one frame mask per local speaker into one 256-value speaker
// embedding per speaker (not normalised here).
//
// Model: "waveform" Float32 [3, 160000] (row 0: the chunk, repeated to fill when shorter) and
// "mask" Float32 [3, frames] (row 0: one speaker's frame weights) -> "embedding", of which the
// first 256 values are row 0's embedding. Chunks longer than 160000 samples are cut there.
// Logs to category "EmbeddingExtractor".

#include <memory>
#include <span>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class ANEMemoryOptimizer;

class EmbeddingExtractor {
 public:
  static constexpr std::int64_t windowSamples = 160000;
  static constexpr std::size_t embeddingSize = 256;

  explicit EmbeddingExtractor(platform::nn::Model embeddingModel);

  // One embedding per mask, in order. A mask whose values sum below `minActivityThreshold` gets
  // 256 zeros without a model run, as does a run without an "embedding" output. Throws
  // DiarizerError(memoryAllocationFailed) or the runtime's error.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold) const;

 private:
  platform::nn::Model wespeakerModel_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace corvane
