#pragma once
// One decoding step of the selective state-space (Mamba2) recurrence.
//
// Each head h keeps a state of P rows by N columns. For the one token of the call, with
// dA = exp(-exp(A_log[h]) * dt[h]) and the head's group g = h / (H / G):
//   S[d, :] <- dA * S[d, :] + (x[d] * dt[h]) * B[g, :]
//   y[d]     = S[d, :] . C[g, :] + D[h] * x[d]
// dt is the time step after the caller's transform (softplus and clipping).
//
// Shapes: x [Bt, 1, H, P]; A_log, D [H]; B, C [Bt, 1, G, N]; dt [Bt, 1, H]; state [Bt, H, P, N]
// with H a multiple of G. Returns (y [Bt, 1, H, P] in x's dtype, the new state [Bt, H, P, N] in
// float32); any N, no multiple of the vector width needed. All arithmetic is float32; the state
// is read once and written once, in blocks of rows of one head spread over the library's thread
// pool. The caller's state is never written.

#include <utility>

#include "MLX/Array.hpp"

namespace mlx::fast {

std::pair<Array, Array> ssmStep(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                const Array& dt, const Array& state);

}  // namespace mlx::fast
