// Quantize, dequantize and the quantized matrix products; see Quantized.hpp for the formats.

#include "MLX/Quantized.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <vector>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/kernels/QuantKernels.hpp"

namespace mlx {
namespace {

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, text); }

constexpr float kE2M1[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

struct Params {
  int group;
  int bits;
};

Params validate(const char* op, QuantizationMode mode, std::optional<int> groupSize, std::optional<int> bitsIn) {
  const int g = groupSize.value_or(defaultGroupSize(mode));
  const int b = bitsIn.value_or(defaultBits(mode));
  checkQuantization(op, mode, g, b);
  return {g, b};
}

uint8_t encodeE2M1(float v) {
  // Nearest table entry; ties go to the smaller magnitude; saturates at 6.
  const uint8_t sign = (std::signbit(v) && v != 0.0f) ? 8 : 0;
  const float a = std::fabs(v);
  if (std::isnan(a)) return sign | 7;
  uint8_t best = 0;
  float bestErr = a;
  for (uint8_t i = 1; i < 8; ++i) {
    const float e = std::fabs(a - kE2M1[i]);
    if (e < bestErr) {
      bestErr = e;
      best = i;
    }
  }
  return best == 0 ? 0 : static_cast<uint8_t>(sign | best);
}

uint8_t encodeE8M0(float v) {
  if (!std::isfinite(v)) return 255;
  if (v <= 0) return 0;
  int e = static_cast<int>(std::round(std::log2(v)));
  e = std::clamp(e, -127, 127);
  return static_cast<uint8_t>(e + 127);
}

void putCode(uint32_t* row, int64_t i, int bits, uint32_t code) {
  const uint64_t bit = static_cast<uint64_t>(i) * bits;
  const uint64_t word = bit >> 5;
  const int shift = static_cast<int>(bit & 31);
  row[word] |= code << shift;
  if (shift + bits > 32) row[word + 1] |= code >> (32 - shift);
}

// A 2-D view of one matrix of a (possibly batched) quantized operand.
struct Operand {
  Array w, scales, biases;  // contiguous; scales/biases share a dtype
  bool hasBiases = false;
  int64_t rows = 0, cols = 0, batch = 1;
  Params p{};
  QuantizationMode mode{};

  kernels::QuantView view(int64_t index) const {
    kernels::QuantView q{};
    const int64_t wCols = w.shape(-1), sCols = scales.shape(-1);
    q.w = w.data<uint32_t>() + index * rows * wCols;
    q.scaleType = scales.dtype();
    q.scales = static_cast<const char*>(scales.rawData()) + index * rows * sCols * scales.itemsize();
    q.biases = hasBiases ? static_cast<const char*>(biases.rawData()) + index * rows * sCols * biases.itemsize() : nullptr;
    q.rows = rows;
    q.cols = cols;
    q.wStride = wCols;
    q.sStride = sCols;
    q.bits = p.bits;
    q.group = p.group;
    q.mode = mode;
    return q;
  }
};

Operand makeOperand(const char* op, const Array& w, const Array& scales, const std::optional<Array>& biases, Params p,
                    QuantizationMode mode) {
  if (w.dtype() != uint32) fail(std::string("[") + op + "] The weight matrix should be uint32 but received " + std::string(name(w.dtype())) + ".");
  if (w.ndim() < 2) fail(std::string("[") + op + "] The quantized matrix must have at least 2 dimensions.");
  if (mode == QuantizationMode::Affine) {
    if (!biases) fail(std::string("[") + op + "] Biases must be provided for affine quantization.");
    if (biases->shape() != scales.shape()) fail(std::string("[") + op + "] Shape of scales and biases does not match the matrix.");
    if (!isFloating(scales.dtype()) || !isFloating(biases->dtype()))
      fail(std::string("[") + op + "] Scales and biases must be floating point.");
  } else {
    if (biases) fail(std::string("[") + op + "] Biases must be null for quantization mode '" + std::string(toString(mode)) + "'.");
    if (scales.dtype() != uint8)
      fail(std::string("[") + op + "] Scale type must be uint8 but received type " + std::string(name(scales.dtype())) + ".");
  }
  Shape wb(w.shape().begin(), w.shape().end() - 1), sb(scales.shape().begin(), scales.shape().end() - 1);
  if (wb != sb) fail(std::string("[") + op + "] Shape of scales and biases does not match the matrix.");
  if (w.shape(-1) * 32 / p.bits != scales.shape(-1) * p.group || (w.shape(-1) * 32) % p.bits != 0)
    fail(std::string("[") + op + "] The shapes of the weight " + toString(w.shape()) + " and scales " +
         toString(scales.shape()) + " are incompatible with group size " + std::to_string(p.group) + " and " +
         std::to_string(p.bits) + " bits.");
  Operand o;
  o.w = contiguous(w);
  Dtype st = scales.dtype();
  if (biases && biases->dtype() != st) st = float32;
  o.scales = contiguous(astype(scales, st));
  if (biases) {
    o.biases = contiguous(astype(*biases, st));
    o.hasBiases = true;
  }
  o.rows = w.shape(-2);
  o.cols = w.shape(-1) * 32 / p.bits;
  o.batch = w.size() / std::max<int64_t>(w.shape(-1) * w.shape(-2), 1);
  if (w.size() == 0) o.batch = shapeSize(Shape(w.shape().begin(), w.shape().end() - 2));
  o.p = p;
  o.mode = mode;
  return o;
}

void sgemmRowMajor(bool transB, int64_t M, int64_t N, int64_t K, const float* a, const float* b, int64_t ldb, float* c,
                   int64_t ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
              static_cast<int>(K), 1.0f, a, static_cast<int>(K), b, static_cast<int>(ldb), 0.0f, c, static_cast<int>(ldc));
}

