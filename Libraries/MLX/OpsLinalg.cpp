// Matrix products (float32 through OpenBLAS SGEMM), gathered products, 1-D convolution, losses and
// comparisons.

#include <cblas.h>

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/kernels/Loops.hpp"

namespace mlx {

namespace {
[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, text); }

// A 2-D float32 operand that BLAS can read directly: row-major or a transposed row-major view.
struct BlasMat {
  const float* p;
  bool trans;
  int64_t ld;
};

// `m` is a 2-D float32 view; returns it in BLAS form, copying only when neither layout fits.
BlasMat asBlas(Array& m) {
  const int64_t r = m.shape()[0], c = m.shape()[1];
  const int64_t s0 = m.strides()[0], s1 = m.strides()[1];
  if ((s1 == 1 || c == 1) && (s0 >= std::max<int64_t>(c, 1) || r == 1)) return {m.data<float>(), false, std::max<int64_t>(r == 1 ? c : s0, 1)};
  if ((s0 == 1 || r == 1) && (s1 >= std::max<int64_t>(r, 1) || c == 1)) return {m.data<float>(), true, std::max<int64_t>(c == 1 ? r : s1, 1)};
  m = copy(m);
  return {m.data<float>(), false, std::max<int64_t>(c, 1)};
}

void sgemm(Array a, Array b, float* out, int64_t ldc, float alpha = 1.0f, float beta = 0.0f) {
  const int64_t M = a.shape()[0], K = a.shape()[1], N = b.shape()[1];
  if (M == 0 || N == 0) return;
  if (K == 0) {
    if (beta == 0.0f)
      for (int64_t i = 0; i < M; ++i) std::fill(out + i * ldc, out + i * ldc + N, 0.0f);
    return;
  }
  BlasMat A = asBlas(a), B = asBlas(b);
  cblas_sgemm(CblasRowMajor, A.trans ? CblasTrans : CblasNoTrans, B.trans ? CblasTrans : CblasNoTrans,
              static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), alpha, A.p, static_cast<int>(A.ld), B.p,
              static_cast<int>(B.ld), beta, out, static_cast<int>(ldc));
}

Array lastTwo(const Array& a, const std::vector<int64_t>& batchIndex) {
  // View of a[batchIndex..., :, :], honouring broadcast (size-1) batch axes.
  const int nd = a.ndim();
  const int o = static_cast<int>(batchIndex.size()) - (nd - 2);
  int64_t off = a.offset();
  for (int i = 0; i < nd - 2; ++i)
    if (a.shape()[i] != 1) off += batchIndex[i + o] * a.strides()[i];
  return Array::view(a.storage(), {a.shape(-2), a.shape(-1)}, {a.strides()[nd - 2], a.strides()[nd - 1]}, off, a.dtype());
}

// Rows of a float16/bfloat16 matrix dotted with float32 vectors, converting 8 elements at a time:
// decoding with an unquantized 16-bit checkpoint reads each weight once instead of converting the
// whole matrix to float32 first.
template <bool IsBf16>
float dotHalf(const uint16_t* w, const float* x, int64_t k) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  auto load = [](const uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (IsBf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    else return _mm256_cvtph_ps(h);
  };
  for (; i + 16 <= k; i += 16) {
    acc0 = _mm256_fmadd_ps(load(w + i), _mm256_loadu_ps(x + i), acc0);
    acc1 = _mm256_fmadd_ps(load(w + i + 8), _mm256_loadu_ps(x + i + 8), acc1);
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(acc0, acc1));
  float t = out[0] + out[1] + out[2] + out[3] + out[4] + out[5] + out[6] + out[7];
  for (; i < k; ++i) {
    float v;
    if constexpr (IsBf16) {
      const uint32_t bits = static_cast<uint32_t>(w[i]) << 16;
      std::memcpy(&v, &bits, 4);
    } else {
      v = halfToFloat(w[i]);
    }
    t += x[i] * v;
  }
  return t;
}

// x [M, K] (float32, contiguous) times W^T for a 16-bit W stored [N, K] row-major.
Array halfGemv(const Array& x, const Array& w) {
  const int64_t M = x.shape(0), K = x.shape(1), N = w.shape(0);
  Array out = Array::empty({M, N}, Dtype::Float32);
  const uint16_t* pw = static_cast<const uint16_t*>(w.rawData());
  const float* px = x.data<float>();
  float* po = out.data<float>();
  const bool bf = w.dtype() == Dtype::BFloat16;
  parallelFor(N, 64, [&](int64_t a, int64_t b) {
    for (int64_t n = a; n < b; ++n)
      for (int64_t m = 0; m < M; ++m)
        po[m * N + n] = bf ? dotHalf<true>(pw + n * K, px + m * K, K) : dotHalf<false>(pw + n * K, px + m * K, K);
  });
  return out;
}

