#pragma once
// The "weighted-stats-pooling" adapter: a published speaker-embedding graph that pools over all its
// frames, cut at that pooling (PoolingGraphCut.hpp), with a pooling that weighs each frame in its
// place. Per item: the feature map X (values x frames) from the graph's head; the frame weights
// resampled linearly to X's frames (sample centres aligned, as align_corners=False does); the
// weighted mean and the unbiased weighted standard deviation of every row of X, laid out as the
// graph concatenates its own [mean, std]; then the graph's own tail (its linear layer and whatever
// the export put after it) on those statistics.
//
// Descriptor: two inputs, the weights (named by the option "weights", default "weights"; any
// number of frames) and the features (graphName: the graph's input); one output whose graphName
// is the graph's embedding output.

#include <cstdint>
#include <vector>

namespace platform::nn {

// [mean of each row, std of each row] of `map` (rows x frames, row-major) under `weights`
// (one per frame): mean = sum w x / V1, var = sum w (x - mean)^2 / (V1 - V2 / V1), with V1 the sum
// of the weights and V2 the sum of their squares (a tiny guard keeps both divisions finite).
std::vector<double> weightedStatistics(const float* map, int64_t rows, int64_t frames,
                                       const std::vector<double>& weights);

// `values` resampled to `length` points by linear interpolation between sample centres.
std::vector<double> resampleLinear(const float* values, int64_t count, int64_t length);

}  // namespace platform::nn
