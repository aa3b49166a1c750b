// Quantized matrix kernels. The 4-bit and 8-bit affine rows (nearly every checkpoint) have
// vector kernels; the other widths and the fp modes unpack a group into floats and take a dot
// product, which is still bound by memory for matrix-vector products.

#include "MLX/kernels/QuantKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <vector>

#include "MLX/ThreadPool.hpp"
#include "MLX/kernels/Kernels.hpp"

namespace mlx::kernels {
namespace {

inline float scaleAt(const QuantView& q, int64_t idx) {
  switch (q.scaleType) {
    case Dtype::Float32: return static_cast<const float*>(q.scales)[idx];
    case Dtype::Float16: return static_cast<float>(static_cast<const Float16*>(q.scales)[idx]);
    case Dtype::BFloat16: return static_cast<float>(static_cast<const BFloat16*>(q.scales)[idx]);
    default: break;
  }
  const uint8_t byte = static_cast<const uint8_t*>(q.scales)[idx];
  return q.mode == QuantizationMode::Nvfp4 ? decodeE4M3(byte) * q.globalScale : decodeE8M0(byte);
}

inline float biasAt(const QuantView& q, int64_t idx) {
  switch (q.scaleType) {
    case Dtype::Float32: return static_cast<const float*>(q.biases)[idx];
    case Dtype::Float16: return static_cast<float>(static_cast<const Float16*>(q.biases)[idx]);
    case Dtype::BFloat16: return static_cast<float>(static_cast<const BFloat16*>(q.biases)[idx]);
    default: return 0.0f;
  }
}

inline uint32_t codeAt(const uint32_t* row, int64_t i, int bits) {
  const uint64_t bit = static_cast<uint64_t>(i) * bits;
  const uint64_t word = bit >> 5;
  const int shift = static_cast<int>(bit & 31);
  uint64_t v = row[word] >> shift;
  if (shift + bits > 32) v |= static_cast<uint64_t>(row[word + 1]) << (32 - shift);
  return static_cast<uint32_t>(v) & ((1u << bits) - 1u);
}

// Codes of one group as floats (affine: the raw codes; fp modes: the decoded elements).
void groupCodes(const QuantView& q, const uint32_t* row, int64_t g, float* out) {
  const int64_t base = g * q.group;
  if (q.mode == QuantizationMode::Affine) {
    if (q.bits == 4) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + base / 2;
      for (int i = 0; i < q.group / 2; ++i) {
        out[2 * i] = static_cast<float>(bytes[i] & 15);
        out[2 * i + 1] = static_cast<float>(bytes[i] >> 4);
      }
    } else if (q.bits == 8) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + base;
      for (int i = 0; i < q.group; ++i) out[i] = static_cast<float>(bytes[i]);
    } else {
      for (int i = 0; i < q.group; ++i) out[i] = static_cast<float>(codeAt(row, base + i, q.bits));
    }
  } else if (q.bits == 4) {
    for (int i = 0; i < q.group; ++i) out[i] = decodeE2M1(static_cast<uint8_t>(codeAt(row, base + i, 4)));
  } else {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + base;
    for (int i = 0; i < q.group; ++i) out[i] = decodeE4M3(bytes[i]);
  }
}

inline float hsum256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

float qdot8Avx2(const uint32_t* w, const float* x, const float* gsum, const float* s, const float* b, int64_t groups,
                int group) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(w);
  float total = 0.0f;
  for (int64_t g = 0; g < groups; ++g) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int i = 0; i < group; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), _mm256_loadu_ps(x + i), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8))), _mm256_loadu_ps(x + i + 8),
                             acc1);
    }
    total += s[g] * hsum256(_mm256_add_ps(acc0, acc1)) + b[g] * gsum[g];
    bytes += group;
    x += group;
  }
  return total;
}

}  // namespace

void dequantizeRows(const QuantView& q, int64_t r0, int64_t r1, float* out) {
  const int64_t groups = q.cols / q.group;
  for (int64_t r = r0; r < r1; ++r) {
    const uint32_t* row = q.w + r * q.wStride;
    float* o = out + (r - r0) * q.cols;
    for (int64_t g = 0; g < groups; ++g) {
      groupCodes(q, row, g, o + g * q.group);
      const float s = scaleAt(q, r * q.sStride + g);
      const float b = q.mode == QuantizationMode::Affine ? biasAt(q, r * q.sStride + g) : 0.0f;
      float* og = o + g * q.group;
      for (int i = 0; i < q.group; ++i) og[i] = og[i] * s + b;
    }
  }
}

