#pragma once
// Internal: quantized matrix kernels over one 2-D packed matrix.

#include <cstdint>
#include <vector>

#include "MLX/Dtype.hpp"
#include "MLX/Quantized.hpp"

namespace mlx::kernels {

struct QuantView {
  const uint32_t* w;        // row r starts at w + r * wStride (words)
  const void* scales;       // row r starts at element r * sStride
  const void* biases;       // affine only
  Dtype scaleType;          // float16/bfloat16/float32 (affine) or uint8 (fp modes)
  int64_t rows, cols;       // unpacked shape
  int64_t wStride, sStride;
  int bits, group;
  QuantizationMode mode;
  float globalScale = 1.0f; // nvfp4 only: global_scale / 2688, or 1
};

// Dequantizes rows [r0, r1) into out ((r1 - r0) x cols floats).
void dequantizeRows(const QuantView& q, int64_t r0, int64_t r1, float* out);

// x transformed once per product and shared by every row block: group sums for the bias term
// and, for 4-bit affine rows, x permuted into the order the vector kernel reads nibbles in.
struct QmvInput {
  const float* x = nullptr;
  int64_t M = 0;
  std::vector<float> gsum;  // M x groups
  std::vector<float> xp;    // M x xpStride
  int64_t xpStride = 0;
  // Integer kernels: per row, 128 * depth bytes and one float per 128-element block. levels: x
  // is in this form (vnni: for the AVX-512 VNNI kernel, otherwise for the AVX2 one).
  bool vnni = false;
  bool levels = false;
  int depth = 3;
  std::vector<int8_t> xq;
  std::vector<float> xd;
  int64_t blocks = 0;
};
// depth: byte levels per element of x in the integer kernels (xDepth).
void prepareQmv(const QuantView& q, const float* x, int64_t M, int depth, QmvInput& in);
// y[m, n] = sum_k x[m, k] * W[n, k] for n in [n0, n1); x is M x cols, y has row stride ldy.
void qmv(const QuantView& q, const QmvInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1);

// Vector kernels for 4-bit and 8-bit affine rows, AVX-512 builds (QuantKernelsAvx512.cpp).
// 4-bit: xp holds, per 128-element block, 8 vectors of 16 where vector j lane L is x[8L + j]
// (zeros past cols), then a vector of -sum_j x[8L + j]. Rows 0..rows-1 (at most 4) start at
// w + r * wStride; their scales (as floats, with 16 zeros of padding) and biases start at
// r * sfStride. out receives one value per row.
void qdot4Avx512(const uint32_t* w, int64_t wStride, int rows, const float* xp, const float* sf, int64_t sfStride,
                 const float* bf, const float* gsum, int64_t cols, int group, float* out);
// Byte levels per element of x for the integer kernels. Three (about 21 bits of a block's largest
// magnitude, the precision of a float kernel) for float32 x. Two (15 bits) for 16-bit x, which
// carries 8 (bfloat16) or 11 (float16) significant bits of its own: a third level would only
// resolve its rounding, at half again the integer work.
int xDepth(Dtype x);
// One row of x in `depth` byte levels (2 or 3) for the integer kernels below
// (QuantKernelsIntAvx2.cpp), 128 * depth bytes per block of 128; cols must be a multiple of 32.
void prepareQ4Levels(const float* x, int64_t cols, int depth, int8_t* xq, float* xd);
// One row of x as qmm4 reads it (QmmInput: `depth` byte levels per 32 elements and a scale per
// block of `block`, 32, 64 or 128; QuantKernelsIntAvx2.cpp).
void prepareQ8Levels(const float* x, int64_t cols, int depth, int block, int8_t* xq, float* xd);
// The same rows with integer dot products over those levels (QuantKernelsVnniAvx512.cpp).
// Scales and biases are read as stored (float32 or bfloat16), row r's at r * sStride.
void qdot4Vnni(const uint32_t* w, int64_t wStride, int rows, int depth, const int8_t* xq, const float* xd,
               const void* scales, const void* biases, bool bfloat16, int64_t sStride, const float* gsum, int64_t cols,
               int group, float* out);
// The same products with AVX2 only (QuantKernelsIntAvx2.cpp), with the same arguments.
void qdot4LevelsAvx2(const uint32_t* w, int64_t wStride, int rows, int depth, const int8_t* xq, const float* xd,
                     const void* scales, const void* biases, bool bfloat16, int64_t sStride, const float* gsum, int64_t cols,
                     int group, float* out);
bool hasVnni();
// Lets tests run the float kernels on a machine with VNNI; returns the previous setting.
bool allowVnni(bool allow);
// Many rows of x against 4-bit affine rows (prefill): integer products over x split once per
// product into `depth` signed byte levels per block of one weight group (x = d * (q1 + q2 / 128 +
// q3 / 16384), d = max|x| / 127 of the block, as prepareQ4Levels does for the vector kernels), the
// weights read as stored. Error: |y - exact| <= sum over k of |scale * code| * d / 2^15 with three
// levels, about float rounding, and d / 2^8 with two; the bias term uses x's exact group sums.
// Within each 8 elements a level's bytes are ordered 0, 2, 4, 6, 1, 3, 5, 7: the order in which a
// packed word's low and high nibbles come out.
struct QmmInput {
  int64_t M = 0, K = 0, groups = 0;
  int depth = 3;
  std::vector<int8_t> xq;   // M x K / 32 x [depth levels x 32]
  std::vector<float> xd;    // M x groups: d / 128^(depth - 1)
  std::vector<float> gsum;  // M x groups
};
void prepareQmm4(const float* x, int64_t M, int64_t K, int group, int depth, QmmInput& in);
// y[m, n] for every m and n in [n0, n1); y has row stride ldy. Uses a buffer kept per thread.
void qmm4(const QuantView& q, const QmmInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1);
// Rows of the weight matrix per panel of qmm4 on this processor.
int qmm4PanelRows();
// Scales and biases of rows first .. first + lanes - 1 as floats, [groups][lanes], zeros from row
// `valid` on: the panel layout of both qmm4 builds.
void panelScales(const QuantView& q, int64_t first, int valid, int lanes, float* s, float* b);
// `count` elements of buf (a per-thread scratch, grown as needed) from an address `align` bytes
// aligned: where both qmm4 builds lay out their panels.
template <class T>
T* alignedScratch(std::vector<T>& buf, int64_t count, int align) {
  const auto step = static_cast<uintptr_t>(align) / sizeof(T);
  buf.resize(static_cast<size_t>(count) + step);
  return buf.data() + (-reinterpret_cast<uintptr_t>(buf.data()) / sizeof(T) % step);
}

// One panel of qmm4: `lanes` rows of codes as 32-bit words interleaved ([K / 8][lanes]), and
// their scales and biases as floats ([groups][lanes]); rows rows m0.. of x. Builds:
// AVX-512 (16 lanes, up to 4 rows), with VNNI (the same).
struct QmmPanel {
  const uint32_t* w;
  const float* s;
  const float* b;
  int valid;  // rows of the panel that exist
};
void qmm4TileAvx512(const QmmPanel& p, const QmmInput& in, int64_t m0, int rows, int group, float* y, int64_t ldy);
void qmm4TileVnni(const QmmPanel& p, const QmmInput& in, int64_t m0, int rows, int group, float* y, int64_t ldy);
// qmm4 on processors without AVX-512 (QuantKernelsIntAvx2.cpp), with panels of its own.
void qmm4Avx2(const QuantView& q, const QmmInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1);

void qdot8Avx512(const uint32_t* w, const float* x, const float* gsum, const float* s, const float* b,
                 int64_t groups, int group, float* out);

}  // namespace mlx::kernels
