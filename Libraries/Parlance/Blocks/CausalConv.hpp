#pragma once
// The causal depthwise convolution of the recurrent and short-convolution layers, over a rolling
// state kept in one slot of the layer's ArraysCache (a MambaCache keeps it in slot 0).
//
// x [B, S, C] is appended to the last K - 1 inputs seen (zeros at the start), the last K - 1 rows
// of that are stored back into the slot before the convolution, and the convolution without
// padding gives exactly S output rows, row t seeing inputs t - K + 1 .. t. Masked positions
// (mask false) enter the convolution as zeros. Prompt chunks of any length and single tokens
// give the same outputs as one call over the whole sequence.

#include <cstddef>
#include <optional>

#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {

// conv(state ++ x) [B, S, C], no activation. `cache` may be null (a call without caches).
mlx::Array causalConv1d(const mlx::nn::Conv1d& conv, const mlx::Array& x, const std::optional<mlx::Array>& mask,
                        ArraysCache* cache, size_t slot = 0);

}  // namespace parlance
