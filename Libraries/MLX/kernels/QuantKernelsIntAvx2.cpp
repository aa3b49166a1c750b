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

// One scale or bias as stored: float32, or bfloat16 (the top half of a float32).
template <bool Bf16>
inline float scalarAt(const void* p, int64_t i) {
  if constexpr (Bf16) {
    const uint32_t bits = static_cast<uint32_t>(static_cast<const uint16_t*>(p)[i]) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  } else {
    return static_cast<const float*>(p)[i];
  }
}

// Eight scales or biases from p + i as floats.
template <bool Bf16>
inline __m256 eightAt(const void* p, int64_t i) {
  if constexpr (Bf16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
  } else {
    return _mm256_loadu_ps(static_cast<const float*>(p) + i);
  }
}

// The scales of half a block (8 words from group g0 on): one group, or with groups of 32 two
// (lanes 0-3 and 4-7; the second only when the half has more than four words).
template <bool Bf16, int G>
inline __m256 halfScales(const void* s, int64_t g0, int words) {
  const __m128 first = _mm_set1_ps(scalarAt<Bf16>(s, g0));
  if constexpr (G != 32) return _mm256_set_m128(first, first);
  return _mm256_set_m128(_mm_set1_ps(words > 4 ? scalarAt<Bf16>(s, g0 + 1) : 0.0f), first);
}

