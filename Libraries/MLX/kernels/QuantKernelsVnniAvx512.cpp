// 4-bit affine rows with integer dot products (AVX-512 VNNI); only called when the processor has
// them (kernels::hasVnni).
//
// x comes in the two or three byte levels of prepareQ4Levels (QuantKernelsIntAvx2.cpp): one vpdpbusd
// multiplies 64 codes at once. The float kernel needs three vector operations for every 16 codes
// and cannot keep up with memory.

#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "MLX/kernels/QuantKernels.hpp"

namespace mlx::kernels {

namespace {

// Scales and biases are read as stored: float32, or bfloat16 (the top half of a float32).
template <bool Bf16>
inline __m512 blockScales(const void* s, int64_t at, __mmask8 count, __m512i idx16, __m512i idx32) {
  if constexpr (Bf16) {
    // Each scale goes to the top half of the lanes of its group; the bottom halves are zeroed.
    const __m128i v = _mm_maskz_loadu_epi16(count, static_cast<const uint16_t*>(s) + at);
    return _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(0xAAAAAAAA, idx16, _mm512_castsi128_si512(v)));
  } else {
    return _mm512_permutexvar_ps(idx32, _mm512_maskz_loadu_ps(count, static_cast<const float*>(s) + at));
  }
}

template <bool Bf16>
inline __m512 sixteen(const void* p, int64_t at, __mmask16 m) {
  if constexpr (Bf16) {
    const __m256i v = _mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(p) + at);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(v), 16));
  } else {
    return _mm512_maskz_loadu_ps(m, static_cast<const float*>(p) + at);
  }
}

