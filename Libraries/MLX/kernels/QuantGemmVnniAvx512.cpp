// The AVX-512 VNNI tile of qmm4 (vpdpbusd into 32-bit sums); only called when the processor has
// VNNI (kernels::hasVnni). See QuantGemmAvx512.hpp.

#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "MLX/kernels/QuantGemmAvx512.hpp"

namespace mlx::kernels {

void qmm4TileVnni(const QmmPanel& p, const QmmInput& in, int64_t m0, int rows, int group, float* y, int64_t ldy) {
  qmm4TileAny<true>(p, in, m0, rows, group, y, ldy);
}

}  // namespace mlx::kernels