// With groups of 64, the scale of half h of the block whose two scales start at s + i: a bfloat16
// pair is read as one 32-bit word for both halves.
template <bool Bf16>
inline __m256 scaleOfHalf64(const void* s, int64_t i, int h) {
  if constexpr (Bf16) {
    int32_t pair;
    std::memcpy(&pair, static_cast<const uint16_t*>(s) + i, 4);
    const __m256i v = _mm256_set1_epi32(pair);
    return _mm256_castsi256_ps(h == 0 ? _mm256_slli_epi32(v, 16) : _mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  } else {
    return _mm256_broadcast_ss(static_cast<const float*>(s) + i + h);
  }
}

// The scales of half h of whole block blk of a row whose scales start at s + i.
template <bool Bf16, int G>
inline __m256 blockHalfScales(const void* s, int64_t i, int64_t blk, int h) {
  if constexpr (G == 64) return scaleOfHalf64<Bf16>(s, i + 2 * blk, h);
  else return halfScales<Bf16, G>(s, i + blk * (128 / G) + h * 64 / G, 8);
}

// R rows of 4-bit codes (w, rows wStride words apart) against one row of x in L byte levels
// (prepareQ4Levels). Each level of a word is summed with vpmaddubsw into 16-bit pairs (two pairs
// reach 2 * 2 * 15 * 127 = 7620: no saturation), and vpmaddwd weighs the levels as it widens them.
// The group size G (32, 64 or 128) is a template argument: tested at run time in the loop, its
// branches cost a tenth of the kernel's time.
template <int R, int L, bool Bf16, int G>
void rows4(const uint32_t* w, int64_t wStride, const int8_t* xq, const float* xd, const void* scales, const void* biases,
           int64_t sStride, const float* gsum, int64_t cols, float* out) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  // The levels weigh 128^(L - 1), ..., 128, 1.
  const __m256i weight[3] = {_mm256_set1_epi16(L == 3 ? 16384 : 128), _mm256_set1_epi16(L == 3 ? 128 : 1), _mm256_set1_epi16(1)};
  __m256 total[R];
  for (int r = 0; r < R; ++r) total[r] = _mm256_setzero_ps();
  // x's levels for half a block, even and odd elements apart.
  __m256i e[L], o[L];
  auto loadX = [&](const int8_t* xh) {
    for (int l = 0; l < L; ++l) {
      e[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xh + 128 * l));
      o[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xh + 128 * l + 64));
    }
  };
  // A row's sums over the eight words v of half a block, in units of the levels' last.
  auto halfSum = [&](__m256i v) {
    const __m256i lo = _mm256_and_si256(v, low), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    __m256i a = _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, e[0]), _mm256_maddubs_epi16(hi, o[0])), weight[0]);
    for (int l = 1; l < L; ++l)
      a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, e[l]), _mm256_maddubs_epi16(hi, o[l])), weight[l]));
    return _mm256_cvtepi32_ps(a);
  };
  // Rows are short streams that the hardware prefetcher does not follow well, so the row group
  // after next is fetched in address order: its codes a line per row and block, and its scales
  // and biases a line each per block until they are covered.
  const int64_t sBytes = R * sStride * (Bf16 ? 2 : 4);
  const char* ahead = reinterpret_cast<const char*>(w + 2 * R * wStride);
  const char* aheadScales = static_cast<const char*>(scales) + 2 * sBytes;
  const char* aheadBiases = static_cast<const char*>(biases) + 2 * sBytes;
  int64_t k = 0, blk = 0, line = 0;
  for (; k + 128 <= cols; k += 128, ++blk, w += 16, xq += 128 * L, ++xd, line += 64) {
    for (int r = 0; r < R; ++r, ahead += 64) _mm_prefetch(ahead, _MM_HINT_T0);
    if (line < sBytes) {
      _mm_prefetch(aheadScales + line, _MM_HINT_T0);
      _mm_prefetch(aheadBiases + line, _MM_HINT_T0);
    }
    __m256 part[R];
    loadX(xq);
    for (int r = 0; r < R; ++r) {
      const __m256 sum = halfSum(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + r * wStride)));
      part[r] = _mm256_mul_ps(sum, blockHalfScales<Bf16, G>(scales, r * sStride, blk, 0));
    }
    loadX(xq + 32);
    for (int r = 0; r < R; ++r) {
      const __m256 sum = halfSum(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + r * wStride + 8)));
      const __m256 sv = blockHalfScales<Bf16, G>(scales, r * sStride, blk, 1);
      // x's block scale once per block.
      total[r] = _mm256_fmadd_ps(_mm256_fmadd_ps(sum, sv, part[r]), _mm256_set1_ps(*xd), total[r]);
    }
  }
  // The last part of a block: cols is a multiple of 32.
  if (k < cols) {
    const int words = static_cast<int>((cols - k) / 8);
    for (int h = 0; 8 * h < words; ++h) {
      const int have = std::min(8, words - 8 * h);
      const __m256i present = _mm256_cmpgt_epi32(_mm256_set1_epi32(have), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      loadX(xq + 32 * h);
      for (int r = 0; r < R; ++r) {
        const __m256 sum = halfSum(_mm256_maskload_epi32(reinterpret_cast<const int*>(w + r * wStride + 8 * h), present));
        const __m256 sv = halfScales<Bf16, G>(scales, r * sStride + blk * (128 / G) + h * 64 / G, have);
        total[r] = _mm256_fmadd_ps(_mm256_mul_ps(sum, sv), _mm256_set1_ps(*xd), total[r]);
      }
    }
  }
  const int64_t groups = cols / G;
  for (int r = 0; r < R; ++r) {
    __m256 bias = _mm256_setzero_ps();
    int64_t g = 0;
    for (; g + 8 <= groups; g += 8) bias = _mm256_fmadd_ps(eightAt<Bf16>(biases, r * sStride + g), _mm256_loadu_ps(gsum + g), bias);
    float rest = 0.0f;
    for (; g < groups; ++g) rest += scalarAt<Bf16>(biases, r * sStride + g) * gsum[g];
    out[r] = hsum(total[r]) + (hsum(bias) + rest);
  }
}

