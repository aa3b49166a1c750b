#pragma once
// Weight-map conversions that several architectures' sanitize() steps share. Each takes the map
// by reference and leaves tensors it does not match alone, so a checkpoint already in the
// runtime's layout passes through unchanged.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ParlanceCommon/LanguageModel.hpp"

namespace parlance {

bool anyKeyContains(const WeightMap& weights, std::string_view part);
void eraseKeys(WeightMap& weights, const std::function<bool(const std::string&)>& drop);
// Drops every tensor whose key contains `part` (e.g. "self_attn.rotary_emb.inv_freq").
void dropKeysContaining(WeightMap& weights, std::string_view part);

// A vision-language checkpoint: when some key's first component is "language_model", only the
// tensors under it remain, without that component; otherwise the map is left alone.
void keepLanguageModel(WeightMap& weights);

// The float32 values of 8-bit E4M3 floats, which the safetensors reader hands over as their raw
// bytes (uint8); any other array is returned unchanged.
mlx::Array decodeFp8(const mlx::Array& a);

// Each named tensor whose first axis is longer than `rows` is cut to its first `rows` rows (an
// embedding or head exported with a padded vocabulary).
void trimRows(WeightMap& weights, const std::vector<std::string>& keys, int64_t rows);

// A tied checkpoint may still carry the head: drops "<prefix>lm_head.{weight,scales,biases}".
void dropTiedHead(WeightMap& weights, const std::string& prefix = "");

// Convolution weights stored [C, 1, K] (keys containing `part`, last axis not 1) become the
// runtime's [C, K, 1]. Returns whether any did.
bool transposeConvWeights(WeightMap& weights, std::string_view part = "conv1d.weight");
// Whether some tensor under `part` is stored [C, 1, K].
bool hasRawConvWeights(const WeightMap& weights, std::string_view part = "conv1d.weight");

// Norm weights stored as offsets from 1: adds 1 (in the tensor's dtype) to every one-dimensional
// tensor whose key ends with one of the suffixes.
void shiftNormWeights(WeightMap& weights, const std::vector<std::string>& suffixes);

// Per-expert tensors "<prefix>.experts.<e>.<projection>.<suffix>" for e < numExperts become one
// stacked "<prefix>.<target>.<projection>.<suffix>" [experts, ...] (suffix weight, scales or
// biases). Applies to each projection whose expert 0 is present; a missing expert of a started
// group throws LLMError(incompleteCheckpoint). Returns whether any group was stacked.
bool stackExperts(WeightMap& weights, const std::string& prefix, int64_t numExperts,
                  const std::vector<std::string>& projections, const std::string& target = "switch_mlp");

}  // namespace parlance