// y_i (M x N_i) = x (M x K) @ W_i^T for few rows of x and matrices of one width and format: x is
// transformed once, and the rows of all the matrices run as one parallel loop. With halves, y_i
// is scratch and halves[i] (when not null) receives it as 16-bit floats of type `half`, each
// chunk converting its own rows where they were computed.
void qmvRows(std::span<const kernels::QuantView> qs, const float* x, int64_t M, int depth, std::span<float* const> ys,
             bool mayThread, std::span<void* const> halves = {}, Dtype half = float32) {
  // The buffer is kept per thread. (A pointer, since the pool's threads would otherwise name their
  // own thread_local copy.)
  thread_local kernels::QmvInput prepared;
  kernels::QmvInput* in = &prepared;
  kernels::prepareQmv(qs[0], x, M, depth, *in);
  std::vector<int64_t> firstRow{0};
  for (const kernels::QuantView& q : qs) firstRow.push_back(firstRow.back() + q.rows);
  auto rows = [&](int64_t a, int64_t b) {
    for (size_t i = 0; i < qs.size() && a < b; ++i) {
      const int64_t lo = std::max(a, firstRow[i]), hi = std::min(b, firstRow[i + 1]);
      if (lo >= hi) continue;
      const int64_t n0 = lo - firstRow[i], n1 = hi - firstRow[i], N = qs[i].rows;
      kernels::qmv(qs[i], *in, ys[i], N, n0, n1);
      if (i < halves.size() && halves[i])
        for (int64_t m = 0; m < M; ++m) {
          const float* y = ys[i] + m * N;
          if (half == bfloat16)
            for (int64_t n = n0; n < n1; ++n) static_cast<BFloat16*>(halves[i])[m * N + n] = BFloat16(y[n]);
          else
            for (int64_t n = n0; n < n1; ++n) static_cast<Float16*>(halves[i])[m * N + n] = Float16(y[n]);
        }
    }
  };
  if (mayThread) parallelFor(firstRow.back(), std::max<int64_t>(8, 64 / std::max<int64_t>(M, 1)), rows);
  else rows(0, firstRow.back());
}

// x as contiguous float32 rows: its own data, or, for contiguous 16-bit x (the activations of a
// 16-bit checkpoint), widened exactly into a buffer kept per thread: no array operation of its
// own, which costs a decode step's serial path more than the conversion itself.
const float* floatRows(const Array& x, Array& keep) {
  const bool half = x.dtype() == bfloat16 || x.dtype() == float16;
  if (!half || !x.isContiguous()) {
    keep = contiguous(astype(x, float32));
    return keep.data<float>();
  }
  thread_local std::vector<float> buffer;
  if (buffer.size() < static_cast<size_t>(x.size())) buffer.resize(static_cast<size_t>(x.size()));  // grown, never filled again
  float* out = buffer.data();  // a plain pointer: each access to the thread_local costs a call
  const int64_t n = x.size();
  if (x.dtype() == bfloat16) {
    const BFloat16* p = x.data<BFloat16>();
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
  } else {
    const Float16* p = x.data<Float16>();
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
  }
  return out;
}

