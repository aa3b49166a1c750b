// x in integer byte levels for the 4-bit kernels, and those kernels' rows on AVX2 for processors
// without AVX-512 (vpmaddubsw + vpmaddwd stand in for vpdpbusd; converting every code to a float
// took twice the time per token).
//
// x is written as d * (16384 q1 + 128 q2 + q3) per block of 128 elements, with q1, q2, q3 signed
// bytes: three levels of 7 bits each leave an error below max|x| / 2^22 of the block, the
// precision of a float kernel. 16-bit x takes the first two levels only (xDepth). The VNNI kernel
// reads the same levels; computing them with AVX2 for both costs under a microsecond per product.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "MLX/kernels/QuantKernels.hpp"
#include "MLX/kernels/Simd.hpp"

namespace mlx::kernels {

namespace {

// 32 int32 in four vectors to 32 saturated bytes in element order.
inline __m256i packBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_packs_epi32(a, b), cd = _mm256_packs_epi32(c, d);
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Bytes 32p..32p+31 of a level: the even elements go to even[16p..], the odd ones to odd[16p..].
inline void storeEvenOdd(__m256i v, int8_t* even, int8_t* odd) {
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m256i s = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, split), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(even), _mm256_castsi256_si128(s));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(odd), _mm256_extracti128_si256(s, 1));
}

// s[0] and s[1] in the low lanes, from any address.
inline __m256 twoFloats(const float* s) {
  return _mm256_castps128_ps256(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s))));
}

// The joined levels of a word: (a1 << 14) + (a2 << 7) + a3, or (a1 << 7) + a2 with two.
template <int L>
inline __m256i joinLevels(const __m256i* a) {
  if constexpr (L == 3) return _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(a[0], 14), _mm256_slli_epi32(a[1], 7)), a[2]);
  else return _mm256_add_epi32(_mm256_slli_epi32(a[0], 7), a[1]);
}

template <int R, int L>
void rows4(const uint32_t* w, int64_t wStride, const int8_t* xq, const float* xd, const float* sf, int64_t sfStride,
           const float* bf, const float* gsum, int64_t cols, int group, float* out) {
  const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const __m256i pairs = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  __m256 total[R];
  for (int r = 0; r < R; ++r) total[r] = _mm256_setzero_ps();
  // Fetch the next row group in address order, as the VNNI kernel does.
  const char* ahead = reinterpret_cast<const char*>(w + R * wStride);
  for (int64_t k = 0; k < cols; k += 128, w += 16, xq += 128 * L, ++xd) {
    for (int r = 0; r < R; ++r, ahead += 64) _mm_prefetch(ahead, _MM_HINT_T0);
    const int words = static_cast<int>(std::min<int64_t>(16, (cols - k) / 8));
    for (int h = 0; h < 2 && 8 * h < words; ++h) {
      const int8_t* xh = xq + 32 * h;
      __m256i e[L], o[L];
      for (int l = 0; l < L; ++l) {
        e[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xh + 128 * l));
        o[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xh + 128 * l + 64));
      }
      const int have = std::min(8, words - 8 * h);
      const __m256i present = _mm256_cmpgt_epi32(_mm256_set1_epi32(have), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      // Lane L holds word 8h + L: elements 64h + 8L .. +7 of the block, in one group.
      const int64_t g0 = (k + 64 * h) / group;
      for (int r = 0; r < R; ++r) {
        const uint32_t* wr = w + r * wStride + 8 * h;
        const __m256i v = have == 8 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr))
                                    : _mm256_maskload_epi32(reinterpret_cast<const int*>(wr), present);
        const __m256i lo = _mm256_and_si256(v, low), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        // Level l sums lo * even_l + hi * odd_l over each word's bytes. A byte pair's products
        // reach 2 * 15 * 127 and two pairs 7620: no 16-bit saturation.
        auto level = [&](__m256i e, __m256i o) {
          return _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, e), _mm256_maddubs_epi16(hi, o)), ones);
        };
        __m256i parts[L];
        for (int l = 0; l < L; ++l) parts[l] = level(e[l], o[l]);
        const __m256i a = joinLevels<L>(parts);
        // Past the row's last group the padded scales are zero.
        const float* s = sf + r * sfStride + g0;
        const __m256 sv = group == 32 ? _mm256_permutevar8x32_ps(twoFloats(s), pairs) : _mm256_broadcast_ss(s);
        total[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a), _mm256_mul_ps(sv, _mm256_set1_ps(*xd)), total[r]);
      }
    }
  }
  const int64_t groups = cols / group;
  for (int r = 0; r < R; ++r) {
    const float* b = bf + r * sfStride;
    __m256 bias = _mm256_setzero_ps();
    int64_t g = 0;
    for (; g + 8 <= groups; g += 8) bias = _mm256_fmadd_ps(_mm256_loadu_ps(b + g), _mm256_loadu_ps(gsum + g), bias);
    float rest = 0.0f;
    for (; g < groups; ++g) rest += b[g] * gsum[g];
    out[r] = hsum(total[r]) + (hsum(bias) + rest);
  }
}

