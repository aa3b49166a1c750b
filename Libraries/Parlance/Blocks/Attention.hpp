#pragma once
// Multi-head attention with grouped key-value heads over the runtime's caches, with the options
// the architectures combine: biases, query/key norms (per head, over the whole projection, or a
// parameter-free RMS division after the rotation), rotary positions over all or part of each head
// (any type initializeRope knows, or a plain rotation with a position scale), a custom scale, one
// fused q|k|v projection, a position-dependent query scale, float32 queries, a sigmoid output
// gate carried in the second half of each query head or projected from the layer's input by a
// "gate_proj" of its own, tanh soft-capped scores, a parameter-free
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
#include <vector>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "ParlanceCommon/RoPE.hpp"

namespace parlance {

struct RopeSpec {
  int dims = 0;  // channels rotated at the front of each head
  float base = 10000.0f;
  bool traditional = false;
  std::optional<RoPEScaling> scaling{};      // "rope_scaling": picks the rotary type through initializeRope
  std::optional<int> maxPositionEmbeddings{};
  float positionScale = 1.0f;                // without `scaling`: positions are multiplied by this
  std::shared_ptr<RotaryEmbedding> layer{};  // when set, this rotary layer as it is (the rest unused)
  bool dynamicNTK = false;             // without `scaling`: DynamicNTKRoPE over maxPositionEmbeddings
  std::string dimsKey = "head_dim";    // the configuration key `dims` comes from, for the refusal below
};

// A rotation no forward pass can compute, refused when the layer is built: the channels turned
// must be an even number from 2 to the head width. Throws ModelConstructionError naming
// `r.dimsKey` ("head_dim 15 cannot be rotated: ...").
void checkRotation(const RopeSpec& r, int64_t headDim);

// Rotation whose base grows once the sequence outgrows the trained positions: for a call covering
// n = offset + T positions with n > maxPositions, base' = base * (s * n / maxPositions - (s - 1))
// ^ (dims / (dims - 2)), s the position scale. Queries and keys of one call share the base; keys
// already cached keep the rotation they were stored with.
class DynamicNTKRoPE final : public RotaryEmbedding {
 public:
  DynamicNTKRoPE(int dims, int64_t maxPositions, bool traditional, float base, float scale)
      : dims(dims), maxPositions(maxPositions), traditional(traditional), originalBase(base), scale(scale) {}
  std::string typeName() const override { return "DynamicNTKRoPE"; }
  float baseFor(int64_t positions) const;
  mlx::Array operator()(const mlx::Array& x, int offset = 0) const override;
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& offset) const override;
  int dims;
  int64_t maxPositions;
  bool traditional;
  float originalBase, scale;
};

// The rotation of the first `dims` channels of each head with one period per channel pair
// (angle = position / period), split-half layout; a negative period turns the other way.
std::shared_ptr<RotaryEmbedding> ropeWithPeriods(int dims, const std::vector<float>& periods);

// The position scale of a "rope_scaling" map read the plain way: 1 / "factor" when its "type" is
// "linear" and it has a "factor", else 1 ("rope_type" is not consulted). Throws RoPEError
// "ropeScaling.factor must be a float" for a linear factor without a float value.
float linearRopeScale(const std::optional<RoPEScaling>& scaling);

// "rope_scaling" with per-frequency factor lists, the long-context rotation of Phi-3 and its kin.
// Every key optional, nothing checked at decode time; the magnitude scales are decoded, not used.
struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor, shortFactor;
  std::optional<float> factor;
  std::optional<std::string> type;
  std::optional<float> longMScale, shortMScale;
  static RopeScalingWithFactorArrays decode(const ConfigReader& reader);
  // The present keys in the order "type", "factor", "long_factor", "short_factor", "long_mscale",
  // "short_mscale".
  Json encode() const;
};