// y_i = x @ W_i^T for few rows of x (M <= 16), as arrays of types[i]: float32 results directly,
// 16-bit ones converted inside the parallel loop rather than by an operation of their own.
std::vector<Array> fewRowProducts(std::span<const kernels::QuantView> views, const Array& x, int64_t M,
                                  std::span<const Dtype> types) {
  Array keep;
  const float* xf = floatRows(x, keep);
  const int64_t total = std::accumulate(views.begin(), views.end(), int64_t{0},
                                        [&](int64_t a, const kernels::QuantView& q) { return a + M * q.rows; });
  thread_local std::vector<float> scratch;
  if (scratch.size() < static_cast<size_t>(total)) scratch.resize(static_cast<size_t>(total));
  std::vector<Array> out;
  std::vector<float*> ys;
  std::vector<void*> halves;
  const Dtype half = std::find(types.begin(), types.end(), float16) != types.end() ? float16 : bfloat16;
  int64_t at = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    Shape shape(x.shape().begin(), x.shape().end() - 1);
    shape.push_back(views[i].rows);
    const bool direct = types[i] != half;
    out.push_back(Array::empty(shape, direct ? float32 : half));
    ys.push_back(direct ? out.back().data<float>() : scratch.data() + at);
    halves.push_back(direct ? nullptr : out.back().rawData());
    at += M * views[i].rows;
  }
  qmvRows(views, xf, M, kernels::xDepth(x.dtype()), ys, true, halves, half);
  for (size_t i = 0; i < views.size(); ++i) out[i] = astype(out[i], types[i]);
  return out;
}

bool integerRows(const kernels::QuantView& q) { return q.mode == QuantizationMode::Affine && q.bits == 4; }

// y_i (M x N_i) = x (M x K) @ W_i^T for many rows of x and 4-bit affine matrices of one width: x
// is quantized once, then panels of every matrix's rows run as one parallel loop.
void qmmRows(std::span<const kernels::QuantView> qs, const float* x, int64_t M, int depth, std::span<float* const> ys,
             bool mayThread) {
  thread_local kernels::QmmInput prepared;
  kernels::QmmInput* in = &prepared;  // as in qmvRows
  kernels::prepareQmm4(x, M, qs[0].cols, qs[0].group, depth, *in);
  const int64_t lanes = kernels::qmm4PanelRows();
  std::vector<int64_t> firstPanel{0};
  for (const kernels::QuantView& q : qs) firstPanel.push_back(firstPanel.back() + (q.rows + lanes - 1) / lanes);
  // A chunk's panels go in passes of up to 8, each laid out once for all rows of x: the layout
  // stays in the cache while x passes over it, and its buffer stays small however large the
  // pool's first chunks are.
  constexpr int64_t kPass = 8;
  auto panels = [&](int64_t a, int64_t b) {
    for (size_t i = 0; i < qs.size() && a < b; ++i) {
      const int64_t lo = std::max(a, firstPanel[i]) - firstPanel[i], hi = std::min(b, firstPanel[i + 1]) - firstPanel[i];
      for (int64_t p = lo; p < hi; p += kPass)
        kernels::qmm4(qs[i], *in, ys[i], qs[i].rows, p * lanes, std::min(qs[i].rows, std::min(hi, p + kPass) * lanes));
    }
  };
  // Down to single panels at the end of the product.
  if (mayThread) parallelFor(firstPanel.back(), 1, panels);
  else panels(0, firstPanel.back());
}

// y (M x N) = x (M x K) @ W^T for W [N, K] (transpose) or x @ W for W [K, N]; depth: the integer
// kernels' byte levels of x (kernels::xDepth of x's own type).
void qmm2d(const kernels::QuantView& q, bool transpose, const float* x, int64_t M, int depth, float* y, bool mayThread) {
  auto par = [&](int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    if (mayThread) parallelFor(n, grain, fn);
    else fn(0, n);
  };
  if (transpose) {
    const int64_t N = q.rows, K = q.cols;
    if (M <= 16) {
      qmvRows({&q, 1}, x, M, depth, {&y, 1}, mayThread);
      return;
    }
    if (integerRows(q)) {
      qmmRows({&q, 1}, x, M, depth, {&y, 1}, mayThread);
      return;
    }
    // Dequantize a tile of rows in parallel, then one SGEMM per tile.
    const int64_t tile = std::max<int64_t>(64, std::min<int64_t>(N, (int64_t{4} << 20) / std::max<int64_t>(K, 1)));
    std::vector<float> buf(static_cast<size_t>(tile * K));
    for (int64_t n0 = 0; n0 < N; n0 += tile) {
      const int64_t n1 = std::min(N, n0 + tile);
      par(n1 - n0, 8, [&](int64_t a, int64_t b) { kernels::dequantizeRows(q, n0 + a, n0 + b, buf.data() + a * K); });
      sgemmRowMajor(true, M, n1 - n0, K, x, buf.data(), K, y + n0, N);
    }
    return;
  }
  const int64_t K = q.rows, N = q.cols;
  std::vector<float> buf(static_cast<size_t>(K * N));
  par(K, 8, [&](int64_t a, int64_t b) { kernels::dequantizeRows(q, a, b, buf.data() + a * N); });
  sgemmRowMajor(false, M, N, K, x, buf.data(), N, y, N);
}