template <int R, bool Bf16, int L>
void qdot4VnniRows(const uint32_t* w, int64_t wStride, const int8_t* xq, const float* xd, const void* scales,
                   const void* biases, int64_t sStride, const float* gsum, int64_t cols, int group, float* out) {
  const __m512i low = _mm512_set1_epi8(0x0F), zero = _mm512_setzero_si512();
  // Lane L (word L of a block) covers elements 8L..8L+7, all in group (8L) / group of the block.
  const __m512i lane = _mm512_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120);
  const int shift = group == 32 ? 5 : group == 64 ? 6 : 7;
  const __m512i idx32 = _mm512_srl_epi32(lane, _mm_cvtsi32_si128(shift));
  // 16-bit lane 2L + 1 takes scale idx32[L].
  const __m512i idx16 = _mm512_slli_epi32(idx32, 16);
  const int64_t perBlock = 128 / group;
  __m512 total[R];
  for (int r = 0; r < R; ++r) total[r] = _mm512_setzero_ps();
  // One block of 128 elements of every row; v[r] holds row r's 64 bytes of codes.
  auto block = [&](const __m512i* v, const int8_t* xb, float dx, int64_t sOff, __mmask8 count) {
    __m512i e[L], o[L];
    for (int l = 0; l < L; ++l) {
      e[l] = _mm512_loadu_si512(xb + 128 * l);
      o[l] = _mm512_loadu_si512(xb + 128 * l + 64);
    }
    const __m512 d = _mm512_set1_ps(dx);
    for (int r = 0; r < R; ++r) {
      const __m512i lo = _mm512_and_si512(v[r], low), hi = _mm512_and_si512(_mm512_srli_epi16(v[r], 4), low);
      __m512i a[L];
      for (int l = 0; l < L; ++l) a[l] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, e[l]), hi, o[l]);
      // |a[0]| <= 8 * 15 * 127, so the sum stays below 2^28.
      const __m512i joined = L == 3 ? _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(a[0], 14), _mm512_slli_epi32(a[1], 7)), a[L - 1])
                                    : _mm512_add_epi32(_mm512_slli_epi32(a[0], 7), a[1]);
      const __m512 sv = _mm512_mul_ps(blockScales<Bf16>(scales, r * sStride + sOff, count, idx16, idx32), d);
      total[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(joined), sv, total[r]);
    }
  };
  // Rows are short streams that the hardware prefetcher does not follow, and software prefetches
  // are few at a time. So the next row group is fetched in address order: its codes 2R lines per
  // pair of blocks, and its scales and biases a line each. Two blocks per step, each row's two
  // lines loaded together, and the scales fetched ahead: cold 6144-row products at 2048 and 6144
  // columns ran 17 % and 38 % faster than one block per step fetching codes only.
  const int64_t sBytes = R * sStride * (Bf16 ? 2 : 4);
  const char* ahead = reinterpret_cast<const char*>(w + R * wStride);
  const char* aheadScales = static_cast<const char*>(scales) + sBytes;
  const char* aheadBiases = static_cast<const char*>(biases) + sBytes;
  int64_t k = 0, sOff = 0, line = 0;
  const __mmask8 all = static_cast<__mmask8>((1u << perBlock) - 1);
  for (; k + 256 <= cols; k += 256, w += 32, xq += 256 * L, xd += 2, sOff += 2 * perBlock, line += 64) {
    for (int r = 0; r < 2 * R; ++r, ahead += 64) _mm_prefetch(ahead, _MM_HINT_T0);
    if (line < sBytes) {
      _mm_prefetch(aheadScales + line, _MM_HINT_T0);
      _mm_prefetch(aheadBiases + line, _MM_HINT_T0);
    }
    __m512i v0[R], v1[R];
    for (int r = 0; r < R; ++r) {
      v0[r] = _mm512_loadu_si512(w + r * wStride);
      v1[r] = _mm512_loadu_si512(w + r * wStride + 16);
    }
    block(v0, xq, xd[0], sOff, all);
    block(v1, xq + 128 * L, xd[1], sOff + perBlock, all);
  }
  // The last one or two blocks, the last possibly part of one: cols is a multiple of 32.
  for (; k < cols; k += 128, w += 16, xq += 128 * L, ++xd, sOff += perBlock) {
    const __mmask16 words = k + 128 <= cols ? __mmask16(0xFFFF) : __mmask16((1u << ((cols - k) / 8)) - 1);
    const __mmask8 count = static_cast<__mmask8>((1u << std::min<int64_t>(perBlock, (cols - k + group - 1) / group)) - 1);
    __m512i v[R];
    for (int r = 0; r < R; ++r) v[r] = _mm512_maskz_loadu_epi32(words, w + r * wStride);
    block(v, xq, *xd, sOff, count);
  }
  const int64_t groups = cols / group;
  for (int r = 0; r < R; ++r) {
    __m512 bias = _mm512_setzero_ps();
    for (int64_t g = 0; g < groups; g += 16) {
      const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
      bias = _mm512_fmadd_ps(sixteen<Bf16>(biases, r * sStride + g, m), _mm512_maskz_loadu_ps(m, gsum + g), bias);
    }
    out[r] = _mm512_reduce_add_ps(total[r]) + _mm512_reduce_add_ps(bias);
  }
}

template <bool Bf16, int L>
void qdot4VnniAny(const uint32_t* w, int64_t wStride, int rows, const int8_t* xq, const float* xd, const void* scales,
                  const void* biases, int64_t sStride, const float* gsum, int64_t cols, int group, float* out) {
  switch (rows) {
    case 4: qdot4VnniRows<4, Bf16, L>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, group, out); return;
    case 3: qdot4VnniRows<3, Bf16, L>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, group, out); return;
    case 2: qdot4VnniRows<2, Bf16, L>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, group, out); return;
    default: qdot4VnniRows<1, Bf16, L>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, group, out); return;
  }
}

}  // namespace

void qdot4Vnni(const uint32_t* w, int64_t wStride, int rows, int depth, const int8_t* xq, const float* xd,
               const void* scales, const void* biases, bool bfloat16, int64_t sStride, const float* gsum, int64_t cols,
               int group, float* out) {
  auto run = [&](auto bf16, auto levels) {
    qdot4VnniAny<decltype(bf16)::value, decltype(levels)::value>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum,
                                                                  cols, group, out);
  };
  if (bfloat16) {
    if (depth == 2) run(std::true_type{}, std::integral_constant<int, 2>{});
    else run(std::true_type{}, std::integral_constant<int, 3>{});
  } else {
    if (depth == 2) run(std::false_type{}, std::integral_constant<int, 2>{});
    else run(std::false_type{}, std::integral_constant<int, 3>{});
  }
}

}  // namespace mlx::kernels
