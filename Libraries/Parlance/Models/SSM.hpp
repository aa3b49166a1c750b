#pragma once
// The selective state-space (Mamba2) arithmetic shared by the state-space mixers (FalconH1,
// GraniteMoeHybrid, NemotronH): the time-step transform, the one-token step on the array
// library's kernel, and the whole-sequence form in array operations.
//
// Per batch row, head h (group h / (H / G)), head row d and state column s:
//   state[t] = exp(A_h dt[t]) state[t - 1] + dt[t] x[t, d] B[t, s]
//   y[t, d]  = sum_s state[t, d, s] C[t, s] + D_h x[t, d]
// with A_h = -exp(A_log[h]) and dt the transformed time step.
//
// Shapes: x [Bt, L, H, P]; A_log, D, dtBias [H]; B, C [Bt, L, G, N]; dt [Bt, L, H] (raw);
// state [Bt, H, P, N]; mask [Bt, L] (true at real positions). Every function returns (y
// [Bt, L, H, P] in x's dtype, the new state [Bt, H, P, N] in float32: a state kept in a 16-bit
// type would lose the small per-token contributions over a long context).

#include <limits>
#include <optional>
#include <utility>

#include "MLX/Array.hpp"

namespace parlance {

struct TimeStepLimit {
  float min = 0.0f;
  float max = std::numeric_limits<float>::infinity();
};

// clip(softplus(dt + dtBias), min, max), in float32.
mlx::Array computeDt(const mlx::Array& dt, const mlx::Array& dtBias, TimeStepLimit limit);

// One token (L = 1) with a state, on the kernel. Throws mlx::Error for shapes it cannot take.
std::pair<mlx::Array, mlx::Array> ssmUpdateKernel(const mlx::Array& x, const mlx::Array& aLog, const mlx::Array& B,
                                                  const mlx::Array& C, const mlx::Array& D, const mlx::Array& dt,
                                                  const mlx::Array& dtBias, const mlx::Array& state, TimeStepLimit limit);

// x [Bt, H, L] -> [Bt, H, L, L]: entry (i, j) is the sum of x[j + 1 .. i] for j <= i (0 on the
// diagonal) and 0 above it; with a mask [Bt, L], masked positions count as 0 and every pair (i, j)
// touching a masked position is -inf.
mlx::Array segsum(const mlx::Array& x, const std::optional<mlx::Array>& mask = std::nullopt);

// Any L, in array operations over L x L decay matrices per head (memory grows with L^2; prompts
// arrive in chunks). A missing state counts as zero. Masked positions contribute nothing and
// read nothing; the carried state still decays over them.
std::pair<mlx::Array, mlx::Array> ssmAttn(const mlx::Array& x, const mlx::Array& aLog, const mlx::Array& B,
                                          const mlx::Array& C, const mlx::Array& D, const mlx::Array& dt,
                                          const mlx::Array& dtBias, const std::optional<mlx::Array>& state,
                                          TimeStepLimit limit, const std::optional<mlx::Array>& mask = std::nullopt);

// The kernel for one token with a state, the sequence form otherwise.
std::pair<mlx::Array, mlx::Array> ssmUpdate(const mlx::Array& x, const mlx::Array& aLog, const mlx::Array& B,
                                            const mlx::Array& C, const mlx::Array& D, const mlx::Array& dt,
                                            const mlx::Array& dtBias, const std::optional<mlx::Array>& state,
                                            TimeStepLimit limit, const std::optional<mlx::Array>& mask = std::nullopt);

}  // namespace parlance