// out[s] (M x N) = x[lhs[s]] (M x K) @ W[rhs[s]]^T for few rows per pair: the pairs are grouped by
// matrix, so each matrix is read once however many pairs name it. A matrix with at most 16 rows of
// input in all joins one parallel loop over the rows of all such matrices (decoding: every core
// busy on the k experts together); one with more runs as a matrix product of its own.
void gatheredByMatrix(const Operand& o, const float* x, int depth, const uint32_t* lhs, const uint32_t* rhs, int64_t pairs,
                      int64_t nx, int64_t M, float* out) {
  const int64_t K = o.cols, N = o.rows;
  std::vector<int64_t> start(static_cast<size_t>(o.batch) + 1, 0), order(static_cast<size_t>(pairs));
  auto matrixOf = [&](int64_t s) { return std::min<int64_t>(rhs[s], o.batch - 1); };
  for (int64_t s = 0; s < pairs; ++s) ++start[static_cast<size_t>(matrixOf(s)) + 1];
  for (int64_t b = 0; b < o.batch; ++b) start[b + 1] += start[b];
  std::vector<int64_t> fill(start.begin(), start.end() - 1);
  for (int64_t s = 0; s < pairs; ++s) order[fill[matrixOf(s)]++] = s;

  struct Group {
    kernels::QuantView q;
    std::vector<float> x, y;
    kernels::QmvInput in;
    int64_t first, count;
  };
  std::vector<Group> small;
  for (int64_t b = 0; b < o.batch; ++b) {
    const int64_t count = start[b + 1] - start[b];
    if (count == 0) continue;
    Group g{o.view(b), std::vector<float>(static_cast<size_t>(count * M * K)), std::vector<float>(static_cast<size_t>(count * M * N)),
            {}, start[b], count};
    for (int64_t i = 0; i < count; ++i) {
      const int64_t a = std::min<int64_t>(lhs[order[start[b] + i]], nx - 1);
      std::copy(x + a * M * K, x + (a + 1) * M * K, g.x.data() + i * M * K);
    }
    if (count * M > 16) {
      qmm2d(g.q, true, g.x.data(), count * M, depth, g.y.data(), true);
      for (int64_t i = 0; i < count; ++i)
        std::copy(g.y.data() + i * M * N, g.y.data() + (i + 1) * M * N, out + order[start[b] + i] * M * N);
    } else {
      small.push_back(std::move(g));
    }
  }
  if (small.empty()) return;
  for (Group& g : small) kernels::prepareQmv(g.q, g.x.data(), g.count * M, depth, g.in);
  parallelFor(static_cast<int64_t>(small.size()) * N, std::max<int64_t>(8, 64 / M), [&](int64_t a, int64_t b) {
    for (int64_t i = a / N; i < static_cast<int64_t>(small.size()) && i * N < b; ++i) {
      const int64_t lo = std::max(a, i * N) - i * N, hi = std::min(b, (i + 1) * N) - i * N;
      kernels::qmv(small[i].q, small[i].in, small[i].y.data(), N, lo, hi);
    }
  });
  for (const Group& g : small)
    for (int64_t i = 0; i < g.count; ++i)
      std::copy(g.y.data() + i * M * N, g.y.data() + (i + 1) * M * N, out + order[g.first + i] * M * N);
}

Dtype affineResult(const Array& x, const Array& scales, const std::optional<Array>& biases, QuantizationMode mode,
                   const char* op) {
  Dtype t = mode == QuantizationMode::Affine ? promoteTypes(x.dtype(), promoteTypes(scales.dtype(), biases->dtype()))
                                             : x.dtype();
  if (!isFloating(t)) fail(std::string("[") + op + "] Only real floating types are supported but got " + std::string(name(t)) + ".");
  return t;
}

}  // namespace

std::string_view toString(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::Affine: return "affine";
    case QuantizationMode::Mxfp4: return "mxfp4";
    case QuantizationMode::Mxfp8: return "mxfp8";
    case QuantizationMode::Nvfp4: return "nvfp4";
  }
  return "affine";
}

QuantizationMode quantizationMode(std::string_view text) {
  if (text == "affine") return QuantizationMode::Affine;
  if (text == "mxfp4") return QuantizationMode::Mxfp4;
  if (text == "mxfp8") return QuantizationMode::Mxfp8;
  if (text == "nvfp4") return QuantizationMode::Nvfp4;
  fail("[quantize] Invalid quantization mode '" + std::string(text) + "'.");
}

int defaultGroupSize(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::Affine: return 64;
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Mxfp8: return 32;
    case QuantizationMode::Nvfp4: return 16;
  }
  return 64;
}