Array matmulValue(const Array& aIn, const Array& bIn) {
  if (aIn.ndim() == 0 || bIn.ndim() == 0) fail("[matmul] Got 0 dimension input. Inputs must have at least one dimension.");
  Dtype t = promoteTypes(aIn.dtype(), bIn.dtype());
  if (!isFloating(t)) fail("[matmul] Only real floating point types are supported but " + std::string(name(aIn.dtype())) +
                           " and " + std::string(name(bIn.dtype())) + " were provided which results in " +
                           std::string(name(t)) + ", which is not a real floating point type.");
  Array a = aIn.ndim() == 1 ? expandDims(aIn, 0) : aIn;
  Array b = bIn.ndim() == 1 ? expandDims(bIn, 1) : bIn;
  if (a.shape(-1) != b.shape(-2))
    fail("[matmul] Last dimension of first input with shape " + toString(aIn.shape()) +
         " must match second to last dimension of second input with shape " + toString(bIn.shape()) + ".");
  // A few rows against the transpose of a row-major 16-bit matrix (a Linear layer while decoding).
  if (b.ndim() == 2 && (b.dtype() == Dtype::BFloat16 || b.dtype() == Dtype::Float16) && b.strides()[0] == 1 &&
      b.strides()[1] == b.shape(0) && a.size() / std::max<int64_t>(a.shape(-1), 1) <= 8) {
    const int64_t K = a.shape(-1);
    Array rows = contiguous(astype(reshape(a, {-1, K}), Dtype::Float32));
    Array w = Array::view(b.storage(), {b.shape(1), K}, {K, 1}, b.offset(), b.dtype());
    Shape outShape(a.shape().begin(), a.shape().end() - 1);
    outShape.push_back(b.shape(1));
    Array out = reshape(halfGemv(rows, w), outShape);
    if (aIn.ndim() == 1) out = squeeze(out, -2);
    if (bIn.ndim() == 1) out = squeeze(out, -1);
    return astype(out, t);
  }
  a = astype(a, Dtype::Float32);
  b = astype(b, Dtype::Float32);
  const int64_t M = a.shape(-2), N = b.shape(-1);
  Shape batchA(a.shape().begin(), a.shape().end() - 2), batchB(b.shape().begin(), b.shape().end() - 2);
  Shape batch = broadcastShapes(batchA, batchB);
  Shape outShape = batch;
  outShape.push_back(M);
  outShape.push_back(N);
  Array out = Array::empty(outShape, Dtype::Float32);
  float* po = out.data<float>();
  const int64_t nb = shapeSize(batch);
  const bool bShared = shapeSize(batchB) == 1;
  if (bShared && (nb == 1 || a.isContiguous())) {
    // Fold a's batch into its rows.
    Array a2 = nb == 1 ? lastTwo(a, std::vector<int64_t>(batch.size(), 0)) : reshape(a, {nb * M, a.shape(-1)});
    sgemm(a2, lastTwo(b, std::vector<int64_t>(batch.size(), 0)), po, N);
  } else {
    std::vector<int64_t> idx(batch.size(), 0);
    for (int64_t i = 0; i < nb; ++i) {
      sgemm(lastTwo(a, idx), lastTwo(b, idx), po + i * M * N, N);
      for (size_t d = batch.size(); d-- > 0;) {
        if (++idx[d] < batch[d]) break;
        idx[d] = 0;
      }
    }
  }
  if (aIn.ndim() == 1) out = squeeze(out, -2);
  if (bIn.ndim() == 1) out = squeeze(out, -1);
  return astype(out, t);
}

}  // namespace

