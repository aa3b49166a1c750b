#pragma once
// Matrix products with ternary weights packed four to a byte, without unpacking the weights.
//
// packed [P, F] uint8 holds an O x F weight matrix, O = 4 Q with Q = P: bits 2k..2k+1 of byte
// (r, j) are the code c of output row r + k Q at input column j, whose weight is c - 1 (codes 0, 1,
// 2 mean -1, 0, +1; code 3 gives +2). The whole matrix has one scale.
//   out[m, o] = scale * sum_j x[m, j] * (c(o, j) - 1)    (divided by the scale when inverted)
// Accumulation is float32 whatever x's dtype; the output has the scale's dtype. Both O and F must
// be multiples of 4.
//
// One or a few rows (decode): each packed row is read once per call and feeds its four output rows
// with SIMD multiply-adds of x by the widened weights. Many rows
// (prefill): tiles of packed rows are widened to float and multiplied through SGEMM, so no full
// float copy of the matrix exists at any time. Work is spread over the library's thread pool.

#include <cstdint>

#include "MLX/Array.hpp"

namespace mlx::fast {

// x [M, F] (or [..., F]); returns [M, O] (or [..., O]).
Array bitlinearMatmul(const Array& x, const Array& packed, const Array& weightScale, int64_t outFeatures,
                      bool invertWeightScale = false);

}  // namespace mlx::fast
