// The AVX-512 build of the attention tiles (AttentionTiles.hpp).

#include "MLX/kernels/AttentionTiles.hpp"

#include "MLX/kernels/Kernels.hpp"

namespace mlx::kernels::avx512 {

void scoreColumns(const float* qT, int64_t rowsPad, const float* k, int64_t kStride, int64_t n, int64_t D, float* sT) {
  // Thirty-two registers: four vectors of rows against six keys.
  scoreColumnsT<16, 4, 6>(qT, rowsPad, k, kStride, n, D, sT);
}

void addWeightedRows(const float* pT, int64_t rowsPad, int64_t rows, const float* v, int64_t vStride, int64_t n, int64_t Dv,
                     float* acc, int64_t accStride) {
  addWeightedRowsT<16>(pT, rowsPad, rows, v, vStride, n, Dv, acc, accStride);
}

}  // namespace mlx::kernels::avx512