// qmm4's AVX2 tile: 8 weight rows (one lane each) against R rows of x over groups [g0, g1); see
// QuantGemmAvx512.hpp for the layout, which is the same at half the width. Products go through
// vpmaddubsw and one 16-bit add each, which is what bounds the tile: with R rows the unpacking of a
// word vector is shared by 2 * R * L products.
template <int R, int L>
void qmm4Tile(const QmmPanel& p, const QmmInput& in, int64_t m0, int group, int64_t g0, int64_t g1, bool accumulate, float* y,
              int64_t ldy) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  // The levels weigh 128^(L - 1), ..., 128, 1.
  const __m256i w1 = _mm256_set1_epi16(L == 3 ? 16384 : 128), w2 = _mm256_set1_epi16(L == 3 ? 128 : 1);
  const int64_t perGroup = group / 32, rowBytes = in.K * L;
  const int8_t* x = in.xq.data() + m0 * rowBytes;
  const float* xd = in.xd.data() + m0 * in.groups;
  const float* gsum = in.gsum.data() + m0 * in.groups;
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  const __m256i* w = reinterpret_cast<const __m256i*>(p.w) + g0 * perGroup * 4;
  for (int64_t g = g0; g < g1; ++g) {
    // Two levels stay integers for the whole group (below 2^25 for groups of 128); three would
    // pass 2^31 and go to floats per block of 32.
    __m256i whole[R];
    for (int r = 0; r < R; ++r) whole[r] = _mm256_setzero_si256();
    const __m256 scale = _mm256_loadu_ps(p.s + g * 8);
    for (int64_t b = g * perGroup, end = b + perGroup; b < end; ++b) {
      __m256i sum[R][L];
      for (int r = 0; r < R; ++r)
        for (int l = 0; l < L; ++l) sum[r][l] = _mm256_setzero_si256();
      // Per 16-bit lane a step adds four products of at most 15 * 127: four steps stay below 2^15.
      for (int s = 0; s < 4; ++s, ++w) {
        const __m256i v = _mm256_loadu_si256(w);
        const __m256i lo = _mm256_and_si256(v, low), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        for (int r = 0; r < R; ++r)
          for (int l = 0; l < L; ++l) {
            const int8_t* xr = x + r * rowBytes + b * 32 * L + l * 32 + s * 8;
            int32_t e, o;
            std::memcpy(&e, xr, 4);
            std::memcpy(&o, xr + 4, 4);
            sum[r][l] = _mm256_add_epi16(sum[r][l], _mm256_maddubs_epi16(lo, _mm256_set1_epi32(e)));
            sum[r][l] = _mm256_add_epi16(sum[r][l], _mm256_maddubs_epi16(hi, _mm256_set1_epi32(o)));
            // Keeps the running sum in its register: otherwise GCC reorders the additions into a
            // tree and spills every product to the stack first (more than twice as slow).
            asm("" : "+x"(sum[r][l]));
          }
      }
      for (int r = 0; r < R; ++r) {
        __m256i joined = _mm256_add_epi32(_mm256_madd_epi16(sum[r][0], w1), _mm256_madd_epi16(sum[r][1], w2));
        if constexpr (L == 3) {
          joined = _mm256_add_epi32(joined, _mm256_madd_epi16(sum[r][2], _mm256_set1_epi16(1)));
          acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(joined), _mm256_mul_ps(scale, _mm256_set1_ps(xd[r * in.groups + g])), acc[r]);
        } else {
          whole[r] = _mm256_add_epi32(whole[r], joined);
        }
      }
    }
    const __m256 bias = _mm256_loadu_ps(p.b + g * 8);
    for (int r = 0; r < R; ++r) {
      if constexpr (L == 2)
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(whole[r]), _mm256_mul_ps(scale, _mm256_set1_ps(xd[r * in.groups + g])), acc[r]);
      acc[r] = _mm256_fmadd_ps(bias, _mm256_set1_ps(gsum[r * in.groups + g]), acc[r]);
    }
  }
  const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(p.valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (int r = 0; r < R; ++r) {
    float* out = y + r * ldy;
    if (accumulate) acc[r] = _mm256_add_ps(acc[r], _mm256_maskload_ps(out, lanes));
    _mm256_maskstore_ps(out, lanes, acc[r]);
  }
}

}  // namespace