int defaultBits(QuantizationMode mode) { return mode == QuantizationMode::Mxfp8 ? 8 : 4; }

float decodeE2M1(uint8_t code) { return (code & 8) ? -kE2M1[code & 7] : kE2M1[code & 7]; }

float decodeE4M3(uint8_t code) {
  const int e = (code >> 3) & 0xF, m = code & 7;
  const float v = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
  return (code & 0x80) ? -v : v;
}

uint8_t encodeE4M3(float v) {
  const uint8_t sign = std::signbit(v) ? 0x80 : 0;
  const float a = std::fabs(v);
  if (!(a < 448.0f)) return sign | 0x7E;  // also inf and NaN
  if (a < 0.015625f) {                    // below 2^-6: multiples of 2^-9
    const int m = static_cast<int>(std::nearbyint(a * 512.0f));
    return static_cast<uint8_t>(sign | m);  // m == 8 is exactly the smallest normal
  }
  int e = static_cast<int>(std::floor(std::log2(a)));
  float mant = a / std::ldexp(1.0f, e) - 1.0f;
  if (mant < 0) {  // log2 rounding at exact powers of two
    --e;
    mant = a / std::ldexp(1.0f, e) - 1.0f;
  }
  int m = static_cast<int>(std::nearbyint(mant * 8.0f));
  if (m == 8) {
    m = 0;
    ++e;
  }
  const int E = e + 7;
  if (E > 15 || (E == 15 && m > 6)) return sign | 0x7E;
  return static_cast<uint8_t>(sign | (E << 3) | m);
}

float decodeE8M0(uint8_t code) {
  if (code == 255) return INFINITY;
  return std::ldexp(1.0f, static_cast<int>(code) - 127);
}

void checkQuantization(std::string_view opName, QuantizationMode mode, int64_t g, int64_t b) {
  const std::string op(opName);
  if (mode == QuantizationMode::Affine) {
    if (g != 32 && g != 64 && g != 128)
      fail("[" + op + "] The requested group size " + std::to_string(g) +
           " is not supported. The supported group sizes are 32, 64, and 128.");
    if (b < 2 || b > 8 || b == 7)
      fail("[" + op + "] The requested number of bits " + std::to_string(b) +
           " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
  } else {
    const std::string m(toString(mode));
    if (g != defaultGroupSize(mode))
      fail("[" + op + "] " + m + " quantization requires group size " + std::to_string(defaultGroupSize(mode)) +
           " but got " + std::to_string(g) + ".");
    if (b != defaultBits(mode))
      fail("[" + op + "] " + m + " quantization requires bits to be " + std::to_string(defaultBits(mode)) +
           " but got " + std::to_string(b) + ".");
  }
}

PackedShapes packedShapes(const Shape& matrix, int groupSize, int bits, QuantizationMode mode) {
  checkQuantization("quantize", mode, groupSize, bits);
  if (matrix.size() < 2)
    fail("[quantize] The matrix to be quantized must have at least 2 dimension but it has only " +
         std::to_string(matrix.size()) + ".");
  const int64_t K = matrix.back();
  if (K % groupSize != 0)
    fail("[quantize] The last dimension of the matrix needs to be divisible by the quantization group size " +
         std::to_string(groupSize) + ". However the provided matrix has shape " + toString(matrix));
  PackedShapes p{matrix, matrix};
  p.weight.back() = K * bits / 32;
  p.scales.back() = K / groupSize;
  return p;
}

QuantizedMatrix quantize(const Array& w, std::optional<int> groupSize, std::optional<int> bits, QuantizationMode mode,
                         const std::optional<Array>& globalScale) {
  Params p = validate("quantize", mode, groupSize, bits);
  if (!isFloating(w.dtype()))
    fail("[quantize] Only real floating types can be quantized but w has type " + std::string(name(w.dtype())) + ".");
  const auto [wShape, sShape] = packedShapes(w.shape(), p.group, p.bits, mode);
  const int64_t K = w.shape(-1);
  float gScale = 1.0f;
  bool hasGlobal = false;
  if (globalScale) {
    if (mode != QuantizationMode::Nvfp4 || globalScale->size() != 1 || globalScale->dtype() != float32)
      fail("[quantize] A global scale is only supported for nvfp4 and must be a single float32 value.");
    gScale = globalScale->item<float>();
    hasGlobal = true;
  }
  Array wf = contiguous(astype(w, float32));
  const int64_t rows = w.size() / std::max<int64_t>(K, 1);
  const int64_t groups = K / p.group;
  const int64_t wCols = wShape.back();
  Array packed = zeros(wShape, uint32);
  const bool affine = mode == QuantizationMode::Affine;
  Array scales = Array::empty(sShape, affine ? float32 : uint8);
  Array biases = affine ? Array::empty(sShape, float32) : Array();
  const float* src = wf.data<float>();
  uint32_t* dst = packed.data<uint32_t>();
  const int n = (1 << p.bits) - 1;
  parallelFor(rows, 16, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      uint32_t* row = dst + r * wCols;
      for (int64_t g = 0; g < groups; ++g) {
        const float* v = src + r * K + g * p.group;
        const int64_t base = g * p.group;
        if (affine) {
          float lo = v[0], hi = v[0];
          for (int i = 1; i < p.group; ++i) {
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
          }
          const float step = std::max((hi - lo) / static_cast<float>(n), 1e-7f);
          const bool useLo = std::fabs(lo) > std::fabs(hi);
          const float anchor = useLo ? lo : hi;
          float s = useLo ? step : -step;
          const float k = std::nearbyint(anchor / s);
          float bias = 0.0f;
          if (k != 0.0f) {
            s = anchor / k;
            bias = anchor;
          }
          for (int i = 0; i < p.group; ++i) {
            const float c = std::clamp(std::nearbyint((v[i] - bias) / s), 0.0f, static_cast<float>(n));
            putCode(row, base + i, p.bits, static_cast<uint32_t>(c));
          }
          scales.data<float>()[r * groups + g] = s;
          biases.data<float>()[r * groups + g] = bias;
          continue;
        }
        float amax = 0.0f;
        for (int i = 0; i < p.group; ++i) amax = std::max(amax, std::fabs(v[i]));
        float scale;
        uint8_t byte;
        if (mode == QuantizationMode::Nvfp4) {
          float target = amax / 6.0f;
          if (hasGlobal) target *= 2688.0f / gScale;
          byte = encodeE4M3(target);
          scale = decodeE4M3(byte);
          if (hasGlobal) scale *= gScale / 2688.0f;
        } else if (amax == 0.0f) {
          byte = 127;
          scale = 1.0f;
        } else {
          const float target = mode == QuantizationMode::Mxfp8 ? 448.0f : 6.0f;
          byte = encodeE8M0(amax / target);
          scale = decodeE8M0(byte);
        }
        scales.data<uint8_t>()[r * groups + g] = byte;
        for (int i = 0; i < p.group; ++i) {
          const float x = scale == 0.0f ? 0.0f : v[i] / scale;
          const uint32_t c = p.bits == 4 ? encodeE2M1(x) : encodeE4M3(x);
          putCode(row, base + i, p.bits, c);
        }
      }
    }
  });
  if (!affine) return {packed, scales, std::nullopt};
  return {packed, astype(scales, w.dtype()), astype(biases, w.dtype())};
}

