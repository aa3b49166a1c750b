#pragma once
// Splitting a speaker-embedding graph at its statistics pooling. The graphs we take pool this way:
// one feature map X whose last axis is time; its mean over that axis and a standard deviation over
// it (a branch that derives from X and takes a square root), each reshaped, concatenated along the
// first axis after the batch as [mean, std]. Whatever the export put after that concatenation (a
// linear layer, a subtracted mean vector, a normalisation) is the graph's own tail.
//
// The cut gives two graphs: the head, which computes X (and the graph's own pooled statistics,
// whose shape tells how the tail expects them), and the tail, which takes the concatenated
// statistics as its only input and gives the embedding. A pooling of our own (one that weighs
// frames) goes between them, and the graph itself computes everything after it.

#include <cstdint>
#include <string>

namespace platform::nn {

struct PoolingGraphCut {
  std::string head;            // serialised ONNX model: the graph's input -> featureMapName, statisticsName
  std::string featureMapName;  // the map the statistics are taken over
  int64_t timeAxis = -1;       // the axis the mean is taken over, as the graph gives it
  std::string statisticsName;  // the concatenation [mean, std]: an output of the head, the tail's input
  int64_t statisticsAxis = 1;  // the concatenation's axis, as the graph gives it (1, or negative)
  std::string tail;            // serialised ONNX model: statisticsName -> outputName
  std::string outputName;      // the embedding
};

// `graphBytes` is a serialised ONNX model and `outputName` its embedding output. Throws
// std::runtime_error saying what is missing when the bytes are not an ONNX model, the output is
// not made from statistics pooled as described above, or what follows the pooling reads anything
// but the pooled statistics and constants.
PoolingGraphCut cutAtPooling(const std::string& graphBytes, const std::string& outputName);

}  // namespace platform::nn