namespace {
// MLX_NO_VNNI=1 keeps the float kernels (for comparing the two on one machine).
std::atomic<bool> gAllowVnni{std::getenv("MLX_NO_VNNI") == nullptr};
}  // namespace

bool hasVnni() {
  static const bool cpu = __builtin_cpu_supports("avx512vnni");
  return cpu && hasAvx512() && gAllowVnni.load(std::memory_order_relaxed);
}
bool allowVnni(bool allow) { return gAllowVnni.exchange(allow); }

namespace {

// The sum of x over each group (the bias term's factor); every mode's group is a multiple of 16.
void groupSums(const float* x, int64_t K, int group, float* out) {
  for (int64_t g = 0; g < K / group; ++g) {
    __m256 acc = _mm256_loadu_ps(x + g * group);
    for (int i = 8; i < group; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(x + g * group + i));
    out[g] = hsum256(acc);
  }
}

}  // namespace

void prepareQmv(const QuantView& q, const float* x, int64_t M, int depth, QmvInput& in) {
  const int64_t K = q.cols, groups = K / q.group;
  const bool fast4 = q.mode == QuantizationMode::Affine && q.bits == 4;
  const bool wide = hasAvx512();
  const bool vnni = fast4 && wide && hasVnni();  // affine groups are 32, 64 or 128 wide
  const bool levels = vnni || (fast4 && !wide);
  in.x = x;
  in.M = M;
  in.blocks = (K + 127) / 128;
  // assign() reuses the capacity of a buffer kept across calls: no allocation per product.
  in.gsum.assign(static_cast<size_t>(M * groups), 0.0f);
  in.vnni = vnni;
  in.levels = levels;
  in.depth = depth;
  if (levels) {
    in.xq.resize(static_cast<size_t>(M * in.blocks * 128 * depth));
    in.xd.resize(static_cast<size_t>(M * in.blocks));
  }
  for (int64_t m = 0; m < M; ++m) {
    const float* xr = x + m * K;
    groupSums(xr, K, q.group, in.gsum.data() + m * groups);
    if (levels) prepareQ4Levels(xr, K, depth, in.xq.data() + m * in.blocks * 128 * depth, in.xd.data() + m * in.blocks);
  }
  in.xpStride = !fast4 || levels ? 0 : in.blocks * 144;
  in.xp.assign(static_cast<size_t>(M * in.xpStride), 0.0f);
  if (in.xpStride == 0) return;
  for (int64_t m = 0; m < M; ++m) {
    const float* xr = x + m * K;
    float* p = in.xp.data() + m * in.xpStride;
    for (int64_t blk = 0; blk < K; blk += 128, p += 144) {
      const int64_t lanes = std::min<int64_t>(16, (K - blk) / 8);
      for (int64_t l = 0; l < lanes; ++l) {
        float sum = 0;
        for (int j = 0; j < 8; ++j) {
          p[j * 16 + l] = xr[blk + 8 * l + j];
          sum += xr[blk + 8 * l + j];
        }
        p[128 + l] = -sum;
      }
    }
  }
}

namespace {

// Row n's scales and biases as floats, with the dtype switch outside the loop.
void rowScales(const QuantView& q, int64_t n, int64_t groups, float* sp, float* bp) {
  const bool affine = q.mode == QuantizationMode::Affine;
  const int64_t at = n * q.sStride;
  if (affine && q.scaleType == Dtype::BFloat16) {
    const uint16_t* ps = static_cast<const uint16_t*>(q.scales) + at;
    const uint16_t* pb = static_cast<const uint16_t*>(q.biases) + at;
    int64_t g = 0;
    for (; g + 8 <= groups; g += 8) {  // bfloat16 is the top half of a float
      const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ps + g));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + g));
      _mm256_storeu_ps(sp + g, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(vs), 16)));
      _mm256_storeu_ps(bp + g, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(vb), 16)));
    }
    for (; g < groups; ++g) {
      const uint32_t su = static_cast<uint32_t>(ps[g]) << 16, bu = static_cast<uint32_t>(pb[g]) << 16;
      std::memcpy(sp + g, &su, 4);
      std::memcpy(bp + g, &bu, 4);
    }
  } else if (affine && q.scaleType == Dtype::Float32) {
    std::memcpy(sp, static_cast<const float*>(q.scales) + at, groups * 4);
    std::memcpy(bp, static_cast<const float*>(q.biases) + at, groups * 4);
  } else {
    for (int64_t g = 0; g < groups; ++g) {
      sp[g] = scaleAt(q, at + g);
      bp[g] = affine ? biasAt(q, at + g) : 0.0f;
    }
  }
}

}  // namespace