Array dequantize(const Array& w, const Array& scales, const std::optional<Array>& biases, std::optional<int> groupSize,
                 std::optional<int> bits, QuantizationMode mode, const std::optional<Array>& globalScale,
                 std::optional<Dtype> dtype) {
  Params p = validate("dequantize", mode, groupSize, bits);
  if (w.dtype() != uint32) fail("[dequantize] The matrix should be given as a uint32");
  Operand o = makeOperand("dequantize", w, scales, biases, p, mode);
  Dtype out = dtype.value_or(mode == QuantizationMode::Affine ? promoteTypes(scales.dtype(), biases->dtype()) : bfloat16);
  Shape shape(w.shape().begin(), w.shape().end() - 1);
  shape.push_back(o.cols);
  Array res = Array::empty(shape, float32);
  float g = 1.0f;
  if (globalScale) {
    if (mode != QuantizationMode::Nvfp4 || globalScale->size() != 1)
      fail("[dequantize] A global scale is only supported for nvfp4 and must be a single float32 value.");
    g = globalScale->item<float>() / 2688.0f;
  }
  for (int64_t b = 0; b < o.batch; ++b) {
    kernels::QuantView q = o.view(b);
    q.globalScale = g;
    float* dst = res.data<float>() + b * o.rows * o.cols;
    parallelFor(o.rows, 16, [&](int64_t r0, int64_t r1) { kernels::dequantizeRows(q, r0, r1, dst + r0 * o.cols); });
  }
  return astype(res, out);
}

