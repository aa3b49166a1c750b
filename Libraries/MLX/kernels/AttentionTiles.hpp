#pragma once
// Internal: the attention tiles of many query rows (Kernels.hpp: scoreColumns, addWeightedRows),
// written once over a vector of L floats and built for AVX2 (AttentionTiles.cpp, L = 8) and
// AVX-512 (AttentionTilesAvx512.cpp, L = 16); the anonymous namespace keeps the builds apart.
//
// Query rows lie in the vector lanes (the queries transposed once per block of rows), so a score
// tile needs no horizontal sum: each key element is broadcast against Rv vectors of rows, and the
// scores come out per key as a row of the block, which the softmax then reads as vectors too.

#include <algorithm>
#include <cstdint>

namespace mlx::kernels {
namespace {

template <int L>
struct Vec {
  typedef float type __attribute__((vector_size(4 * L)));
  // The same vector at any float's address, for unaligned loads and stores. (A memcpy into the
  // vector made GCC go through 16-byte halves on the stack, five times slower on AVX2.)
  typedef float unaligned __attribute__((vector_size(4 * L), aligned(4), may_alias));
};

template <int L>
inline typename Vec<L>::type load(const float* p) {
  return *reinterpret_cast<const typename Vec<L>::unaligned*>(p);
}
template <int L>
inline void store(float* p, typename Vec<L>::type v) {
  *reinterpret_cast<typename Vec<L>::unaligned*>(p) = v;
}

// Keys j0 .. j0 + T - 1 against rows r0 .. r0 + Rv * L - 1.
template <int L, int Rv, int T>
void scoreTile(const float* qT, int64_t rowsPad, int64_t r0, const float* k, int64_t kStride, int64_t j0, int64_t D, float* sT) {
  using V = typename Vec<L>::type;
  V acc[T][Rv];
  for (int t = 0; t < T; ++t)
    for (int v = 0; v < Rv; ++v) acc[t][v] = V{};
  const float* kr = k + j0 * kStride;
  for (int64_t d = 0; d < D; ++d) {
    V q[Rv];
    for (int v = 0; v < Rv; ++v) q[v] = load<L>(qT + d * rowsPad + r0 + v * L);
    for (int t = 0; t < T; ++t) {
      const float e = kr[t * kStride + d];
      for (int v = 0; v < Rv; ++v) acc[t][v] += e * q[v];
    }
  }
  for (int t = 0; t < T; ++t)
    for (int v = 0; v < Rv; ++v) store<L>(sT + (j0 + t) * rowsPad + r0 + v * L, acc[t][v]);
}

template <int L, int Rv, int T>
void scoreColumnsT(const float* qT, int64_t rowsPad, const float* k, int64_t kStride, int64_t n, int64_t D, float* sT) {
  for (int64_t r0 = 0; r0 < rowsPad; r0 += Rv * L) {
    int64_t j = 0;
    for (; j + T <= n; j += T) scoreTile<L, Rv, T>(qT, rowsPad, r0, k, kStride, j, D, sT);
    for (; j < n; ++j) scoreTile<L, Rv, 1>(qT, rowsPad, r0, k, kStride, j, D, sT);
  }
}

// acc rows i0 .. i0 + R - 1, columns c0 .. c0 + C * L - 1, += sum over j of pT[j][i] * v[j].
template <int L, int R, int C>
void valueTile(const float* pT, int64_t rowsPad, int64_t i0, const float* v, int64_t vStride, int64_t n, int64_t c0,
               float* acc, int64_t accStride) {
  using V = typename Vec<L>::type;
  V a[R][C];
  for (int i = 0; i < R; ++i)
    for (int c = 0; c < C; ++c) a[i][c] = load<L>(acc + (i0 + i) * accStride + c0 + c * L);
  for (int64_t j = 0; j < n; ++j) {
    V x[C];
    for (int c = 0; c < C; ++c) x[c] = load<L>(v + j * vStride + c0 + c * L);
    const float* p = pT + j * rowsPad + i0;
    for (int i = 0; i < R; ++i) {
      const float w = p[i];
      for (int c = 0; c < C; ++c) a[i][c] += w * x[c];
    }
  }
  for (int i = 0; i < R; ++i)
    for (int c = 0; c < C; ++c) store<L>(acc + (i0 + i) * accStride + c0 + c * L, a[i][c]);
}

template <int L, int R>
void valueRows(const float* pT, int64_t rowsPad, int64_t i0, const float* v, int64_t vStride, int64_t n, int64_t Dv, float* acc,
               int64_t accStride) {
  constexpr int C = L == 16 ? 4 : 2;
  int64_t c0 = 0;
  for (; c0 + C * L <= Dv; c0 += C * L) valueTile<L, R, C>(pT, rowsPad, i0, v, vStride, n, c0, acc, accStride);
  for (; c0 + L <= Dv; c0 += L) valueTile<L, R, 1>(pT, rowsPad, i0, v, vStride, n, c0, acc, accStride);
  for (; c0 < Dv; ++c0)
    for (int i = 0; i < R; ++i) {
      float s = 0.0f;
      for (int64_t j = 0; j < n; ++j) s += pT[j * rowsPad + i0 + i] * v[j * vStride + c0];
      acc[(i0 + i) * accStride + c0] += s;
    }
}

template <int L>
void addWeightedRowsT(const float* pT, int64_t rowsPad, int64_t rows, const float* v, int64_t vStride, int64_t n, int64_t Dv,
                      float* acc, int64_t accStride) {
  int64_t i = 0;
  for (; i + 4 <= rows; i += 4) valueRows<L, 4>(pT, rowsPad, i, v, vStride, n, Dv, acc, accStride);
  for (; i < rows; ++i) valueRows<L, 1>(pT, rowsPad, i, v, vStride, n, Dv, acc, accStride);
}

}  // namespace
}  // namespace mlx::kernels