// The rotation such a map asks for over `dims` channels: SuScaledRoPE (from the two context
// lengths and both lists) for type "su" or "longrope" with both lists present, else the plain
// rotation with positions scaled by 1 / factor of a "linear" map. Throws RoPEError when the
// long-context layer cannot take the width or the lists.
RopeSpec factorArraysRope(int dims, float base, bool traditional, const std::optional<RopeScalingWithFactorArrays>& scaling,
                          int64_t maxPositionEmbeddings, int64_t originalMaxPositionEmbeddings);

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
  std::string subNorm = "attn_sub_norm";
  std::string sinks = "sinks";
  std::string gate = "gate_proj";  // the output gate's own projection
};

struct AttentionSpec {
  int64_t hiddenSize = 0;
  int64_t heads = 0, kvHeads = 0, headDim = 0;
  bool qkvBias = false;              // biases on q_proj, k_proj, v_proj (or qkv_proj)
  bool outputBias = false;           // bias on o_proj
  std::optional<float> qkNormEps{};  // query and key norms of kind `qkNorm`
  QKNorm qkNorm = QKNorm::perHead;
  NormKind qkNormKind = NormKind::rms;  // the weighted q/k norms' kind
  bool valueNorm = false;            // values divided by their RMS per head (epsilon qkNormEps)
  std::optional<RopeSpec> rope{};    // none: no positional rotation
  std::optional<float> scale{};      // default headDim^-0.5
  bool outputGate = false;           // q_proj gives [query | gate] per head; out = o_proj(attn * sigmoid(gate))
  bool gateProjection = false;       // the gate from "<names.gate>" [heads * value width, hidden] of the input instead
  bool fusedQKV = false;             // one "qkv_proj" instead of three
  bool groupedQKV = false;           // with fusedQKV: outputs grouped per key-value head, each group
                                     // [its heads / kvHeads query heads, key, value]
  std::optional<QueryPositionScale> queryScale{};
  bool float32Queries = false;       // attend with float32 queries; the output takes the values' dtype
  std::optional<float> subNormEps{};  // an RMS norm [n * d] of the attention output before o_proj
  LinearFactory projection{};        // the projections' kind (Linear when unset)
  std::optional<int64_t> valueHeadDim{};  // value heads of another width than query and key heads
  // A learned sink logit per query head, "<names.sinks>" [heads]: it joins each row's softmax
  // unscaled and without a value. With sinksWhenNonZero, sinks that are all zero mean none.
  bool sinks = false, sinksWhenNonZero = false;
  // Scores capped as cap * tanh(scores / cap) before the mask and the softmax (computed step by
  // step, since the fused attention has no cap; a quantized cache is read dequantized).
  std::optional<float> logitSoftcap{};
  // The layer's cache belongs to an earlier layer, which has already stored this step's keys and
  // values: they are attended over as stored and this layer's own key and value projections are
  // not used. Its queries are rotated from the step's first position. Without a cache (or an
  // empty one) the layer attends over its own keys and values.
  bool sharesKV = false;
  // A caller's array mask with more columns than the step's keys keeps its first key-length columns.
  bool fitMaskToKeys = false;
  AttentionNames names{};
};

class Attention : public TokenMixer {
 public:
  // Throws RoPEError for a rotary type initializeRope does not support, ModelConstructionError
  // for a rotation of a width it cannot turn (checkRotation).
  explicit Attention(const AttentionSpec& spec);
  std::string typeName() const override { return "Attention"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;

  std::shared_ptr<mlx::nn::Linear> qProj, kProj, vProj, oProj;  // qProj is qkv_proj when fused
  std::shared_ptr<mlx::nn::Linear> gateProj;                     // with gateProjection
  std::shared_ptr<Norm> qNorm, kNorm, subNorm;
  std::optional<mlx::Array> sinks;
  std::shared_ptr<RotaryEmbedding> rope;
  AttentionSpec spec;
  float scale;

 private:
  // queries [B, n, L, d] ready to attend; k and v the step's projections [B, L, m * d].
  mlx::Array attendOwn(const mlx::Array& queries, const mlx::Array& k, const mlx::Array& v, const LayerMasks& masks,
                       const std::shared_ptr<KVCache>& cache) const;
  // Attention over keys and values that `cache` (when given) has still to take.
  mlx::Array attendOwnWithMask(const mlx::Array& queries, const mlx::Array& keys, const mlx::Array& values,
                               const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache = nullptr) const;
};

}  // namespace parlance