namespace {
Array quantizedMatmulValue(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                           bool transpose, std::optional<int> groupSize, std::optional<int> bits, QuantizationMode mode) {
  Params p = validate("quantized_matmul", mode, groupSize, bits);
  Operand o = makeOperand("quantized_matmul", w, scales, biases, p, mode);
  const Dtype t = affineResult(x, scales, biases, mode, "quantized_matmul");
  const int64_t K = transpose ? o.cols : o.rows;
  const int64_t N = transpose ? o.rows : o.cols;
  if (x.ndim() == 0 || x.shape(-1) != K)
    fail("[quantized_matmul] Last dimension of first input with shape " + toString(x.shape()) +
         " does not match the expanded quantized matrix (" + std::to_string(K) + ", " + std::to_string(N) + ").");
  if (w.ndim() == 2 && transpose && K > 0 && x.size() / K <= 16 && x.size() > 0) {
    const kernels::QuantView view = o.view(0);
    return fewRowProducts({&view, 1}, x, x.size() / K, {&t, 1})[0];
  }
  if (w.ndim() == 2) {
    Array xf = contiguous(astype(x, float32));
    const int64_t M = K ? x.size() / K : 0;
    Shape shape(x.shape().begin(), x.shape().end() - 1);
    shape.push_back(N);
    Array out = Array::empty(shape, float32);
    if (M > 0) qmm2d(o.view(0), transpose, xf.data<float>(), M, kernels::xDepth(x.dtype()), out.data<float>(), true);
    return astype(out, t);
  }
  // Batched matrices: leading axes of x and w broadcast together.
  Array x2 = atleast2d(x);
  Shape bx(x2.shape().begin(), x2.shape().end() - 2), bw(w.shape().begin(), w.shape().end() - 2);
  Shape batch = broadcastShapes(bx, bw);
  const int64_t M = x2.shape(-2);
  Shape xs = batch;
  xs.push_back(M);
  xs.push_back(K);
  Array xf = contiguous(broadcastTo(astype(x2, float32), xs));
  Shape outShape = batch;
  outShape.push_back(M);
  outShape.push_back(N);
  Array out = Array::empty(outShape, float32);
  // Index of each batch element in w's own (possibly broadcast) leading axes.
  Array widx = contiguous(broadcastTo(reshape(arange(shapeSize(bw), int32), bw), batch));
  const int32_t* pw = widx.data<int32_t>();
  const int64_t nb = shapeSize(batch);
  const bool small = M <= 16;
  const int depth = kernels::xDepth(x.dtype());
  auto one = [&](int64_t i, bool threads) {
    qmm2d(o.view(pw[i]), transpose, xf.data<float>() + i * M * K, M, depth, out.data<float>() + i * M * N, threads);
  };
  if (small && transpose && nb >= 4) {
    parallelFor(nb, 1, [&](int64_t a, int64_t b) {
      for (int64_t i = a; i < b; ++i) one(i, false);
    });
  } else {
    for (int64_t i = 0; i < nb; ++i) one(i, true);
  }
  if (x.ndim() == 1) out = squeeze(out, -2);
  return astype(out, t);
}
}  // namespace

Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                      bool transpose, std::optional<int> groupSize, std::optional<int> bits, QuantizationMode mode) {
  Array out = [&] {
    autograd::NoGrad plain;
    return quantizedMatmulValue(x, w, scales, biases, transpose, groupSize, bits, mode);
  }();
  if (!autograd::isRecording()) return out;
  // Quantized weights are frozen: the gradient goes to x only, through the same matrix transposed.
  return autograd::record(out, {&x}, [w = autograd::detached(w), s = autograd::detached(scales), biases, transpose, groupSize,
                                      bits, mode](const Array& g) {
    return autograd::Cotangents{quantizedMatmulValue(g, w, s, biases, !transpose, groupSize, bits, mode)};
  });
}

std::vector<Array> quantizedMatmuls(const Array& x, const std::vector<QuantizedOperand>& operands,
                                    std::optional<int> groupSize, std::optional<int> bits, QuantizationMode mode) {
  std::vector<Array> out;
  const int64_t K = x.ndim() > 0 ? x.shape(-1) : 0;
  const int64_t M = K ? x.size() / K : 0;
  // While recording, each product goes its own way so that each carries its gradient.
  bool together = M > 0 && (M <= 16 || (mode == QuantizationMode::Affine && bits.value_or(4) == 4)) && operands.size() > 1 &&
                  !autograd::isRecording();
  for (const QuantizedOperand& o : operands) together = together && o.w.ndim() == 2;
  if (!together) {
    for (const QuantizedOperand& o : operands)
      out.push_back(quantizedMatmul(x, o.w, o.scales, o.biases, true, groupSize, bits, mode));
    return out;
  }
  Params p = validate("quantized_matmul", mode, groupSize, bits);
  std::vector<Operand> ops;
  std::vector<kernels::QuantView> views;
  std::vector<Dtype> types;
  for (const QuantizedOperand& o : operands) {
    ops.push_back(makeOperand("quantized_matmul", o.w, o.scales, o.biases, p, mode));
    types.push_back(affineResult(x, o.scales, o.biases, mode, "quantized_matmul"));
    if (ops.back().cols != K)
      fail("[quantized_matmul] Last dimension of first input with shape " + toString(x.shape()) +
           " does not match the expanded quantized matrix (" + std::to_string(ops.back().cols) + ", " +
           std::to_string(ops.back().rows) + ").");
    views.push_back(ops.back().view(0));
  }
  if (M <= 16) return fewRowProducts(views, x, M, types);
  Array xf = contiguous(astype(x, float32));
  std::vector<Array> results;
  std::vector<float*> ys;
  for (const Operand& o : ops) {
    Shape shape(x.shape().begin(), x.shape().end() - 1);
    shape.push_back(o.rows);
    results.push_back(Array::empty(shape, float32));
    ys.push_back(results.back().data<float>());
  }
  const int depth = kernels::xDepth(x.dtype());
  qmmRows(views, xf.data<float>(), M, depth, ys, true);
  for (size_t i = 0; i < ops.size(); ++i) out.push_back(astype(results[i], types[i]));
  return out;
}

