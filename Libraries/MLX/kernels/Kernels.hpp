#pragma once
// Internal: the hot-path kernels. Each has a portable AVX2 build; the ones that gain from wider
// vectors also have an AVX-512 build picked at run time.

#include <cstdint>

namespace mlx::kernels {

bool hasAvx512();
// Lets tests run the AVX2 kernels on an AVX-512 machine; returns the previous setting.
bool allowAvx512(bool allow);

// y = softmax(x) over n floats.
void softmaxRow(const float* x, float* y, int64_t n);
// Fast exp for float vectors (relative error below 2e-7 on [-87, 88]); y may equal x.
void expInPlace(float* x, int64_t n);
float dot(const float* a, const float* b, int64_t n);
// y += a * x
void axpy(float a, const float* x, float* y, int64_t n);

}  // namespace mlx::kernels