// qmm4 on AVX2. Both tiles put weight rows in the vector lanes and broadcast x (see
// QuantGemmAvx512.hpp for the byte order, which is the same); every product goes through
// vpmaddubsw and one 16-bit add, which is what bounds them.
//
// Three levels of x: panels of 8 rows as packed words ([K / 8][8]), unpacked in registers, two
// rows of x at a time. Two levels: panels of 16 rows unpacked once into bytes ([K / 8][two sets of
// 8 rows][low codes, high codes] x 32 bytes), so a tile of 16 weight rows and 2 rows of x does no
// unpacking and broadcasts each 4 bytes of x for 2 products: a fifth to a third faster than
// unpacking in the tile.

// R rows of x against a packed 8-row panel. Not inlined: each tile keeps every register to itself.
template <int R, int L>
__attribute__((noinline)) void packedTile(const uint32_t* pw, const float* ps, const float* pb, int valid, const QmmInput& in, int64_t m0, int group,
                                          float* y, int64_t ldy) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i w1 = _mm256_set1_epi16(L == 3 ? 16384 : 128), w2 = _mm256_set1_epi16(L == 3 ? 128 : 1);
  const int64_t perGroup = group / 32, rowBytes = in.K * L;
  const int8_t* x = in.xq.data() + m0 * rowBytes;
  const float* xd = in.xd.data() + m0 * in.groups;
  const float* gsum = in.gsum.data() + m0 * in.groups;
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  const __m256i* w = reinterpret_cast<const __m256i*>(pw);
  for (int64_t g = 0; g < in.groups; ++g) {
    const __m256 scale = _mm256_loadu_ps(ps + g * 8);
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
        if constexpr (L == 3) joined = _mm256_add_epi32(joined, _mm256_madd_epi16(sum[r][2], _mm256_set1_epi16(1)));
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(joined), _mm256_mul_ps(scale, _mm256_set1_ps(xd[r * in.groups + g])), acc[r]);
      }
    }
    const __m256 bias = _mm256_loadu_ps(pb + g * 8);
    for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(bias, _mm256_set1_ps(gsum[r * in.groups + g]), acc[r]);
  }
  const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (int r = 0; r < R; ++r) _mm256_maskstore_ps(y + r * ldy, lanes, acc[r]);
}

// R rows of two-level x against an unpacked 16-row panel. Two levels stay
// integers for a whole group (below 2^25 for groups of 128).
template <int R>
__attribute__((noinline)) void unpackedTile(const uint8_t* pw, const float* ps, const float* pb, int valid, const QmmInput& in, int64_t m0, int group,
                                            float* y, int64_t ldy) {
  const __m256i w1 = _mm256_set1_epi16(128), w2 = _mm256_set1_epi16(1);
  const int64_t perGroup = group / 32, rowBytes = in.K * 2;
  const int8_t* x = in.xq.data() + m0 * rowBytes;
  const float* xd = in.xd.data() + m0 * in.groups;
  const float* gsum = in.gsum.data() + m0 * in.groups;
  __m256 acc[2][R];
  for (int h = 0; h < 2; ++h)
    for (int r = 0; r < R; ++r) acc[h][r] = _mm256_setzero_ps();
  const __m256i* w = reinterpret_cast<const __m256i*>(pw);
  for (int64_t g = 0; g < in.groups; ++g) {
    __m256i whole[2][R];
    for (int h = 0; h < 2; ++h)
      for (int r = 0; r < R; ++r) whole[h][r] = _mm256_setzero_si256();
    for (int64_t b = g * perGroup, end = b + perGroup; b < end; ++b) {
      __m256i sum[2][R][2];
      for (int h = 0; h < 2; ++h)
        for (int r = 0; r < R; ++r) sum[h][r][0] = sum[h][r][1] = _mm256_setzero_si256();
      for (int s = 0; s < 4; ++s, w += 4)
        for (int r = 0; r < R; ++r)
          for (int l = 0; l < 2; ++l) {
            const int8_t* xr = x + r * rowBytes + b * 64 + l * 32 + s * 8;
            int32_t e, o;
            std::memcpy(&e, xr, 4);
            std::memcpy(&o, xr + 4, 4);
            const __m256i ev = _mm256_set1_epi32(e), ov = _mm256_set1_epi32(o);
            for (int h = 0; h < 2; ++h) {
              sum[h][r][l] = _mm256_add_epi16(sum[h][r][l], _mm256_maddubs_epi16(_mm256_load_si256(w + 2 * h), ev));
              sum[h][r][l] = _mm256_add_epi16(sum[h][r][l], _mm256_maddubs_epi16(_mm256_load_si256(w + 2 * h + 1), ov));
              asm("" : "+x"(sum[h][r][l]));  // keeps the sum in its register, as in packedTile
            }
          }
      for (int h = 0; h < 2; ++h)
        for (int r = 0; r < R; ++r)
          whole[h][r] = _mm256_add_epi32(whole[h][r], _mm256_add_epi32(_mm256_madd_epi16(sum[h][r][0], w1), _mm256_madd_epi16(sum[h][r][1], w2)));
    }
    for (int h = 0; h < 2; ++h) {
      const __m256 scale = _mm256_load_ps(ps + g * 16 + 8 * h), bias = _mm256_load_ps(pb + g * 16 + 8 * h);
      for (int r = 0; r < R; ++r) {
        acc[h][r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(whole[h][r]), _mm256_mul_ps(scale, _mm256_set1_ps(xd[r * in.groups + g])), acc[h][r]);
        acc[h][r] = _mm256_fmadd_ps(bias, _mm256_set1_ps(gsum[r * in.groups + g]), acc[h][r]);
      }
    }
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid - 8 * h), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int r = 0; r < R; ++r) _mm256_maskstore_ps(y + r * ldy + 8 * h, lanes, acc[h][r]);
  }
}

