#pragma once
// Internal: quantized matrix kernels over one 2-D packed matrix.

#include <cstdint>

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
// y[m, n] = sum_k x[m, k] * W[n, k] for n in [n0, n1); x is M x cols, y has row stride ldy.
void qmv(const QuantView& q, const float* x, int64_t M, float* y, int64_t ldy, int64_t n0, int64_t n1);

// Vector kernels for 4-bit and 8-bit affine rows, AVX-512 builds (QuantKernelsAvx512.cpp).
// xp: x permuted per 32-element block as [even 16][odd 16] (4-bit) or plain (8-bit).
void qdot4Avx512(const uint32_t* w, const float* xp, const float* gsum, const float* s, const float* b,
                 int64_t groups, int group, float* out);
void qdot8Avx512(const uint32_t* w, const float* x, const float* gsum, const float* s, const float* b,
                 int64_t groups, int group, float* out);

}  // namespace mlx::kernels