void qmm4TileAvx2(const QmmPanel& p, const QmmInput& in, int64_t m0, int rows, int group, int64_t g0, int64_t g1, bool accumulate,
                  float* y, int64_t ldy) {
  // Four rows of two levels fill the sixteen registers; three levels take two rows at a time.
  if (in.depth == 2) {
    switch (rows) {
      case 4: return qmm4Tile<4, 2>(p, in, m0, group, g0, g1, accumulate, y, ldy);
      case 3: return qmm4Tile<3, 2>(p, in, m0, group, g0, g1, accumulate, y, ldy);
      case 2: return qmm4Tile<2, 2>(p, in, m0, group, g0, g1, accumulate, y, ldy);
      default: return qmm4Tile<1, 2>(p, in, m0, group, g0, g1, accumulate, y, ldy);
    }
  }
  for (int r = 0; r < rows; r += 2) {
    if (rows - r >= 2) qmm4Tile<2, 3>(p, in, m0 + r, group, g0, g1, accumulate, y + r * ldy, ldy);
    else qmm4Tile<1, 3>(p, in, m0 + r, group, g0, g1, accumulate, y + r * ldy, ldy);
  }
}

namespace {

// x = d * (q1 + q2 / 128 + q3 / 16384) per element of a block whose largest magnitude is m
// (d = m / 127), so that each level fits a signed byte and the sum keeps about 21 bits; with two
// levels, d * (q1 + q2 / 128) and 14 bits.
struct Levels {
  __m256 d1, d2, i1, i2, i3;
  float scale;  // d / 128^(depth - 1), the unit of the joined levels
  int depth;
  Levels(const __m256* v, int n, int levels) : depth(levels) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 amax = _mm256_setzero_ps();
    for (int i = 0; i < n; ++i) amax = _mm256_max_ps(amax, _mm256_and_ps(v[i], absMask));
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float m = _mm_cvtss_f32(m4);
    // Below 2^-120 the reciprocal would overflow: such a block contributes nothing a float sum of
    // weights keeps. (A NaN in x reaches every result through the group sums of the bias term.)
    const bool tiny = m < 0x1p-120f;
    const float d = tiny ? 0.0f : m / 127.0f, inv = tiny ? 0.0f : 127.0f / m;
    scale = d * (depth == 3 ? 1.0f / 16384.0f : 1.0f / 128.0f);
    d1 = _mm256_set1_ps(d);
    d2 = _mm256_set1_ps(d * (1.0f / 128.0f));
    i1 = _mm256_set1_ps(inv);
    i2 = _mm256_set1_ps(inv * 128.0f);
    i3 = _mm256_set1_ps(inv * 16384.0f);
  }
  void split(__m256 e, __m256i& q1, __m256i& q2, __m256i& q3) const {
    q1 = _mm256_cvtps_epi32(_mm256_mul_ps(e, i1));
    const __m256 r1 = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q1), d1, e);
    q2 = _mm256_cvtps_epi32(_mm256_mul_ps(r1, i2));
    if (depth == 2) return;
    const __m256 r2 = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q2), d2, r1);
    q3 = _mm256_cvtps_epi32(_mm256_mul_ps(r2, i3));
  }
};

}  // namespace

