#pragma once
// The gated delta rule of the Qwen3Next-family linear-attention layers: the decay gate, the
// entry point the layers call, the CPU kernel (MLX/GatedDelta.hpp) and the plain-operations
// form it is checked against.
//
// Shapes (B batch, T tokens, Hk key heads, Hv value heads, Dk key width, Dv value width):
// q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; a, b, g, beta [B, T, Hv]; aLog, dtBias [Hv];
// state [B, Hv, Dv, Dk]; mask [B, T] (true where the token takes part); y [B, T, Hv, Dv].
// Value head hv reads key head hv / (Hv / Hk).
//
// The kernel keeps the recurrent state in float32 between calls (the layers store what it
// returns), whatever the model's dtype; y comes back in q's dtype. At a masked token the state is
// unchanged and the kernel writes y = 0 (the plain form writes its readout; callers read neither).

#include <optional>
#include <utility>

#include "MLX/Array.hpp"

namespace parlance {

// g = exp(-exp(float32(aLog)) * softplus(a + dtBias)), in a's dtype.
mlx::Array computeGatedDeltaG(const mlx::Array& aLog, const mlx::Array& a, const mlx::Array& dtBias);

// The CPU kernel over the whole sequence; g must be [B, T, Hv]. Returns (y, float32 state).
std::pair<mlx::Array, mlx::Array> gatedDeltaKernel(const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                                   const mlx::Array& g, const mlx::Array& beta, const mlx::Array& state,
                                                   const std::optional<mlx::Array>& mask = std::nullopt);

// One token in array operations: q, k [B, H, Dk] (already one per value head), v [B, H, Dv],
// g [B, H] or [B, H, Dk] (one factor per key column), beta [B, H], state [B, H, Dv, Dk], mask of
// 1 to 3 axes broadcast over the state. Other gate or mask ranks throw LLMError. Computes in the
// inputs' dtypes.
std::pair<mlx::Array, mlx::Array> gatedDeltaStepOps(const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                                    const mlx::Array& g, const mlx::Array& beta, const mlx::Array& state,
                                                    const std::optional<mlx::Array>& mask = std::nullopt);

// The sequence one token at a time with gatedDeltaStepOps; g [B, T, Hv] or [B, T, Hv, Dk]; a
// missing state starts as zeros in q's dtype.
std::pair<mlx::Array, mlx::Array> gatedDeltaOps(const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                                const mlx::Array& g, const mlx::Array& beta,
                                                const std::optional<mlx::Array>& state = std::nullopt,
                                                const std::optional<mlx::Array>& mask = std::nullopt);

// What the layers call: beta = sigmoid(b), g from the decay gate, a missing state as float32
// zeros, then the kernel.
std::pair<mlx::Array, mlx::Array> gatedDeltaUpdate(const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                                   const mlx::Array& a, const mlx::Array& b, const mlx::Array& aLog,
                                                   const mlx::Array& dtBias, const std::optional<mlx::Array>& state = std::nullopt,
                                                   const std::optional<mlx::Array>& mask = std::nullopt);

}  // namespace parlance
