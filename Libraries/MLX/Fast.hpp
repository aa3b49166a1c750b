#pragma once
// Fused operations with MLX's semantics, computed in float32 whatever the input dtype.
//
// rmsNorm(x, w, eps):       y = x * rsqrt(mean(x^2, -1) + eps), cast to the output dtype, then * w.
// layerNorm(x, w, b, eps):  (x - mean) * rsqrt(biased var + eps), cast, then * w, + b.
// rope(x, dims, traditional, base, scale, offset, freqs): x is [B, *, T, D] with positions along
//   axis -2. Position p = (t + offset) * scale; angle_i = p * base^(-2i/dims), or p / freqs[i]
//   when periods are given (exactly one of base and freqs). Traditional rotates pairs (2i, 2i+1),
//   otherwise (i, i + dims/2). Channels from `dims` on pass through. offset: an int, or an int
//   array of shape [] or [B] (one offset per batch row).
// scaledDotProductAttention(q [B, Nq, Lq, D], k [B, Nkv, Lk, D], v [B, Nkv, Lk, Dv], scale,
//   maskMode "" or "causal", maskArray, sinks): grouped-query attention (query head h reads kv
//   head h / (Nq / Nkv)); a bool mask means true = may attend, other masks are added to the
//   scores; causal alignment is lower-right (query i sees keys j <= i + Lk - Lq).
// temperedExp(x, w, n, anchor, t): a sampler's weights w[i] = exp((x[i] - anchor) / t) over n
//   floats, returning their sum in double; a quotient at most -87 (a masked -inf among them)
//   gives exactly 0. atLeast(w, n, keep, ids): the offsets of the entries at least keep, in
//   order, into ids (room for n); returns their number. Both on the calling thread: a long row
//   is split by the caller (parallelFor).

#include <cstdint>
#include <optional>
#include <string_view>

#include "MLX/Array.hpp"

namespace mlx::fast {

Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps);
Array layerNorm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps);
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs = std::nullopt);
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs = std::nullopt);
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                std::string_view maskMode = "", const std::optional<Array>& maskArray = std::nullopt,
                                const std::optional<Array>& sinks = std::nullopt);
double temperedExp(const float* x, float* w, int64_t n, float anchor, float temperature);
int64_t atLeast(const float* w, int64_t n, float keep, uint32_t* ids);

}  // namespace mlx::fast
