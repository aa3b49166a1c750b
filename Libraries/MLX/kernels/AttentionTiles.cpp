// The AVX2 build of the attention tiles (AttentionTiles.hpp).

#include "MLX/kernels/AttentionTiles.hpp"

#include "MLX/kernels/Kernels.hpp"

namespace mlx::kernels {

void scoreColumns(const float* qT, int64_t rowsPad, const float* k, int64_t kStride, int64_t n, int64_t D, float* sT) {
  if (hasAvx512()) return avx512::scoreColumns(qT, rowsPad, k, kStride, n, D, sT);
  // Sixteen registers: two vectors of rows against five keys.
  scoreColumnsT<8, 2, 5>(qT, rowsPad, k, kStride, n, D, sT);
}

void addWeightedRows(const float* pT, int64_t rowsPad, int64_t rows, const float* v, int64_t vStride, int64_t n, int64_t Dv,
                     float* acc, int64_t accStride) {
  if (hasAvx512()) return avx512::addWeightedRows(pT, rowsPad, rows, v, vStride, n, Dv, acc, accStride);
  addWeightedRowsT<8>(pT, rowsPad, rows, v, vStride, n, Dv, acc, accStride);
}

}  // namespace mlx::kernels
