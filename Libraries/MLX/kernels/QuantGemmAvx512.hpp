#pragma once
// Internal: the AVX-512 tile of qmm4 (QuantKernels.hpp), included by QuantGemmAvx512.cpp (integer
// products through vpmaddubsw) and QuantGemmVnniAvx512.cpp (vpdpbusd); the anonymous namespace
// keeps the two builds apart.
//
// A tile is 16 weight rows (one vector lane each) against up to 4 rows of x, each row's two or
// three byte levels summed apart and joined per block of 32. Each 64-byte vector
// of the panel holds one 32-bit word of codes per weight row: its low nibbles are codes 0, 2, 4, 6
// of those 8 columns and its high nibbles codes 1, 3, 5, 7, which is the order of x's bytes, so
// the two halves meet x's two 4-byte broadcasts without any shuffle.

#include <immintrin.h>

#include <cstring>

#include "MLX/kernels/QuantKernels.hpp"

namespace mlx::kernels {
namespace {

inline __m512i broadcast4(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

template <int R, bool Vnni, int L>
void qmm4Tile(const QmmPanel& p, const QmmInput& in, int64_t m0, int group, float* y, int64_t ldy) {
  const __m512i low = _mm512_set1_epi8(0x0F);
  const int64_t perGroup = group / 32, rowBytes = in.K * L;
  const int8_t* x = in.xq.data() + m0 * rowBytes;
  const float* xd = in.xd.data() + m0 * in.groups;
  const float* gsum = in.gsum.data() + m0 * in.groups;
  // The levels weigh 2^14, 2^7 and 1, or 2^7 and 1 (QmmInput). Two levels stay integers for the
  // whole group (below 2^25 for groups of 128), so their float work is once per group; three
  // would pass 2^31 and go to floats per block of 32.
  auto join = [&](const __m512i* sum) {
    if constexpr (Vnni && L == 3) {
      return _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(sum[0], 14), _mm512_slli_epi32(sum[1], 7)), sum[L - 1]);
    } else if constexpr (Vnni) {
      return _mm512_add_epi32(_mm512_slli_epi32(sum[0], 7), sum[1]);
    } else if constexpr (L == 3) {
      return _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(sum[0], _mm512_set1_epi16(16384)),
                                               _mm512_madd_epi16(sum[1], _mm512_set1_epi16(128))),
                              _mm512_madd_epi16(sum[L - 1], _mm512_set1_epi16(1)));
    } else {
      return _mm512_add_epi32(_mm512_madd_epi16(sum[0], _mm512_set1_epi16(128)), _mm512_madd_epi16(sum[1], _mm512_set1_epi16(1)));
    }
  };
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  const __m512i* w = reinterpret_cast<const __m512i*>(p.w);
  for (int64_t g = 0, b = 0; g < in.groups; ++g) {
    const __m512 scale = _mm512_load_ps(p.s + g * 16);
    __m512i sum[R][L], groupSum[R];
    for (int r = 0; r < R; ++r) {
      groupSum[r] = _mm512_setzero_si512();
      for (int l = 0; l < L; ++l) sum[r][l] = _mm512_setzero_si512();
    }
    for (int64_t end = b + perGroup; b < end; ++b, w += 4) {
      // Per 16-bit lane a step adds four products of at most 15 * 127: four steps stay below 2^15.
      if constexpr (!Vnni || L == 3)
        for (int r = 0; r < R; ++r)
          for (int l = 0; l < L; ++l) sum[r][l] = _mm512_setzero_si512();
#pragma GCC unroll 4
      for (int s = 0; s < 4; ++s) {
        const __m512i v = _mm512_load_si512(w + s);
        const __m512i lo = _mm512_and_si512(v, low), hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
        for (int r = 0; r < R; ++r)
          for (int l = 0; l < L; ++l) {
            const int8_t* xr = x + r * rowBytes + b * 32 * L + l * 32 + s * 8;
            if constexpr (Vnni) {
              sum[r][l] = _mm512_dpbusd_epi32(sum[r][l], lo, broadcast4(xr));
              sum[r][l] = _mm512_dpbusd_epi32(sum[r][l], hi, broadcast4(xr + 4));
            } else {
              sum[r][l] = _mm512_add_epi16(sum[r][l], _mm512_maddubs_epi16(lo, broadcast4(xr)));
              sum[r][l] = _mm512_add_epi16(sum[r][l], _mm512_maddubs_epi16(hi, broadcast4(xr + 4)));
              // Keeps the running sum in its register: otherwise GCC reorders the additions into a
              // tree and spills every product to the stack first (2.5 times slower).
              asm("" : "+v"(sum[r][l]));
            }
          }
      }
      if constexpr (L == 3) {
        for (int r = 0; r < R; ++r)
          acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(join(sum[r])), _mm512_mul_ps(scale, _mm512_set1_ps(xd[r * in.groups + g])), acc[r]);
      } else if constexpr (!Vnni) {
        for (int r = 0; r < R; ++r) groupSum[r] = _mm512_add_epi32(groupSum[r], join(sum[r]));
      }
    }
    if constexpr (L == 2) {
      for (int r = 0; r < R; ++r) {
        const __m512i whole = Vnni ? join(sum[r]) : groupSum[r];
        acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(whole), _mm512_mul_ps(scale, _mm512_set1_ps(xd[r * in.groups + g])), acc[r]);
      }
    }
    const __m512 bias = _mm512_load_ps(p.b + g * 16);
    for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(bias, _mm512_set1_ps(gsum[r * in.groups + g]), acc[r]);
  }
  const __mmask16 lanes = static_cast<__mmask16>((1u << p.valid) - 1);
  for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(y + r * ldy, lanes, acc[r]);
}

template <bool Vnni, int L>
void qmm4TileRows(const QmmPanel& p, const QmmInput& in, int64_t m0, int rows, int group, float* y, int64_t ldy) {
  switch (rows) {
    case 4: qmm4Tile<4, Vnni, L>(p, in, m0, group, y, ldy); return;
    case 3: qmm4Tile<3, Vnni, L>(p, in, m0, group, y, ldy); return;
    case 2: qmm4Tile<2, Vnni, L>(p, in, m0, group, y, ldy); return;
    default: qmm4Tile<1, Vnni, L>(p, in, m0, group, y, ldy); return;
  }
}

template <bool Vnni>
void qmm4TileAny(const QmmPanel& p, const QmmInput& in, int64_t m0, int rows, int group, float* y, int64_t ldy) {
  if (in.depth == 2) qmm4TileRows<Vnni, 2>(p, in, m0, rows, group, y, ldy);
  else qmm4TileRows<Vnni, 3>(p, in, m0, rows, group, y, ldy);
}

}  // namespace
}  // namespace mlx::kernels