Array matmul(const Array& a, const Array& b) {
  Array out = [&] {
    autograd::NoGrad plain;
    return matmulValue(a, b);
  }();
  if (!autograd::isRecording()) return out;
  // Only the operands that need a gradient get one: a frozen weight's would be a full-size product.
  return autograd::record(out, {&a, &b}, [x = autograd::detached(a), y = autograd::detached(b), needA = a.gradNode() != nullptr,
                                          needB = b.gradNode() != nullptr](const Array& g) {
    const Array a2 = x.ndim() == 1 ? expandDims(x, 0) : x;
    const Array b2 = y.ndim() == 1 ? expandDims(y, 1) : y;
    Array g2 = x.ndim() == 1 ? expandDims(g, -2) : g;
    if (y.ndim() == 1) g2 = expandDims(g2, -1);
    autograd::Cotangents parts(2);
    if (needA) parts[0] = reshape(autograd::unbroadcast(matmul(g2, swapaxes(b2, -1, -2)), a2.shape()), x.shape());
    if (needB) parts[1] = reshape(autograd::unbroadcast(matmul(swapaxes(a2, -1, -2), g2), b2.shape()), y.shape());
    return parts;
  });
}

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  return add(multiply(matmul(a, b), Array(alpha)), multiply(c, Array(beta)));
}

Array outer(const Array& a, const Array& b) {
  return multiply(reshape(a, {-1, 1}), reshape(b, {1, -1}));
}

Array inner(const Array& a, const Array& b) {
  return sum(multiply(a, b), -1);
}

Array gatherMM(const Array& aIn, const Array& bIn, std::optional<Array> lhs, std::optional<Array> rhs, bool) {
  if (!lhs && !rhs) return matmul(aIn, bIn);
  Dtype t = promoteTypes(aIn.dtype(), bIn.dtype());
  if (!isFloating(t)) fail("[gather_mm] Only real floating point types are supported.");
  Array a = aIn.ndim() == 1 ? expandDims(aIn, 0) : aIn;
  Array b = bIn.ndim() == 1 ? expandDims(bIn, 1) : bIn;
  if (a.shape(-1) != b.shape(-2)) fail("[gather_mm] Last dimension of first input must match second to last of the second.");
  const int64_t M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  Shape lead_a(a.shape().begin(), a.shape().end() - 2), lead_b(b.shape().begin(), b.shape().end() - 2);
  const int64_t na = shapeSize(lead_a), nbm = shapeSize(lead_b);
  Array li = lhs ? astype(*lhs, Dtype::UInt32) : reshape(arange(na, Dtype::UInt32), lead_a.empty() ? Shape{} : lead_a);
  Array ri = rhs ? astype(*rhs, Dtype::UInt32) : reshape(arange(nbm, Dtype::UInt32), lead_b.empty() ? Shape{} : lead_b);
  auto bi = broadcastArrays({li, ri});
  Array l = contiguous(bi[0]), r = contiguous(bi[1]);
  Array af = contiguous(reshape(astype(a, Dtype::Float32), {na, M, K}));
  Array bf = reshape(astype(b, Dtype::Float32), {nbm, K, N});
  Shape outShape = l.shape();
  outShape.push_back(M);
  outShape.push_back(N);
  Array out = Array::empty(outShape, Dtype::Float32);
  const uint32_t* pl = l.data<uint32_t>();
  const uint32_t* pr = r.data<uint32_t>();
  for (int64_t s = 0; s < l.size(); ++s) {
    int64_t x = std::min<int64_t>(pl[s], na - 1), y = std::min<int64_t>(pr[s], nbm - 1);
    Array as = reshape(slice(af, 0, x, x + 1), {M, K});
    Array bs = Array::view(bf.storage(), {K, N}, {bf.strides()[1], bf.strides()[2]}, bf.offset() + y * bf.strides()[0],
                           Dtype::Float32);
    sgemm(as, bs, out.data<float>() + s * M * N, N);
  }
  if (aIn.ndim() == 1) out = squeeze(out, -2);
  if (bIn.ndim() == 1) out = squeeze(out, -1);
  Array result = astype(out, t);
  if (!autograd::isRecording()) return result;
  // Each pair's cotangent goes back to the matrices it multiplied: a[l] += g b[r]^T and
  // b[r] += a[l]^T g, summed over the pairs that chose the same matrix.
  const bool wantA = aIn.gradNode() != nullptr, wantB = bIn.gradNode() != nullptr;
  return autograd::record(result, {&aIn, &bIn},
                          [af = autograd::detached(af), bf = autograd::detached(bf), l, r, na, nbm, M, K, N, wantA, wantB,
                           aShape = aIn.shape(), bShape = bIn.shape(), aType = aIn.dtype(), bType = bIn.dtype()](const Array& g) {
                            const int64_t pairs = l.size();
                            Array gf = contiguous(reshape(astype(g, Dtype::Float32), {pairs, M, N}));
                            Array da = zeros({na, M, K}, Dtype::Float32), db = zeros({nbm, K, N}, Dtype::Float32);
                            const uint32_t* pl = l.data<uint32_t>();
                            const uint32_t* pr = r.data<uint32_t>();
                            for (int64_t s = 0; s < pairs; ++s) {
                              const int64_t x = std::min<int64_t>(pl[s], na - 1), y = std::min<int64_t>(pr[s], nbm - 1);
                              Array gs = Array::view(gf.storage(), {M, N}, {N, 1}, gf.offset() + s * M * N, Dtype::Float32);
                              if (wantA) {
                                Array bt = Array::view(bf.storage(), {N, K}, {bf.strides()[2], bf.strides()[1]},
                                                       bf.offset() + y * bf.strides()[0], Dtype::Float32);
                                sgemm(gs, bt, da.data<float>() + x * M * K, K, 1.0f, 1.0f);
                              }
                              if (wantB) {
                                Array at = Array::view(af.storage(), {K, M}, {1, K}, af.offset() + x * M * K, Dtype::Float32);
                                sgemm(at, gs, db.data<float>() + y * K * N, N, 1.0f, 1.0f);
                              }
                            }
                            return autograd::Cotangents{
                                wantA ? std::optional<Array>(astype(reshape(da, aShape), aType)) : std::nullopt,
                                wantB ? std::optional<Array>(astype(reshape(db, bShape), bType)) : std::nullopt};
                          });
}

