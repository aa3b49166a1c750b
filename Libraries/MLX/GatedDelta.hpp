#pragma once
// The gated delta rule: the recurrence of the linear-attention layers of hybrid language models,
// run over a whole sequence in one call.
//
// Each value head hv keeps a state S of Dv rows by Dk columns. For every token t whose mask is
// set (all tokens without a mask):
//   S <- S * g[t, hv]                        decay
//   kv = S k_t                               (Dv values)
//   S <- S + ((v_t - kv) * beta[t, hv]) k_t^T  delta-rule correction
//   y_t = S q_t
// A masked token leaves S exactly as it was (no decay either) and gets y = 0. Value head hv reads
// key and query head hv / (Hv / Hk).
//
// Shapes: q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; g, beta [B, T, Hv]; state [B, Hv, Dv, Dk];
// mask [B, T] (nonzero = token takes part). Returns (y [B, T, Hv, Dv] in q's dtype, the new state
// [B, Hv, Dv, Dk] in float32). All arithmetic is float32; the state is read once and written once
// per call whatever T is, each state row staying in L1 while the tokens stream past it. Jobs are
// blocks of state rows of one head, spread over the library's thread pool.

#include <optional>
#include <utility>

#include "MLX/Array.hpp"

namespace mlx::fast {

std::pair<Array, Array> gatedDelta(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                   const Array& state, const std::optional<Array>& mask = std::nullopt);

}  // namespace mlx::fast