int xDepth(Dtype x) { return x == Dtype::BFloat16 || x == Dtype::Float16 ? 2 : 3; }

void prepareQ4Levels(const float* x, int64_t cols, int depth, int8_t* xq, float* xd) {
  for (int64_t k = 0; k < cols; k += 128, xq += 128 * depth, ++xd) {
    // cols is a multiple of 32, so a block is 4, 8, 12 or 16 vectors; the rest are zeros.
    const int64_t vectors = std::min<int64_t>(16, (cols - k) / 8);
    __m256 v[16];
    for (int i = 0; i < 16; ++i) v[i] = i < vectors ? _mm256_loadu_ps(x + k + 8 * i) : _mm256_setzero_ps();
    const Levels levels(v, 16, depth);
    *xd = levels.scale;
    for (int p = 0; p < 4; ++p) {
      __m256i q1[4], q2[4], q3[4];
      for (int j = 0; j < 4; ++j) levels.split(v[4 * p + j], q1[j], q2[j], q3[j]);
      storeEvenOdd(packBytes(q1[0], q1[1], q1[2], q1[3]), xq + 16 * p, xq + 64 + 16 * p);
      storeEvenOdd(packBytes(q2[0], q2[1], q2[2], q2[3]), xq + 128 + 16 * p, xq + 192 + 16 * p);
      if (depth == 3) storeEvenOdd(packBytes(q3[0], q3[1], q3[2], q3[3]), xq + 256 + 16 * p, xq + 320 + 16 * p);
    }
  }
}

void prepareQ8Levels(const float* x, int64_t cols, int depth, int block, int8_t* xq, float* xd) {
  // Within each 8 bytes: elements 0, 2, 4, 6, 1, 3, 5, 7.
  const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15,  //
                                         0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  const int vectors = block / 8;
  for (int64_t k = 0; k < cols; k += block, ++xd) {
    __m256 v[16];
    for (int i = 0; i < vectors; ++i) v[i] = _mm256_loadu_ps(x + k + 8 * i);
    const Levels levels(v, vectors, depth);
    *xd = levels.scale;
    for (int part = 0; part < vectors; part += 4, xq += 32 * depth) {
      __m256i q[3][4];
      for (int j = 0; j < 4; ++j) levels.split(v[part + j], q[0][j], q[1][j], q[2][j]);
      for (int l = 0; l < depth; ++l)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(xq + 32 * l), _mm256_shuffle_epi8(packBytes(q[l][0], q[l][1], q[l][2], q[l][3]), order));
    }
  }
}

namespace {
template <int L>
void rowsAny(const uint32_t* w, int64_t wStride, int rows, const int8_t* xq, const float* xd, const float* sf,
             int64_t sfStride, const float* bf, const float* gsum, int64_t cols, int group, float* out) {
  switch (rows) {
    case 4: rows4<4, L>(w, wStride, xq, xd, sf, sfStride, bf, gsum, cols, group, out); return;
    case 3: rows4<3, L>(w, wStride, xq, xd, sf, sfStride, bf, gsum, cols, group, out); return;
    case 2: rows4<2, L>(w, wStride, xq, xd, sf, sfStride, bf, gsum, cols, group, out); return;
    default: rows4<1, L>(w, wStride, xq, xd, sf, sfStride, bf, gsum, cols, group, out); return;
  }
}
}  // namespace

void qdot4LevelsAvx2(const uint32_t* w, int64_t wStride, int rows, int depth, const int8_t* xq, const float* xd,
                     const float* sf, int64_t sfStride, const float* bf, const float* gsum, int64_t cols, int group,
                     float* out) {
  if (depth == 2) rowsAny<2>(w, wStride, rows, xq, xd, sf, sfStride, bf, gsum, cols, group, out);
  else rowsAny<3>(w, wStride, rows, xq, xd, sf, sfStride, bf, gsum, cols, group, out);
}

}  // namespace mlx::kernels