Array conv1d(const Array& xIn, const Array& wIn, int stride, int padding, int dilation, int groups) {
  if (xIn.ndim() != 3 || wIn.ndim() != 3) fail("[conv1d] Input and weight must be 3-D ([N, L, C] and [O, K, C/groups]).");
  const int64_t N = xIn.shape(0), L = xIn.shape(1), Cin = xIn.shape(2);
  const int64_t Cout = wIn.shape(0), K = wIn.shape(1), Cg = wIn.shape(2);
  if (groups < 1 || Cin % groups != 0 || Cout % groups != 0 || Cg * groups != Cin)
    fail("[conv1d] Expected weight with " + std::to_string(Cin / std::max(groups, 1)) + " input channels per group, got " +
         toString(wIn.shape()) + ".");
  if (stride < 1 || dilation < 1 || padding < 0) fail("[conv1d] Invalid stride, dilation or padding.");
  Dtype t = promoteTypes(xIn.dtype(), wIn.dtype());
  const int64_t span = dilation * (K - 1) + 1;
  const int64_t Lout = (L + 2 * padding - span) / stride + 1;
  if (Lout <= 0) return zeros({N, 0, Cout}, t);
  Array x = contiguous(astype(xIn, Dtype::Float32));
  Array w = contiguous(astype(wIn, Dtype::Float32));
  Array out = Array::empty({N, Lout, Cout}, Dtype::Float32);
  const float* px = x.data<float>();
  const float* pw = w.data<float>();
  float* po = out.data<float>();
  const int64_t outPerGroup = Cout / groups;
  // Jobs are output positions times blocks of channels, so that one position (a decode step)
  // still spreads over the pool. A depthwise convolution reads its taps as [K, Cout] rows and
  // runs along the channels.
  const int64_t block = std::min<int64_t>(Cout, 512);
  const int64_t blocks = (Cout + block - 1) / block;
  const bool depthwise = Cg == 1 && outPerGroup == 1;
  const Array taps = depthwise ? contiguous(transpose(reshape(w, {Cout, K}))) : w;
  const float* pt = taps.data<float>();
  parallelFor(N * Lout * blocks, std::max<int64_t>(1, 16384 / std::max<int64_t>(block * K * Cg, 1)), [&](int64_t b, int64_t e) {
    for (int64_t job = b; job < e; ++job) {
      const int64_t r = job / blocks, co0 = job % blocks * block, co1 = std::min(Cout, co0 + block);
      const int64_t n = r / Lout, t0 = r % Lout;
      float* o = po + r * Cout;
      if (depthwise) {
        std::fill(o + co0, o + co1, 0.0f);
        for (int64_t k = 0; k < K; ++k) {
          const int64_t pos = t0 * stride + k * dilation - padding;
          if (pos < 0 || pos >= L) continue;
          const float* xi = px + (n * L + pos) * Cin;
          const float* wk = pt + k * Cout;
          for (int64_t co = co0; co < co1; ++co) o[co] += xi[co] * wk[co];
        }
        continue;
      }
      for (int64_t co = co0; co < co1; ++co) {
        const int64_t g = co / outPerGroup;
        float acc = 0;
        for (int64_t k = 0; k < K; ++k) {
          const int64_t pos = t0 * stride + k * dilation - padding;
          if (pos < 0 || pos >= L) continue;
          const float* xi = px + (n * L + pos) * Cin + g * Cg;
          const float* wi = pw + (co * K + k) * Cg;
          for (int64_t c = 0; c < Cg; ++c) acc += xi[c] * wi[c];
        }
        o[co] = acc;
      }
    }
  });
  Array result = astype(out, t);
  if (!autograd::isRecording()) return result;
  // The same walk over (row, output channel, tap, input channel), each product's cotangent added
  // back to the input element and the weight it read.
  return autograd::record(result, {&xIn, &wIn}, [x, w, N, L, Cin, Cout, K, Cg, Lout, stride, padding, dilation, outPerGroup,
                                                 needX = xIn.gradNode() != nullptr,
                                                 needW = wIn.gradNode() != nullptr](const Array& g) {
    const Array gf = contiguous(astype(g, Dtype::Float32));
    Array dx = zeros({N, L, Cin}, Dtype::Float32), dw = zeros({Cout, K, Cg}, Dtype::Float32);
    const float *px = x.data<float>(), *pw = w.data<float>(), *pg = gf.data<float>();
    float *pdx = dx.data<float>(), *pdw = dw.data<float>();
    for (int64_t r = 0; r < N * Lout; ++r) {
      const int64_t n = r / Lout, t0 = r % Lout;
      for (int64_t co = 0; co < Cout; ++co) {
        const float gv = pg[r * Cout + co];
        const int64_t grp = co / outPerGroup;
        for (int64_t k = 0; k < K; ++k) {
          const int64_t pos = t0 * stride + k * dilation - padding;
          if (pos < 0 || pos >= L) continue;
          const int64_t xi = (n * L + pos) * Cin + grp * Cg, wi = (co * K + k) * Cg;
          for (int64_t c = 0; c < Cg; ++c) {
            if (needX) pdx[xi + c] += gv * pw[wi + c];
            if (needW) pdw[wi + c] += gv * px[xi + c];
          }
        }
      }
    }
    autograd::Cotangents parts(2);
    if (needX) parts[0] = dx;
    if (needW) parts[1] = dw;
    return parts;
  });
}

