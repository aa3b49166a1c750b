#pragma once
// Splitting a speaker-embedding graph that ends in statistics pooling where that pooling begins.
// The graphs we take end this way: one feature map X whose last axis is time; its mean over that
// axis and a standard deviation over it (a branch that derives from X and takes a square root),
// each flattened, concatenated [mean, std], then one linear layer (Gemm, or MatMul then Add) that
// gives the graph's embedding output. The cut keeps what computes X and makes X the only output;
// the linear layer comes out as numbers, so that a pooling of our own (one that weighs frames)
// can take its place.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::nn {

struct PoolingGraphCut {
  std::string graph;           // serialised ONNX model whose only output is the feature map
  std::string featureMapName;  // that output
  int64_t timeAxis = -1;       // the axis the mean is taken over, as the graph gives it
  int64_t embeddingSize = 0;   // rows of the linear layer
  int64_t statisticsSize = 0;  // its columns: 2 x the feature map's values per frame
  std::vector<float> weight;   // embeddingSize x statisticsSize, row-major: y = weight . stats + bias
  std::vector<float> bias;     // embeddingSize
};

// `graphBytes` is a serialised ONNX model and `outputName` its embedding output. Throws
// std::runtime_error saying what is missing when the bytes are not an ONNX model or the output is
// not made as described above.
PoolingGraphCut cutBeforePooling(const std::string& graphBytes, const std::string& outputName);

}  // namespace platform::nn
