#pragma once
// Internal: the hot-path kernels. Each has a portable AVX2 build; the ones that gain from wider
// vectors also have an AVX-512 build picked at run time.

#include <cstdint>

namespace mlx::kernels {

bool hasAvx512();
// Lets tests run the AVX2 kernels on an AVX-512 machine; returns the previous setting.
bool allowAvx512(bool allow);

// y = softmax(x) over n floats; masked (-inf) entries give exactly 0, a NaN gives a NaN row.
void softmaxRow(const float* x, float* y, int64_t n);
// The largest of n floats; NaN when one of them is NaN, -inf when n is 0.
float maxRow(const float* x, int64_t n);
// The sum of exp(x - m) over n floats, partial sums added in double; stores the exps in y unless
// y is null. Entries more than 87 below m (-inf and -3.4e38 among them) give exactly 0.
double expSumRow(const float* x, float* y, int64_t n, float m);
// w = exp((x - m) / t) over n floats and their sum, summed as expSumRow sums; a quotient at most
// -87 gives exactly 0.
double temperedExpRow(const float* x, float* w, int64_t n, float m, float t);
// The offsets of the entries of w that are at least keep, in order; returns their number.
int64_t selectAtLeast(const float* w, int64_t n, float keep, uint32_t* ids);
// Fast exp for float vectors (relative error below 2e-7 on [-87, 88]); y may equal x.
void expInPlace(float* x, int64_t n);
float dot(const float* a, const float* b, int64_t n);
// y += a * x
void axpy(float a, const float* x, float* y, int64_t n);
// y += sum over t = 0..3 of a[t] * x[t * stride] (n floats).
void axpy4(const float* a, const float* x, int64_t stride, float* y, int64_t n);
// The same three with one operand stored as 16-bit floats (b, x), widened exactly to float32 as
// it is loaded, so the results equal those on that operand converted first.
enum class Half : uint8_t { F16, BF16 };
float dot(const float* a, const uint16_t* b, Half t, int64_t n);
void axpy(float a, const uint16_t* x, Half t, float* y, int64_t n);
void axpy4(const float* a, const uint16_t* x, Half t, int64_t stride, float* y, int64_t n);
// Attention over few query rows (decoding): out[i * outStride + t] = q_i . k_t for rows i < rows
// (qStride apart) and keys t < n (rows of D, kStride apart); and acc row i (accStride apart) +=
// sum over t < n of p[i * pStride + t] * v_t (rows of Dv, vStride apart), summed in key order.
// Each key or value row is loaded once for up to four query rows. Keys and values may be stored as
// 16-bit floats with the same results as their float32 copies.
void scoreRows(const float* q, int64_t qStride, int rows, const float* k, int64_t kStride, int64_t n, int64_t D, float* out,
               int64_t outStride);
void scoreRows(const float* q, int64_t qStride, int rows, const uint16_t* k, Half t, int64_t kStride, int64_t n, int64_t D,
               float* out, int64_t outStride);
void addValueRows(const float* p, int64_t pStride, int rows, const float* v, int64_t vStride, int64_t n, int64_t Dv, float* acc,
                  int64_t accStride);
void addValueRows(const float* p, int64_t pStride, int rows, const uint16_t* v, Half t, int64_t vStride, int64_t n, int64_t Dv,
                  float* acc, int64_t accStride);
// Attention over many query rows (AttentionTiles.hpp). qT holds the rows transposed, already
// scaled: element d of row i at qT[d * rowsPad + i], rowsPad a multiple of 64 (zero rows past the
// last). scoreColumns writes sT[j * rowsPad + i] = q_i . k_j for keys j < n (rows of D floats,
// kStride apart); addWeightedRows adds sum over j < n of pT[j * rowsPad + i] * v_j (rows of Dv
// floats, vStride apart) to acc row i (accStride apart) for rows i < rows.
void scoreColumns(const float* qT, int64_t rowsPad, const float* k, int64_t kStride, int64_t n, int64_t D, float* sT);
void addWeightedRows(const float* pT, int64_t rowsPad, int64_t rows, const float* v, int64_t vStride, int64_t n, int64_t Dv,
                     float* acc, int64_t accStride);
// Their AVX-512 builds (KernelsAvx512.cpp, AttentionTilesAvx512.cpp), which the functions above
// call when hasAvx512().
namespace avx512 {
void scoreColumns(const float* qT, int64_t rowsPad, const float* k, int64_t kStride, int64_t n, int64_t D, float* sT);
void addWeightedRows(const float* pT, int64_t rowsPad, int64_t rows, const float* v, int64_t vStride, int64_t n, int64_t Dv,
                     float* acc, int64_t accStride);
float dot(const float* a, const float* b, int64_t n);
void axpy(float a, const float* x, float* y, int64_t n);
void axpy4(const float* a, const float* x, int64_t stride, float* y, int64_t n);
float dot(const float* a, const uint16_t* b, Half t, int64_t n);
void axpy(float a, const uint16_t* x, Half t, float* y, int64_t n);
void axpy4(const float* a, const uint16_t* x, Half t, int64_t stride, float* y, int64_t n);
}  // namespace avx512
// The offset of the first largest (or, with largest false, smallest) of n > 0 entries, NaNs
// passed over, and 0 when the first entry is NaN: what a scan keeping each strict improvement
// gives. 16-bit entries are compared as their exact float32 values.
int64_t extremeIndex(const float* x, int64_t n, bool largest);
int64_t extremeIndex(const uint16_t* x, Half t, int64_t n, bool largest);
// y = 1 / (1 + exp(-x)) and y = x / (1 + exp(-x)) over n floats; y may equal x.
void sigmoid(const float* x, float* y, int64_t n);
void silu(const float* x, float* y, int64_t n);
// y = exp(x) over n floats, with std::exp's results outside the fast range (inf, 0, NaN).
void exp(const float* x, float* y, int64_t n);

}  // namespace mlx::kernels