Array crossEntropy(const Array& logits, const Array& targets, int axis) {
  int ax = normalizeAxis(axis, logits.ndim(), "cross_entropy");
  Array out = [&] {
    autograd::NoGrad plain;
    Array lf = astype(logits, Dtype::Float32);
    Array lse = logsumexp(lf, ax, false);
    Array picked = squeeze(takeAlongAxis(lf, expandDims(targets, ax), ax), ax);
    return astype(subtract(lse, picked), isFloating(logits.dtype()) ? logits.dtype() : Dtype::Float32);
  }();
  if (!autograd::isRecording()) return out;
  // d ce / d logits = softmax(logits) - one_hot(target)
  return autograd::record(out, {&logits}, [l = autograd::detached(logits), t = autograd::detached(targets), ax](const Array& g) {
    Array p = softmax(astype(l, Dtype::Float32), ax);
    Array classes = arange(0.0, static_cast<double>(l.shape(ax)), 1.0, Dtype::Int32);
    Shape classShape(l.ndim(), 1);
    classShape[ax] = l.shape(ax);
    Array oneHot = astype(equal(reshape(classes, classShape), expandDims(astype(t, Dtype::Int32), ax)), Dtype::Float32);
    return autograd::Cotangents{multiply(subtract(p, oneHot), expandDims(astype(g, Dtype::Float32), ax))};
  });
}

bool allClose(const Array& a, const Array& b, double rtol, double atol) {
  Shape s = broadcastShapes(a.shape(), b.shape());
  auto x = broadcastTo(astype(a, Dtype::Float32), s).toVector<float>();
  auto y = broadcastTo(astype(b, Dtype::Float32), s).toVector<float>();
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) return false;
    if (x[i] == y[i]) continue;
    if (std::fabs(x[i] - y[i]) > atol + rtol * std::fabs(y[i])) return false;
  }
  return true;
}

bool arrayEqual(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return false;
  return all(equal(a, b)).item<bool>();
}

}  // namespace mlx
