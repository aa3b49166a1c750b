#pragma once
// Multi-head attention with grouped key-value heads over the runtime's caches, with the options
// the architectures combine: biases, query/key norms (per head, over the whole projection, or a
// parameter-free RMS division after the rotation), rotary positions over all or part of each head
// (any type initializeRope knows, or a plain rotation with a position scale), a custom scale, one
// fused q|k|v projection, a position-dependent query scale, float32 queries, a sigmoid output
// gate carried in the second half of each query head, tanh soft-capped scores, a parameter-free
// RMS division of the values, and reading the keys and values another layer stored this step.
//
// Parameters: "q_proj", "k_proj", "v_proj" or one fused "qkv_proj" [(n + 2m) * d, hidden] whose
// outputs are all query heads, then the key heads, then the value heads; "o_proj" (names
// settable); with the norms "q_norm", "k_norm" ([headDim], or [n * d] and [m * d] over the whole
// projection). Keys and values reach the cache through attentionWithCacheUpdate, so a cache the
// generation loop quantized takes the quantized path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "ParlanceCommon/RoPE.hpp"

namespace parlance {

struct RopeSpec {
  int dims = 0;  // channels rotated at the front of each head
  float base = 10000.0f;
  bool traditional = false;
  std::optional<RoPEScaling> scaling;  // "rope_scaling": picks the rotary type through initializeRope
  std::optional<int> maxPositionEmbeddings;
  float positionScale = 1.0f;          // without `scaling`: positions are multiplied by this
};

// The position scale of a "rope_scaling" map read the plain way: 1 / "factor" when its "type" is
// "linear" and it has a "factor", else 1 ("rope_type" is not consulted). Throws RoPEError
// "ropeScaling.factor must be a float" for a linear factor without a float value.
float linearRopeScale(const std::optional<RoPEScaling>& scaling);

enum class QKNorm {
  perHead,        // RMS norms "q_norm", "k_norm" over each head [headDim], before the rotation
  wholeWidth,     // RMS norms over the whole projections [n * d] and [m * d], before the split
  plainAfterRope  // the parameter-free RMS division over each head, after the rotation
};

// Queries of position p multiplied by 1 + beta * ln(1 + floor(p / maxPositions)).
struct QueryPositionScale {
  float beta = 0;
  int64_t maxPositions = 1;
};

struct AttentionNames {
  std::string q = "q_proj", k = "k_proj", v = "v_proj", o = "o_proj";
  std::string qkv = "qkv_proj";  // the fused projection
  std::string qNorm = "q_norm", kNorm = "k_norm";
};

struct AttentionSpec {
  int64_t hiddenSize = 0;
  int64_t heads = 0, kvHeads = 0, headDim = 0;
  bool qkvBias = false;              // biases on q_proj, k_proj, v_proj (or qkv_proj)
  bool outputBias = false;           // bias on o_proj
  std::optional<float> qkNormEps;    // query and key norms of kind `qkNorm`
  QKNorm qkNorm = QKNorm::perHead;
  NormKind qkNormKind = NormKind::rms;  // the weighted q/k norms' kind
  bool valueNorm = false;            // values divided by their RMS per head (epsilon qkNormEps)
  std::optional<RopeSpec> rope;      // none: no positional rotation
  std::optional<float> scale;        // default headDim^-0.5
  bool outputGate = false;           // q_proj gives [query | gate] per head; out = o_proj(attn * sigmoid(gate))
  bool fusedQKV = false;             // one "qkv_proj" instead of three
  std::optional<QueryPositionScale> queryScale;
  bool float32Queries = false;       // attend with float32 queries; the output takes the values' dtype
  // Scores capped as cap * tanh(scores / cap) before the mask and the softmax (computed step by
  // step, since the fused attention has no cap; a quantized cache is read dequantized).
  std::optional<float> logitSoftcap;
  // The layer's cache belongs to an earlier layer, which has already stored this step's keys and
  // values: they are attended over as stored and this layer's own key and value projections are
  // not used. Its queries are rotated from the step's first position. Without a cache (or an
  // empty one) the layer attends over its own keys and values.
  bool sharesKV = false;
  AttentionNames names;
};

class Attention : public TokenMixer {
 public:
  // Throws RoPEError for a rotary type initializeRope does not support.
  explicit Attention(const AttentionSpec& spec);
  std::string typeName() const override { return "Attention"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;

  std::shared_ptr<mlx::nn::Linear> qProj, kProj, vProj, oProj;  // qProj is qkv_proj when fused
  std::shared_ptr<Norm> qNorm, kNorm;
  std::shared_ptr<RotaryEmbedding> rope;
  AttentionSpec spec;
  float scale;

 private:
  // queries [B, n, L, d] ready to attend; k and v the step's projections [B, L, m * d].
  mlx::Array attendOwn(const mlx::Array& queries, const mlx::Array& k, const mlx::Array& v, const LayerMasks& masks,
                       const std::shared_ptr<KVCache>& cache) const;
};

}  // namespace parlance