void qmv(const QuantView& q, const QmvInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
  const int64_t K = q.cols, groups = K / q.group, M = in.M;
  const float* x = in.x;
  const bool affine = q.mode == QuantizationMode::Affine;
  const bool fast4 = affine && q.bits == 4;
  const bool fast8 = affine && q.bits == 8;
  const bool wide = hasAvx512();
  if (in.levels && (q.scaleType == Dtype::BFloat16 || q.scaleType == Dtype::Float32)) {
    // The integer kernels read scales and biases as stored: no conversion pass per row.
    // Rows per call: four on AVX-512 share each load of x; on AVX2 two keep every sum in a
    // register.
    const int64_t step = in.vnni ? 4 : 2;
    for (int64_t n = n0; n < n1; n += step) {
      const int rows = static_cast<int>(std::min<int64_t>(step, n1 - n));
      for (int64_t m = 0; m < M; ++m) {
        float v[4];
        const int64_t at = n * q.sStride * (q.scaleType == Dtype::BFloat16 ? 2 : 4);
        auto* kernel = in.vnni ? qdot4Vnni : qdot4LevelsAvx2;
        kernel(q.w + n * q.wStride, q.wStride, rows, in.depth, in.xq.data() + m * in.blocks * 128 * in.depth,
               in.xd.data() + m * in.blocks, static_cast<const char*>(q.scales) + at, static_cast<const char*>(q.biases) + at,
               q.scaleType == Dtype::BFloat16, q.sStride, in.gsum.data() + m * groups, K, q.group, v);
        for (int r = 0; r < rows; ++r) y[m * ldy + n + r] = v[r];
      }
    }
    return;
  }
  // Per-thread scratch kept across calls, room for 4 rows; each row's scales carry 16 zeros for
  // the 4-bit kernel's vector loads.
  const int64_t stride = groups + 16;
  thread_local std::vector<float> s, b, codes;
  s.assign(static_cast<size_t>(4 * stride), 0.0f);
  b.assign(static_cast<size_t>(4 * stride), 0.0f);
  codes.resize(static_cast<size_t>(fast4 || fast8 ? 0 : K));
  const float* gsum = in.gsum.data();
  float* sp = s.data();  // plain pointers: the loops below must not reload the vectors' fields
  float* bp = b.data();
  if (fast4) {
    // Four rows at a time share every load of x.
    for (int64_t n = n0; n < n1; n += 4) {
      const int rows = static_cast<int>(std::min<int64_t>(4, n1 - n));
      for (int r = 0; r < rows; ++r) rowScales(q, n + r, groups, sp + r * stride, bp + r * stride);
      for (int64_t m = 0; m < M; ++m) {
        float v[4];
        if (in.vnni)
          qdot4Vnni(q.w + n * q.wStride, q.wStride, rows, in.depth, in.xq.data() + m * in.blocks * 128 * in.depth,
                    in.xd.data() + m * in.blocks, sp, bp, false, stride, gsum + m * groups, K, q.group, v);
        else if (in.levels)
          qdot4LevelsAvx2(q.w + n * q.wStride, q.wStride, rows, in.depth, in.xq.data() + m * in.blocks * 128 * in.depth,
                          in.xd.data() + m * in.blocks, sp, bp, false, stride, gsum + m * groups, K, q.group, v);
        else
          qdot4Avx512(q.w + n * q.wStride, q.wStride, rows, in.xp.data() + m * in.xpStride, sp, stride, bp,
                      gsum + m * groups, K, q.group, v);
        for (int r = 0; r < rows; ++r) y[m * ldy + n + r] = v[r];
      }
    }
    return;
  }
  for (int64_t n = n0; n < n1; ++n) {
    rowScales(q, n, groups, sp, bp);
    const uint32_t* row = q.w + n * q.wStride;
    if (fast8) {
      for (int64_t m = 0; m < M; ++m) {
        const float* gs = gsum + m * groups;
        float v;
        if (wide) qdot8Avx512(row, x + m * K, gs, sp, bp, groups, q.group, &v);
        else v = qdot8Avx2(row, x + m * K, gs, sp, bp, groups, q.group);
        y[m * ldy + n] = v;
      }
      continue;
    }
    for (int64_t g = 0; g < groups; ++g) groupCodes(q, row, g, codes.data() + g * q.group);
    for (int64_t m = 0; m < M; ++m) {
      const float* xr = x + m * K;
      float total = 0;
      for (int64_t g = 0; g < groups; ++g)
        total += sp[g] * dot(codes.data() + g * q.group, xr + g * q.group, q.group) + bp[g] * gsum[m * groups + g];
      y[m * ldy + n] = total;
    }
  }
}

