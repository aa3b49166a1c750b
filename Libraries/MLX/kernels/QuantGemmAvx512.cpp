// The AVX-512 tile of qmm4 without VNNI (vpmaddubsw into 16-bit sums); see QuantGemmAvx512.hpp.

// GCC 12 reports its own AVX-512 intrinsics (the "undefined" register idiom) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "MLX/kernels/QuantGemmAvx512.hpp"

namespace mlx::kernels {

void qmm4TileAvx512(const QmmPanel& p, const QmmInput& in, int64_t m0, int rows, int group, float* y, int64_t ldy) {
  qmm4TileAny<false>(p, in, m0, rows, group, y, ldy);
}

}  // namespace mlx::kernels
