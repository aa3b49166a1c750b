#pragma once
// Multi-head attention with grouped key-value heads over the runtime's caches, with the options
// the architectures combine: biases, per-head query/key RMS norms, rotary positions over all or
// part of each head (any type initializeRope knows), a custom scale, and a sigmoid output gate
// carried in the second half of each query head.
//
// Parameters: "q_proj", "k_proj", "v_proj", "o_proj" (Linear, weight [out, in]) and, with the
// norms, "q_norm", "k_norm" (weight [headDim]). Keys and values reach the cache through
// attentionWithCacheUpdate, so a cache the generation loop quantized takes the quantized path.

#include <cstdint>
#include <memory>
#include <optional>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "ParlanceCommon/RoPE.hpp"

namespace parlance {

struct RopeSpec {
  int dims = 0;  // channels rotated at the front of each head
  float base = 10000.0f;
  bool traditional = false;
  std::optional<RoPEScaling> scaling;  // "rope_scaling": picks the rotary type
  std::optional<int> maxPositionEmbeddings;
};

struct AttentionSpec {
  int64_t hiddenSize = 0;
  int64_t heads = 0, kvHeads = 0, headDim = 0;
  bool qkvBias = false;              // biases on q_proj, k_proj, v_proj
  bool outputBias = false;           // bias on o_proj
  std::optional<float> qkNormEps;    // per-head RMS norm of queries and keys, before the rotation
  std::optional<RopeSpec> rope;      // none: no positional rotation
  std::optional<float> scale;        // default headDim^-0.5
  bool outputGate = false;           // q_proj gives [query | gate] per head; out = o_proj(attn * sigmoid(gate))
};

class Attention : public TokenMixer {
 public:
  // Throws RoPEError for a rotary type initializeRope does not support.
  explicit Attention(const AttentionSpec& spec);
  std::string typeName() const override { return "Attention"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;

  std::shared_ptr<mlx::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<Norm> qNorm, kNorm;
  std::shared_ptr<RotaryEmbedding> rope;
  AttentionSpec spec;
  float scale;
};

}  // namespace parlance