void prepareQmm4(const float* x, int64_t M, int64_t K, int group, int depth, QmmInput& in) {
  in.M = M;
  in.K = K;
  in.groups = K / group;
  in.depth = depth;
  // resize() keeps the capacity of buffers kept across calls: no allocation per product.
  in.xq.resize(static_cast<size_t>(M * K * depth));
  in.xd.resize(static_cast<size_t>(M * in.groups));
  in.gsum.resize(static_cast<size_t>(M * in.groups));
  parallelFor(M, 16, [&](int64_t a, int64_t b) {
    for (int64_t m = a; m < b; ++m) {
      groupSums(x + m * K, K, group, in.gsum.data() + m * in.groups);
      prepareQ8Levels(x + m * K, K, depth, group, in.xq.data() + m * K * depth, in.xd.data() + m * in.groups);
    }
  });
}

int qmm4PanelRows() { return 16; }

void panelScales(const QuantView& q, int64_t first, int valid, int lanes, float* s, float* b) {
  const int64_t groups = q.cols / q.group;
  for (int l = 0; l < lanes; ++l)
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t at = (first + l) * q.sStride + g;
      s[g * lanes + l] = l < valid ? scaleAt(q, at) : 0.0f;
      b[g * lanes + l] = l < valid ? biasAt(q, at) : 0.0f;
    }
}

void qmm4(const QuantView& q, const QmmInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
  if (!hasAvx512()) return qmm4Avx2(q, in, y, ldy, n0, n1);
  const bool vnni = hasVnni();
  const int lanes = 16, tileRows = 4;
  const int64_t words = q.cols / 8, groups = q.cols / q.group;
  const int64_t panels = (n1 - n0 + lanes - 1) / lanes;
  const int64_t panelWords = words * lanes, panelFloats = groups * lanes;
  // The panels of [n0, n1), interleaved once and then read for every row of x. Kept per thread,
  // 64-byte aligned.
  thread_local std::vector<uint32_t> wBuf;
  thread_local std::vector<float> sBuf;
  uint32_t* wp = alignedScratch(wBuf, panels * panelWords, 64);
  float* sp = alignedScratch(sBuf, 2 * panels * panelFloats, 64);
  thread_local std::vector<QmmPanel> list;
  list.clear();
  for (int64_t p = 0; p < panels; ++p) {
    const int64_t first = n0 + p * lanes;
    const int valid = static_cast<int>(std::min<int64_t>(lanes, n1 - first));
    uint32_t* w = wp + p * panelWords;
    float* s = sp + 2 * p * panelFloats;
    float* b = s + panelFloats;
    for (int l = 0; l < lanes; ++l) {
      const uint32_t* row = q.w + (first + l) * q.wStride;
      for (int64_t k = 0; k < words; ++k) w[k * lanes + l] = l < valid ? row[k] : 0u;
    }
    panelScales(q, first, valid, lanes, s, b);
    list.push_back({w, s, b, valid});
  }
  // Rows of x in blocks that stay in the cache while every panel passes over them.
  const int64_t block = 64;
  for (int64_t m0 = 0; m0 < in.M; m0 += block) {
    const int64_t m1 = std::min(in.M, m0 + block);
    for (int64_t p = 0; p < panels; ++p)
      for (int64_t m = m0; m < m1; m += tileRows) {
        const int rows = static_cast<int>(std::min<int64_t>(tileRows, m1 - m));
        float* out = y + m * ldy + n0 + p * lanes;
        if (vnni) qmm4TileVnni(list[p], in, m, rows, q.group, out, ldy);
        else qmm4TileAvx512(list[p], in, m, rows, q.group, out, ldy);
      }
  }
}

}  // namespace mlx::kernels
