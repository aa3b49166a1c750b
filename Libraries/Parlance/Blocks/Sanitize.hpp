#pragma once
// Weight-map conversions that several architectures' sanitize() steps share. Each takes the map
// by reference and leaves tensors it does not match alone, so a checkpoint already in the
// runtime's layout passes through unchanged.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// A tied checkpoint may still carry the head, quantized or not: drops "<head>.{weight,scales,biases}".
// Every architecture drops its tied head through this, so a quantized one never survives as
// unknown parameters.
void dropTiedHead(WeightMap& weights, const std::string& head = "lm_head");

// Convolution weights stored [C, 1, K] (keys containing `part`, last axis not 1) become the
// runtime's [C, K, 1]. Returns whether any did.
bool transposeConvWeights(WeightMap& weights, std::string_view part = "conv1d.weight");
// Whether some tensor under `part` is stored [C, 1, K].
bool hasRawConvWeights(const WeightMap& weights, std::string_view part = "conv1d.weight");

// Norm weights stored as offsets from 1: adds 1 (in the tensor's dtype) to every one-dimensional
// tensor whose key ends with one of the suffixes.
void shiftNormWeights(WeightMap& weights, const std::vector<std::string>& suffixes);

// Drops the tensors of layers numbered `first` and above, below `end` ("<prefix><n>.<rest>", the
// number a whole component): the extra prediction layers some checkpoints store after the last
// decoder layer.
void dropLayersFrom(WeightMap& weights, int64_t first, const std::string& prefix = "model.layers.", int64_t end = INT64_MAX);

// Block-scaled checkpoints: every "<name>_scale_inv" tensor (e.g. "...weight_scale_inv") multiplies
// the matrix "<name>" [m, n] (8-bit floats are decoded first) by one factor per 128 x 128 block
// (grid [ceil(m / 128), ceil(n / 128)]) and is dropped; one whose matrix is absent is dropped too.
// A matrix that is not two-dimensional, or a grid of another shape, throws
// LLMError(malformedCheckpoint).
void dequantizeBlockScaled(WeightMap& weights);

// Per-expert tensors "<prefix>.experts.<e>.<projection>.<suffix>" for e < numExperts become one
// stacked "<prefix>.<target>.<projection>.<suffix>" [experts, ...] (suffix weight, scales, biases
// or bias). Applies to each projection whose expert 0 is present; a missing expert of a started
// group throws LLMError(incompleteCheckpoint). Returns whether any group was stacked.
bool stackExperts(WeightMap& weights, const std::string& prefix, int64_t numExperts,
                  const std::vector<std::string>& projections, const std::string& target = "switch_mlp");
// The same with renaming: "<prefix>.experts.<e>.<source>.<suffix>" becomes the stacked
// "<prefix>.<target>.<name>.<suffix>" for each (source, name).
using ExpertRenames = std::vector<std::pair<std::string, std::string>>;
bool stackRenamedExperts(WeightMap& weights, const std::string& prefix, int64_t numExperts, const ExpertRenames& projections,
                         const std::string& target = "switch_mlp");

}  // namespace parlance