// Eight rows' words k .. k + 7 (rows ragged past `valid` read as zeros), transposed: out[j] holds
// word k + j of each row in its lanes.
inline void transposeWords(const uint32_t* rows, int64_t wStride, int valid, int64_t k, int64_t words, __m256i out[8]) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    if (i >= valid) {
      r[i] = _mm256_setzero_si256();
    } else if (k + 8 <= words) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i * wStride + k));
    } else {
      const __m256i present = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(words - k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      r[i] = _mm256_maskload_epi32(reinterpret_cast<const int*>(rows + i * wStride + k), present);
    }
  }
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    out[i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x20);
    out[4 + i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x31);
  }
}

}  // namespace

void qmm4Avx2(const QuantView& q, const QmmInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
  const bool unpacked = in.depth == 2;
  const int lanes = unpacked ? 16 : 8;
  const int64_t words = q.cols / 8, groups = q.cols / q.group;
  const int64_t panels = (n1 - n0 + lanes - 1) / lanes;
  const int64_t panelBytes = unpacked ? words * 128 : words * 32, panelFloats = groups * lanes;
  // The panels of [n0, n1), laid out once and then read for every row of x. Kept per thread,
  // 32-byte aligned.
  thread_local std::vector<uint8_t> wBuf;
  thread_local std::vector<float> sBuf;
  uint8_t* wp = alignedScratch(wBuf, panels * panelBytes, 32);
  float* sp = alignedScratch(sBuf, 2 * panels * panelFloats, 32);
  const __m256i low = _mm256_set1_epi8(0x0F);
  for (int64_t p = 0; p < panels; ++p) {
    const int64_t first = n0 + p * lanes;
    const int valid = static_cast<int>(std::min<int64_t>(lanes, n1 - first));
    uint8_t* w = wp + p * panelBytes;
    float* s = sp + 2 * p * panelFloats;
    float* b = s + panelFloats;
    panelScales(q, first, valid, lanes, s, b);
    for (int h = 0; h * 8 < lanes; ++h) {
      const uint32_t* rows = q.w + (first + 8 * h) * q.wStride;
      const int rowsHere = std::max(0, std::min(8, valid - 8 * h));
      for (int64_t k = 0; k < words; k += 8) {
        __m256i v[8];
        transposeWords(rows, q.wStride, rowsHere, k, words, v);
        for (int j = 0; j < 8 && k + j < words; ++j) {
          if (unpacked) {
            __m256i* out = reinterpret_cast<__m256i*>(w + (k + j) * 128 + h * 64);
            _mm256_store_si256(out, _mm256_and_si256(v[j], low));
            _mm256_store_si256(out + 1, _mm256_and_si256(_mm256_srli_epi16(v[j], 4), low));
          } else {
            _mm256_store_si256(reinterpret_cast<__m256i*>(w + (k + j) * 32), v[j]);
          }
        }
      }
    }
  }
  // Rows of x in blocks that stay in the cache while every panel passes over them.
  const int64_t block = 64;
  for (int64_t m0 = 0; m0 < in.M; m0 += block) {
    const int64_t m1 = std::min(in.M, m0 + block);
    for (int64_t p = 0; p < panels; ++p) {
      const uint8_t* w = wp + p * panelBytes;
      const float* s = sp + 2 * p * panelFloats;
      const int valid = static_cast<int>(std::min<int64_t>(lanes, n1 - n0 - p * lanes));
      float* out = y + n0 + p * lanes;
      for (int64_t m = m0; m < m1; m += 2) {
        const bool two = m + 1 < m1;
        if (unpacked && two) unpackedTile<2>(w, s, s + panelFloats, valid, in, m, q.group, out + m * ldy, ldy);
        else if (unpacked) unpackedTile<1>(w, s, s + panelFloats, valid, in, m, q.group, out + m * ldy, ldy);
        else if (two) packedTile<2, 3>(reinterpret_cast<const uint32_t*>(w), s, s + panelFloats, valid, in, m, q.group, out + m * ldy, ldy);
        else packedTile<1, 3>(reinterpret_cast<const uint32_t*>(w), s, s + panelFloats, valid, in, m, q.group, out + m * ldy, ldy);
      }
    }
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
template <int L, bool Bf16, int G>
void rowsAny(const uint32_t* w, int64_t wStride, int rows, const int8_t* xq, const float* xd, const void* scales,
             const void* biases, int64_t sStride, const float* gsum, int64_t cols, float* out) {
  switch (rows) {
    case 4: return rows4<4, L, Bf16, G>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, out);
    case 3: return rows4<3, L, Bf16, G>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, out);
    case 2: return rows4<2, L, Bf16, G>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, out);
    default: return rows4<1, L, Bf16, G>(w, wStride, xq, xd, scales, biases, sStride, gsum, cols, out);
  }
}

template <int L, bool Bf16>
void rowsOfGroup(const uint32_t* w, int64_t wStride, int rows, const int8_t* xq, const float* xd, const void* scales,
                 const void* biases, int64_t sStride, const float* gsum, int64_t cols, int group, float* out) {
  switch (group) {
    case 32: return rowsAny<L, Bf16, 32>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum, cols, out);
    case 64: return rowsAny<L, Bf16, 64>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum, cols, out);
    default: return rowsAny<L, Bf16, 128>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum, cols, out);
  }
}
}  // namespace

void qdot4LevelsAvx2(const uint32_t* w, int64_t wStride, int rows, int depth, const int8_t* xq, const float* xd,
                     const void* scales, const void* biases, bool bfloat16, int64_t sStride, const float* gsum, int64_t cols,
                     int group, float* out) {
  if (bfloat16) {
    if (depth == 2) rowsOfGroup<2, true>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum, cols, group, out);
    else rowsOfGroup<3, true>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum, cols, group, out);
  } else {
    if (depth == 2) rowsOfGroup<2, false>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum, cols, group, out);
    else rowsOfGroup<3, false>(w, wStride, rows, xq, xd, scales, biases, sStride, gsum, cols, group, out);
  }
}

}  // namespace mlx::kernels