Array gatherQMM(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                std::optional<Array> lhsIndices, std::optional<Array> rhsIndices, bool transpose,
                std::optional<int> groupSize, std::optional<int> bits, QuantizationMode mode, bool) {
  if (!lhsIndices && !rhsIndices) return quantizedMatmul(x, w, scales, biases, transpose, groupSize, bits, mode);
  Params p = validate("gather_qmm", mode, groupSize, bits);
  if (x.ndim() < 2 || w.ndim() < 2) fail("[gather_qmm] x and w must have at least 2 dimensions.");
  Operand o = makeOperand("gather_qmm", w, scales, biases, p, mode);
  const Dtype t = affineResult(x, scales, biases, mode, "gather_qmm");
  const int64_t K = transpose ? o.cols : o.rows;
  const int64_t N = transpose ? o.rows : o.cols;
  if (x.shape(-1) != K)
    fail("[gather_qmm] Last dimension of first input with shape " + toString(x.shape()) +
         " does not match the expanded quantized matrix (" + std::to_string(K) + ", " + std::to_string(N) + ").");
  const int64_t M = x.shape(-2);
  Shape lx(x.shape().begin(), x.shape().end() - 2), lw(w.shape().begin(), w.shape().end() - 2);
  const int64_t nx = shapeSize(lx), nw = shapeSize(lw);
  Array li = lhsIndices ? astype(*lhsIndices, uint32) : reshape(arange(nx, uint32), lx);
  Array ri = rhsIndices ? astype(*rhsIndices, uint32) : reshape(arange(nw, uint32), lw);
  auto bi = broadcastArrays({li, ri});
  Array l = contiguous(bi[0]), r = contiguous(bi[1]);
  Array xf = contiguous(astype(x, float32));
  Shape outShape = l.shape();
  outShape.push_back(M);
  outShape.push_back(N);
  Array out = Array::empty(outShape, float32);
  const uint32_t* pl = l.data<uint32_t>();
  const uint32_t* pr = r.data<uint32_t>();
  const int64_t ns = l.size();
  if (ns > 0 && (nx == 0 || nw == 0)) fail("[gather_qmm] Indices into an empty batch of matrices.");
  if (M <= 16 && transpose) {
    gatheredByMatrix(o, xf.data<float>(), kernels::xDepth(x.dtype()), pl, pr, ns, nx, M, out.data<float>());
  } else {
    for (int64_t s = 0; s < ns; ++s) {
      const int64_t a = std::min<int64_t>(pl[s], nx - 1), b = std::min<int64_t>(pr[s], nw - 1);
      qmm2d(o.view(b), transpose, xf.data<float>() + a * M * K, M, kernels::xDepth(x.dtype()), out.data<float>() + s * M * N,
            true);
    }
  }
  Array result = astype(out, t);
  if (!autograd::isRecording()) return result;
  // To x only (the quantized matrices are never trained): each pair's cotangent times its matrix
  // the other way round, added into the x block the pair read.
  return autograd::record(result, {&x}, [w, scales, biases, l, r, nx, M, K, transpose, groupSize, bits, mode,
                                         xShape = x.shape(), xType = x.dtype()](const Array& g) {
    const Array back = contiguous(astype(gatherQMM(g, w, scales, biases, std::nullopt, r, !transpose, groupSize, bits, mode), float32));
    Array dx = zeros({nx, M, K}, float32);
    const uint32_t* pl = l.data<uint32_t>();
    const float* src = back.data<float>();
    float* dst = dx.data<float>();
    for (int64_t s = 0; s < l.size(); ++s) {
      float* row = dst + std::min<int64_t>(pl[s], nx - 1) * M * K;
      for (int64_t i = 0; i < M * K; ++i) row[i] += src[s * M * K + i];
    }
    return autograd::Cotangents{astype(reshape(dx, xShape), xType)};
  });
}

}  // namespace mlx
