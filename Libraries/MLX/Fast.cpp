// Fused norms, rotary embedding and attention. All arithmetic is float32; results are rounded to
// the output dtype once (norms round before the weight multiply, as MLX does).

#include "MLX/Fast.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/kernels/Kernels.hpp"

namespace mlx::fast {
namespace {

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, text); }

Array asF32Rows(const Array& x) { return contiguous(astype(x, float32)); }

// Attention work units: query rows sharing a kv head are taken this many at a time; keys are
// scored this many at a time (the score block stays in L1); a key chunk of a split head is never
// shorter than kAttnMinChunk.
constexpr int64_t kAttnRowBlock = 16;
constexpr int64_t kAttnKeyBlock = 128;
constexpr int64_t kAttnMinChunk = 64;
// Without a mask array, a kv head with at least kAttnTileRows query rows (prefill) takes its rows
// in blocks of that many through the attention tiles (Kernels.hpp: scoreColumns,
// addWeightedRows), kAttnTileKeys keys at a time: each key element then serves 64 rows from a
// register instead of four, and the softmax runs across rows as vectors.
constexpr int64_t kAttnTileRows = 64;
constexpr int64_t kAttnTileKeys = 64;

// Key or value rows as stored: float32, or float16/bfloat16 widened to float32 as the kernels load
// them (a 16-bit cache is never converted whole). Offsets count elements.
struct KvRows {
  const float* f32 = nullptr;
  const uint16_t* h16 = nullptr;
  kernels::Half half = kernels::Half::F16;
  int64_t s0 = 0, s1 = 0, s2 = 0;

  explicit KvRows(const Array& a) : s0(a.strides()[0]), s1(a.strides()[1]), s2(a.strides()[2]) {
    if (a.dtype() == float32) {
      f32 = a.data<float>();
    } else {
      h16 = static_cast<const uint16_t*>(a.rawData());
      half = a.dtype() == float16 ? kernels::Half::F16 : kernels::Half::BF16;
    }
  }
  float dot(const float* q, int64_t at, int64_t n) const {
    return f32 ? kernels::dot(q, f32 + at, n) : kernels::dot(q, h16 + at, half, n);
  }
  // Rows at, at + s2, ... (n of them) against `rows` query rows qs, qStride apart: row i's
  // scores at out + i * outStride.
  void scoreRows(int64_t at, const float* qs, int64_t qStride, int rows, int64_t n, int64_t D, float* out, int64_t outStride) const {
    f32 ? kernels::scoreRows(qs, qStride, rows, f32 + at, s2, n, D, out, outStride)
        : kernels::scoreRows(qs, qStride, rows, h16 + at, half, s2, n, D, out, outStride);
  }
  // acc rows += p rows times rows at, at + s2, ... (n of them).
  void addRows(const float* p, int64_t pStride, int rows, int64_t at, int64_t n, int64_t w, float* acc, int64_t accStride) const {
    f32 ? kernels::addValueRows(p, pStride, rows, f32 + at, s2, n, w, acc, accStride)
        : kernels::addValueRows(p, pStride, rows, h16 + at, half, s2, n, w, acc, accStride);
  }
  void axpy(float a, int64_t at, float* y, int64_t n) const {
    f32 ? kernels::axpy(a, f32 + at, y, n) : kernels::axpy(a, h16 + at, half, y, n);
  }
  void axpy4(const float* a, int64_t at, float* y, int64_t n) const {
    f32 ? kernels::axpy4(a, f32 + at, s2, y, n) : kernels::axpy4(a, h16 + at, half, s2, y, n);
  }
  // n rows of width w from at as float32: in place, or widened into buf (n x w); sets stride.
  const float* rows(int64_t at, int64_t n, int64_t w, std::vector<float>& buf, int64_t& stride) const {
    if (f32) {
      stride = s2;
      return f32 + at;
    }
    buf.assign(static_cast<size_t>(n * w), 0.0f);
    for (int64_t j = 0; j < n; ++j) kernels::axpy(1.0f, h16 + at + j * s2, half, buf.data() + j * w, w);
    stride = w;
    return buf.data();
  }
};

// rmsNorm with a 16-bit result: the float32 norm, rounded, times the weight in float32, rounded
// again (as multiplying the rounded norm by the weight would), in one pass into one array. Rows
// are widened into a buffer kept per thread, so the sums of squares are those of a float32 copy.
template <class T>
void rmsNormRows(const Array& x, const T* w, float eps, T* out, int64_t rows, int64_t n) {
  const Dtype xt = x.dtype();
  const void* base = x.rawData();
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(n));
    for (int64_t r = b; r < e; ++r) {
      const float* xr = static_cast<const float*>(base) + r * n;
      if (xt != float32) {
        const T* src = static_cast<const T*>(base) + r * n;
        for (int64_t i = 0; i < n; ++i) row[static_cast<size_t>(i)] = static_cast<float>(src[i]);
        xr = row.data();
      }
      const float ms = kernels::dot(xr, xr, n) / static_cast<float>(n);
      const float s = 1.0f / std::sqrt(ms + eps);
      T* yr = out + r * n;
      if (w) {
        for (int64_t i = 0; i < n; ++i) yr[i] = T(static_cast<float>(T(xr[i] * s)) * static_cast<float>(w[i]));
      } else {
        for (int64_t i = 0; i < n; ++i) yr[i] = T(xr[i] * s);
      }
    }
  });
}

Array rmsNormHalf(const Array& x, const std::optional<Array>& weight, float eps, Dtype outType) {
  const int64_t n = x.shape(-1);
  // Read as stored when x is float32 or already of the result's type, else converted once.
  Array xs = contiguous(x.dtype() == float32 || x.dtype() == outType ? x : astype(x, float32));
  Array out = Array::empty(x.shape(), outType);
  Array w;
  if (weight) w = contiguous(astype(*weight, outType));
  const int64_t rows = n ? xs.size() / n : 0;
  if (outType == bfloat16)
    rmsNormRows<BFloat16>(xs, weight ? w.data<BFloat16>() : nullptr, eps, out.data<BFloat16>(), rows, n);
  else
    rmsNormRows<Float16>(xs, weight ? w.data<Float16>() : nullptr, eps, out.data<Float16>(), rows, n);
  return out;
}

Array rmsNormValue(const Array& x, const std::optional<Array>& weight, float eps) {
  if (x.ndim() == 0) fail("[rms_norm] Input must have at least one dimension.");
  const int64_t n = x.shape(-1);
  if (weight && (weight->ndim() != 1 || weight->shape(0) != n))
    fail("[rms_norm] weight must have the same size as the last dimension of x but has " + toString(weight->shape()) + ".");
  Dtype outType = weight ? promoteTypes(x.dtype(), weight->dtype()) : x.dtype();
  if (!isFloating(outType)) fail("[rms_norm] Received unsupported type " + std::string(name(outType)) + ".");
  if (outType == float16 || outType == bfloat16) return rmsNormHalf(x, weight, eps, outType);
  Array xf = asF32Rows(x);
  Array y = Array::empty(x.shape(), float32);
  const int64_t rows = n ? xf.size() / n : 0;
  const float* px = xf.data<float>();
  float* py = y.data<float>();
  // In float32 the rounding before the weight multiply is exact, so the weight joins the pass.
  Array wf;
  const float* pw = nullptr;
  if (weight && outType == float32) {
    wf = contiguous(astype(*weight, float32));
    pw = wf.data<float>();
  }
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      const float* xr = px + r * n;
      const float ms = kernels::dot(xr, xr, n) / static_cast<float>(n);
      const float s = 1.0f / std::sqrt(ms + eps);
      float* yr = py + r * n;
      if (pw) {
        for (int64_t i = 0; i < n; ++i) yr[i] = (xr[i] * s) * pw[i];
      } else {
        for (int64_t i = 0; i < n; ++i) yr[i] = xr[i] * s;
      }
    }
  });
  if (pw) return y;
  Array out = astype(y, outType);
  if (weight) out = multiply(out, astype(*weight, outType));
  return out;
}

Array layerNormValue(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps) {
  if (x.ndim() == 0) fail("[layer_norm] Input must have at least one dimension.");
  const int64_t n = x.shape(-1);
  for (const auto* p : {&weight, &bias})
    if (*p && ((*p)->ndim() != 1 || (*p)->shape(0) != n))
      fail("[layer_norm] weight and bias must have the same size as the last dimension of x.");
  Dtype outType = x.dtype();
  if (weight) {
    outType = promoteTypes(outType, weight->dtype());
    if (bias) outType = promoteTypes(outType, bias->dtype());
  }
  Array xf = asF32Rows(x);
  Array y = Array::empty(x.shape(), float32);
  const int64_t rows = n ? xf.size() / n : 0;
  const float* px = xf.data<float>();
  float* py = y.data<float>();
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      const float* xr = px + r * n;
      float mu = 0;
      for (int64_t i = 0; i < n; ++i) mu += xr[i];
      mu /= static_cast<float>(n);
      float v = 0;
      for (int64_t i = 0; i < n; ++i) v += (xr[i] - mu) * (xr[i] - mu);
      const float s = 1.0f / std::sqrt(v / static_cast<float>(n) + eps);
      float* yr = py + r * n;
      for (int64_t i = 0; i < n; ++i) yr[i] = (xr[i] - mu) * s;
    }
  });
  Array out = astype(y, outType);
  if (weight) out = multiply(out, astype(*weight, outType));
  if (bias) out = add(out, astype(*bias, outType));
  return out;
}


Array ropeImpl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
               const std::vector<int64_t>& offsets, const std::optional<Array>& freqs) {
  if (x.ndim() < 3) fail("[rope] Input must have at least 3 dimensions but got input with " + std::to_string(x.ndim()) + " dimensions.");
  const int64_t D = x.shape(-1), T = x.shape(-2), B = x.shape(0);
  if (dims <= 0 || dims % 2 != 0 || dims > D) fail("[rope] dims must be a positive even number no larger than the last axis.");
  if (base.has_value() == freqs.has_value()) fail("[rope] Exactly one of base or freqs must be provided.");
  if (!isFloating(x.dtype())) fail("[rope] Input must be a floating type.");
  const int64_t half = dims / 2;
  if (freqs && (freqs->ndim() != 1 || freqs->shape(0) != half))
    fail("[rope] freqs must be one-dimensional with size dims / 2.");
  // A 16-bit x is read and written as stored (rounded once, as a float32 result converted
  // would be): no float32 copies around the rotation.
  const Dtype dt = x.dtype();
  const bool half16 = dt == float16 || dt == bfloat16;
  Array xf = half16 ? contiguous(x) : asF32Rows(x);
  Array y = Array::empty(xf.shape(), half16 ? dt : float32);
  const int64_t perBatch = B * T * D != 0 ? xf.size() / (B * T * D) : 0;  // heads (and any middle axes)
  const int64_t rows = B * perBatch * T;
  // Every head at one position turns by the same angles: cosines and sines once per position.
  // A decode step turns the queries and keys of every layer by the same angles, so the caller's
  // thread keeps its last (small) table of a base frequency.
  const int64_t positions = static_cast<int64_t>(offsets.size()) * T;
  struct Table {
    float base = 0, scale = 0;
    int64_t dims = 0, T = 0;
    std::vector<int64_t> offsets;
    std::vector<float> cs;
  };
  thread_local Table last;
  constexpr int64_t kKeptTable = 16384;  // floats
  const bool keep = !freqs && positions * half * 2 <= kKeptTable;
  const bool hit = keep && !last.cs.empty() && last.base == *base && last.scale == scale && last.dims == dims &&
                   last.T == T && last.offsets == offsets;
  std::vector<float> fresh;
  if (!hit) {
    std::vector<float> inv(half);
    if (freqs) {
      auto f = freqs->toVector<float>();
      for (int64_t i = 0; i < half; ++i) inv[i] = 1.0f / f[i];
    } else {
      for (int64_t i = 0; i < half; ++i)
        inv[i] = std::pow(*base, -static_cast<float>(2 * i) / static_cast<float>(dims));
    }
    fresh.resize(static_cast<size_t>(positions * half * 2));
    parallelFor(positions, std::max<int64_t>(1, 1024 / std::max<int64_t>(half, 1)), [&](int64_t pb, int64_t pe) {
      for (int64_t pi = pb; pi < pe; ++pi) {
        const float p = static_cast<float>(pi % T + offsets[pi / T]) * scale;
        float* c = fresh.data() + pi * half * 2;
        for (int64_t i = 0; i < half; ++i) {
          const float th = p * inv[i];
          c[i] = std::cos(th);
          c[half + i] = std::sin(th);
        }
      }
    });
    if (keep) {
      last.cs.clear();  // an exception below leaves no half-updated key behind
      last.base = *base;
      last.scale = scale;
      last.dims = dims;
      last.T = T;
      last.offsets = offsets;
      last.cs = std::move(fresh);
    }
  }
  const std::vector<float>& cs = keep ? last.cs : fresh;
  auto turn = [&](auto tag) {
    using E = decltype(tag);
    const E* px = xf.data<E>();
    E* py = y.data<E>();
    parallelFor(rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(D, 1)), [&](int64_t rb, int64_t re) {
      for (int64_t r = rb; r < re; ++r) {
        const int64_t t = r % T;
        const int64_t b = r / (perBatch * T);
        const float* c = cs.data() + ((offsets.size() == 1 ? 0 : b) * T + t) * half * 2;
        const float* sn = c + half;
        const E* xr = px + r * D;
        E* yr = py + r * D;
        for (int64_t i = 0; i < half; ++i) {
          const int64_t ia = traditional ? 2 * i : i;
          const int64_t ic = traditional ? 2 * i + 1 : i + half;
          const float a = static_cast<float>(xr[ia]), d = static_cast<float>(xr[ic]);
          yr[ia] = E(a * c[i] - d * sn[i]);
          yr[ic] = E(a * sn[i] + d * c[i]);
        }
        for (int64_t d = dims; d < D; ++d) yr[d] = xr[d];
      }
    });
  };
  if (dt == bfloat16) turn(BFloat16{});
  else if (dt == float16) turn(Float16{});
  else turn(0.0f);
  return half16 ? y : astype(y, dt);
}

// A rotation's transpose is the rotation by the opposite angles: the same positions scaled by -1.
Array ropeWithGrad(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
                   const std::vector<int64_t>& offsets, const std::optional<Array>& freqs) {
  Array out = ropeImpl(x, dims, traditional, base, scale, offsets, freqs);
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&x}, [=](const Array& g) {
    return autograd::Cotangents{ropeImpl(g, dims, traditional, base, -scale, offsets, freqs)};
  });
}

}  // namespace

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs) {
  return ropeWithGrad(x, dims, traditional, base, scale, {offset}, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs) {
  if (!isInteger(offset.dtype())) fail("[rope] offset must be an integer array.");
  if (offset.ndim() > 1 || (offset.ndim() == 1 && offset.shape(0) != x.shape(0) && offset.shape(0) != 1))
    fail("[rope] offset must be a scalar or have one entry per batch row.");
  return ropeWithGrad(x, dims, traditional, base, scale, offset.toVector<int64_t>(), freqs);
}

namespace {
Array attentionValue(const Array& q, const Array& k, const Array& v, float scale, std::string_view maskMode,
                     const std::optional<Array>& maskArray, const std::optional<Array>& sinks) {
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    fail("[scaled_dot_product_attention] queries, keys and values must be 4-D ([B, N, L, D]).");
  const int64_t B = q.shape(0), Nq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  const int64_t Nkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  if (k.shape(0) != B || v.shape(0) != B || v.shape(1) != Nkv || v.shape(2) != Lk || k.shape(3) != D)
    fail("[scaled_dot_product_attention] keys and values do not match the queries: " + toString(q.shape()) + ", " +
         toString(k.shape()) + ", " + toString(v.shape()) + ".");
  if (Nkv == 0 || Nq % Nkv != 0)
    fail("[scaled_dot_product_attention] The number of query heads must be a multiple of the number of key/value heads.");
  Dtype t = promoteTypes(q.dtype(), promoteTypes(k.dtype(), v.dtype()));
  if (!isFloating(t)) fail("[scaled_dot_product_attention] Inputs must be floating point.");
  const bool causal = maskMode == "causal";
  if (!maskMode.empty() && !causal)
    fail("[scaled_dot_product_attention] Invalid mask_mode " + std::string(maskMode) + ". Must be 'causal', or an array.");
  Array mask;
  bool boolMask = false;
  if (maskArray) {
    if (maskArray->ndim() > 4) fail("[scaled_dot_product_attention] The mask must have at most 4 dimensions.");
    boolMask = maskArray->dtype() == Dtype::Bool;
    if (!boolMask && promoteTypes(maskArray->dtype(), t) != t)
      fail("[scaled_dot_product_attention] Mask type must promote to output type " + std::string(name(t)) + ".");
    mask = broadcastTo(boolMask ? *maskArray : astype(*maskArray, float32), {B, Nq, Lq, Lk});
  }
  std::vector<float> sinkVals;
  if (sinks) sinkVals = sinks->toVector<float>();
  // Keys and values are read in place when their rows are contiguous (a cache buffer), in float32,
  // float16 or bfloat16; other layouts are copied, other types converted to float32.
  auto rowsView = [](const Array& a) {
    const Dtype d = a.dtype();
    Array f = d == float32 || d == float16 || d == bfloat16 ? a : astype(a, float32);
    return f.strides()[3] == 1 ? f : contiguous(f);
  };
  Array qf = asF32Rows(q), kf = rowsView(k), vf = rowsView(v);
  Array out = Array::empty({B, Nq, Lq, Dv}, float32);
  if (out.size() == 0) return astype(out, t);
  float* po = out.data<float>();
  if (Lk == 0) {
    std::fill(po, po + out.size(), 0.0f);
    return astype(out, t);
  }

  // The query rows of one kv head (its r query heads times Lq positions) are consecutive in q and
  // in the output; they are taken in blocks, and each block reads its head's keys and values once.
  // When blocks are too few to keep every core busy, the keys are split into chunks whose partial
  // softmax results (running max, weight sum, weighted value sum) are merged afterwards.
  const int64_t r = Nq / Nkv;
  const int64_t G = r * Lq;
  const bool tiled = !maskArray && G >= kAttnTileRows;
  const int64_t RB = std::min<int64_t>(G, tiled ? kAttnTileRows : kAttnRowBlock);
  const int64_t rowBlocks = (G + RB - 1) / RB;
  const int64_t units = B * Nkv * rowBlocks;
  const int64_t wanted = (int64_t{threadCount()} * 4 + units - 1) / units;
  int64_t chunks = std::clamp<int64_t>(wanted, 1, (Lk + kAttnMinChunk - 1) / kAttnMinChunk);
  const int64_t chunkLen = (Lk + chunks - 1) / chunks;
  chunks = (Lk + chunkLen - 1) / chunkLen;
  const int64_t W = Dv + 2;  // a partial: max, weight sum, Dv weighted values
  std::vector<float> partials(chunks > 1 ? static_cast<size_t>(units * chunks * RB * W) : 0);
  std::unique_ptr<std::atomic<int64_t>[]> pending(chunks > 1 ? new std::atomic<int64_t>[units] : nullptr);
  for (int64_t u = 0; chunks > 1 && u < units; ++u) pending[u].store(chunks, std::memory_order_relaxed);

  const float lowest = std::numeric_limits<float>::lowest();
  const float* pq = qf.data<float>();
  const KvRows kr(kf), vr(vf);
  const bool hasMask = maskArray.has_value();
  const Strides ms = hasMask ? mask.strides() : Strides{0, 0, 0, 0};
  const bool* pmb = hasMask && boolMask ? mask.data<bool>() : nullptr;
  const float* pmf = hasMask && !boolMask ? mask.data<float>() : nullptr;
  // Keys query row i of a head may see: all, or up to the lower-right causal diagonal.
  auto limitOf = [&](int64_t i) { return causal ? std::clamp<int64_t>(i + (Lk - Lq) + 1, 0, Lk) : Lk; };

  // Writes one output row from its partials: weights are rescaled to the overall max (which
  // includes the head's sink), and a row that may see no key averages every value row.
  auto finish = [&](int64_t b, int64_t hk, int64_t g, const float* part, int64_t stride, int64_t count) {
    const int64_t h = hk * r + g / Lq, i = g % Lq;
    float* o = po + ((b * Nq + hk * r) * Lq + g) * Dv;
    std::fill(o, o + Dv, 0.0f);
    if (limitOf(i) == 0) {
      const int64_t vb = b * vr.s0 + hk * vr.s1;
      for (int64_t j = 0; j < Lk; ++j) vr.axpy(1.0f / static_cast<float>(Lk), vb + j * vr.s2, o, Dv);
      return;
    }
    float m = lowest;
    for (int64_t c = 0; c < count; ++c) m = std::max(m, part[c * stride]);
    const float sink = sinks ? sinkVals[h] : lowest;
    if (sinks) m = std::max(m, sink);
    float total = sinks ? std::exp(sink - m) : 0.0f;
    for (int64_t c = 0; c < count; ++c) {
      const float* pc = part + c * stride;
      if (pc[1] == 0.0f) continue;
      const float f = std::exp(pc[0] - m);
      total += pc[1] * f;
      kernels::axpy(f, pc + 2, o, Dv);
    }
    const float inv = 1.0f / total;
    for (int64_t d = 0; d < Dv; ++d) o[d] *= inv;
  };

  // One task of the tiled path: rows g0 .. g0 + rows - 1 of kv head hk against keys [j0, j1), into
  // acc (rows of W: running max, weight sum, weighted values).
  auto tiledTask = [&](int64_t b, int64_t hk, int64_t g0, int64_t rows, int64_t j0, int64_t j1, float* acc) {
    constexpr int64_t P = kAttnTileRows, KB = kAttnTileKeys;
    thread_local std::vector<float> qT, sT, kBuf, vBuf;
    qT.assign(static_cast<size_t>(D * P), 0.0f);
    sT.resize(static_cast<size_t>(KB * P));
    const float* qb = pq + ((b * Nq + hk * r) * Lq + g0) * D;
    int64_t limits[P];
    float m[P], l[P];
    int64_t firstLimit = Lk;
    for (int64_t g = 0; g < rows; ++g) {
      for (int64_t d = 0; d < D; ++d) qT[d * P + g] = qb[g * D + d] * scale;
      limits[g] = limitOf((g0 + g) % Lq);
      firstLimit = std::min(firstLimit, limits[g]);
    }
    for (int64_t g = 0; g < P; ++g) {
      m[g] = lowest;
      l[g] = 0.0f;
      std::fill(acc + g * W, acc + (g + 1) * W, 0.0f);
    }
    const int64_t kb = b * kr.s0 + hk * kr.s1, vb = b * vr.s0 + hk * vr.s1;
    float* s = sT.data();
    for (int64_t kb0 = j0; kb0 < j1; kb0 += KB) {
      const int64_t n = std::min(KB, j1 - kb0);
      int64_t kStride = 0, vStride = 0;
      const float* keys = kr.rows(kb + kb0 * kr.s2, n, D, kBuf, kStride);
      kernels::scoreColumns(qT.data(), P, keys, kStride, n, D, s);
      // Keys past a row's causal limit: out of its max, and exactly 0 after the exponential.
      auto masked = [&](float value) {
        for (int64_t j = std::max<int64_t>(0, firstLimit - kb0); j < n; ++j)
          for (int64_t g = 0; g < rows; ++g)
            if (kb0 + j >= limits[g]) s[j * P + g] = value;
      };
      masked(-std::numeric_limits<float>::infinity());
      float top[P];
      std::copy(m, m + P, top);
      for (int64_t j = 0; j < n; ++j)
        for (int64_t g = 0; g < P; ++g) top[g] = s[j * P + g] > top[g] ? s[j * P + g] : top[g];
      for (int64_t g = 0; g < rows; ++g)
        if (top[g] > m[g]) {
          // A larger max: what was summed so far shrinks by exp(old - new).
          const float f = std::exp(m[g] - top[g]);
          l[g] *= f;
          for (float* a = acc + g * W + 2; a < acc + (g + 1) * W; ++a) *a *= f;
          m[g] = top[g];
        }
      for (int64_t j = 0; j < n; ++j)
        for (int64_t g = 0; g < P; ++g) s[j * P + g] -= g < rows ? m[g] : top[g];
      kernels::expInPlace(s, n * P);
      masked(0.0f);
      for (int64_t j = 0; j < n; ++j)
        for (int64_t g = 0; g < P; ++g) l[g] += s[j * P + g];
      const float* values = vr.rows(vb + kb0 * vr.s2, n, Dv, vBuf, vStride);
      kernels::addWeightedRows(s, P, rows, values, vStride, n, Dv, acc + 2, W);
    }
    for (int64_t g = 0; g < rows; ++g) {
      acc[g * W] = m[g];
      acc[g * W + 1] = l[g];
    }
  };

  parallelFor(units * chunks, 1, [&](int64_t tb, int64_t te) {
    thread_local std::vector<float> qs, scores, acc;
    qs.resize(static_cast<size_t>(RB * D));
    scores.resize(static_cast<size_t>(RB * kAttnKeyBlock));
    acc.resize(static_cast<size_t>((tiled ? kAttnTileRows : RB) * W));
    for (int64_t task = tb; task < te; ++task) {
      const int64_t c = task % chunks, u = task / chunks;
      const int64_t blk = u % rowBlocks, hk = (u / rowBlocks) % Nkv, b = u / (rowBlocks * Nkv);
      const int64_t g0 = blk * RB, rows = std::min(RB, G - g0);
      if (tiled) {
        int64_t blockLimit = 0;
        for (int64_t g = 0; g < rows; ++g) blockLimit = std::max(blockLimit, limitOf((g0 + g) % Lq));
        const int64_t j0 = c * chunkLen;
        tiledTask(b, hk, g0, rows, j0, std::min({Lk, j0 + chunkLen, blockLimit}), acc.data());
      } else {
        const int64_t kb = b * kr.s0 + hk * kr.s1;
        const int64_t vb = b * vr.s0 + hk * vr.s1;
        const float* qb = pq + ((b * Nq + hk * r) * Lq + g0) * D;
        int64_t limits[kAttnRowBlock];
        int64_t blockLimit = 0;
        for (int64_t g = 0; g < rows; ++g) {
          for (int64_t d = 0; d < D; ++d) qs[g * D + d] = qb[g * D + d] * scale;
          limits[g] = limitOf((g0 + g) % Lq);
          blockLimit = std::max(blockLimit, limits[g]);
          float* a = acc.data() + g * W;
          a[0] = lowest;
          std::fill(a + 1, a + W, 0.0f);
        }
        const int64_t j0 = c * chunkLen, j1 = std::min({Lk, j0 + chunkLen, blockLimit});
        for (int64_t kb0 = j0; kb0 < j1; kb0 += kAttnKeyBlock) {
          const int64_t n = std::min(kAttnKeyBlock, j1 - kb0);
          // Scores: each key row is read once for up to four query rows, a few keys side by side.
          kr.scoreRows(kb + kb0 * kr.s2, qs.data(), D, static_cast<int>(rows), n, D, scores.data(), kAttnKeyBlock);
          // The keys each row may see; those every row of the block sees go through the values together.
          int64_t seen[kAttnRowBlock], common = n;
          for (int64_t g = 0; g < rows; ++g) {
            seen[g] = std::clamp<int64_t>(limits[g] - kb0, 0, n);
            common = std::min(common, seen[g]);
          }
          for (int64_t g = 0; g < rows; ++g) {
            const int64_t valid = seen[g];
            if (valid == 0) continue;
            float* s = scores.data() + g * kAttnKeyBlock;
            if (hasMask) {
              const int64_t gg = g0 + g, h = hk * r + gg / Lq, i = gg % Lq;
              const int64_t base = b * ms[0] + h * ms[1] + i * ms[2] + kb0 * ms[3];
              if (pmb) {
                for (int64_t j = 0; j < valid; ++j)
                  if (!pmb[base + j * ms[3]]) s[j] = lowest;
              } else {
                for (int64_t j = 0; j < valid; ++j) s[j] += pmf[base + j * ms[3]];
              }
            }
            float* a = acc.data() + g * W;
            float m = a[0];
            for (int64_t j = 0; j < valid; ++j) m = std::max(m, s[j]);
            if (m > a[0]) {
              // A larger max: what was summed so far shrinks by exp(old - new).
              const float f = std::exp(a[0] - m);
              for (int64_t d = 1; d < W; ++d) a[d] *= f;
              a[0] = m;
            }
            for (int64_t j = 0; j < valid; ++j) s[j] -= m;
            kernels::expInPlace(s, valid);
            float sum = 0.0f;
            for (int64_t j = 0; j < valid; ++j) sum += s[j];
            a[1] += sum;
          }
          // Values: each value row once for every row of the block, then each row's own further keys
          // in the same order.
          vr.addRows(scores.data(), kAttnKeyBlock, static_cast<int>(rows), vb + kb0 * vr.s2, common, Dv, acc.data() + 2, W);
          for (int64_t g = 0; g < rows; ++g) {
            const int64_t valid = seen[g];
            const float* s = scores.data() + g * kAttnKeyBlock;
            float* a = acc.data() + g * W + 2;
            int64_t j = common;
            for (; j + 4 <= valid; j += 4) vr.axpy4(s + j, vb + (kb0 + j) * vr.s2, a, Dv);
            for (; j < valid; ++j) vr.axpy(s[j], vb + (kb0 + j) * vr.s2, a, Dv);
          }
        }
      }
      if (chunks == 1) {
        for (int64_t g = 0; g < rows; ++g) finish(b, hk, g0 + g, acc.data() + g * W, W, 1);
        continue;
      }
      float* p = partials.data() + (u * chunks + c) * RB * W;
      std::copy(acc.data(), acc.data() + rows * W, p);
      // The last chunk of a unit to finish merges them all, saving a second pass over the pool.
      if (pending[u].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        for (int64_t g = 0; g < rows; ++g)
          finish(b, hk, g0 + g, partials.data() + (u * chunks * RB + g) * W, RB * W, chunks);
      }
    }
  });
  return astype(out, t);
}

// Attention's backward pass, recomputed from the inputs in float32 with the query heads of each
// key-value head grouped: scores S [B, Nkv, r, Lq, Lk], weights P, output P V.
autograd::Cotangents attentionVjp(const Array& g, const Array& q, const Array& k, const Array& v, float scale, bool causal,
                                  const std::optional<Array>& maskArray, const std::optional<Array>& sinks) {
  const int64_t B = q.shape(0), Nq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  const int64_t Nkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3), r = Nq / Nkv;
  const Array q5 = reshape(astype(q, float32), {B, Nkv, r, Lq, D});
  const Array k5 = expandDims(astype(k, float32), 2);
  const Array v5 = expandDims(astype(v, float32), 2);
  Array scores = multiply(matmul(q5, swapaxes(k5, -1, -2)), Array(scale));
  const float lowest = -std::numeric_limits<float>::infinity();
  if (causal) {
    Array rows = reshape(arange(0.0, static_cast<double>(Lq), 1.0, int32), {Lq, 1});
    Array cols = reshape(arange(0.0, static_cast<double>(Lk), 1.0, int32), {1, Lk});
    scores = where(lessEqual(cols, add(rows, Array(static_cast<int>(Lk - Lq)))), scores, Array(lowest));
  }
  if (maskArray) {
    Array m = reshape(broadcastTo(*maskArray, {B, Nq, Lq, Lk}), {B, Nkv, r, Lq, Lk});
    scores = m.dtype() == Dtype::Bool ? where(m, scores, Array(lowest)) : add(scores, astype(m, float32));
  }
  Array top = max(scores, -1, true);
  Array sinkLogits;
  if (sinks) {
    sinkLogits = reshape(astype(*sinks, float32), {1, Nkv, r, 1, 1});
    top = maximum(top, sinkLogits);
  }
  Array e = exp(subtract(scores, top));
  Array total = sum(e, -1, true);
  if (sinks) total = add(total, exp(subtract(sinkLogits, top)));
  const Array p = divide(e, total);
  const Array g5 = reshape(astype(g, float32), {B, Nkv, r, Lq, Dv});
  Array dv = sum(matmul(swapaxes(p, -1, -2), g5), 2);
  Array dp = matmul(g5, swapaxes(v5, -1, -2));
  Array ds = multiply(p, subtract(dp, sum(multiply(dp, p), -1, true)));
  Array dq = reshape(multiply(matmul(ds, k5), Array(scale)), {B, Nq, Lq, D});
  Array dk = multiply(sum(matmul(swapaxes(ds, -1, -2), q5), 2), Array(scale));
  return {dq, dk, dv};
}
}  // namespace

Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps) {
  Array out = [&] {
    autograd::NoGrad plain;
    return rmsNormValue(x, weight, eps);
  }();
  if (!autograd::isRecording()) return out;
  const std::optional<Array> w = weight ? std::optional<Array>(autograd::detached(*weight)) : std::nullopt;
  return autograd::record(out, {&x, weight ? &*weight : nullptr}, [x = autograd::detached(x), w, eps,
                                                                   needW = weight && weight->gradNode()](const Array& g) {
    const int64_t n = x.shape(-1);
    const Array xf = astype(x, float32);
    const Array inv = rsqrt(add(mean(square(xf), -1, true), Array(eps)));
    const Array gf = astype(g, float32);
    const Array gw = w ? multiply(gf, astype(*w, float32)) : gf;
    Array dx = subtract(multiply(gw, inv), multiply(xf, multiply(multiply(inv, square(inv)), mean(multiply(gw, xf), -1, true))));
    autograd::Cotangents parts{dx, std::nullopt};
    if (needW) parts[1] = reshape(sum(reshape(multiply(gf, multiply(xf, inv)), {-1, n}), 0), {n});
    return parts;
  });
}

Array layerNorm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps) {
  Array out = [&] {
    autograd::NoGrad plain;
    return layerNormValue(x, weight, bias, eps);
  }();
  if (!autograd::isRecording()) return out;
  const std::optional<Array> w = weight ? std::optional<Array>(autograd::detached(*weight)) : std::nullopt;
  return autograd::record(out, {&x, weight ? &*weight : nullptr, bias ? &*bias : nullptr},
                          [x = autograd::detached(x), w, eps, needW = weight && weight->gradNode(),
                           needB = bias && bias->gradNode()](const Array& g) {
    const int64_t n = x.shape(-1);
    const Array xf = astype(x, float32);
    const Array centred = subtract(xf, mean(xf, -1, true));
    const Array inv = rsqrt(add(mean(square(centred), -1, true), Array(eps)));
    const Array xhat = multiply(centred, inv);
    const Array gf = astype(g, float32);
    const Array gx = w ? multiply(gf, astype(*w, float32)) : gf;
    Array dx = multiply(inv, subtract(subtract(gx, mean(gx, -1, true)), multiply(xhat, mean(multiply(gx, xhat), -1, true))));
    autograd::Cotangents parts{dx, std::nullopt, std::nullopt};
    if (needW) parts[1] = reshape(sum(reshape(multiply(gf, xhat), {-1, n}), 0), {n});
    if (needB) parts[2] = reshape(sum(reshape(gf, {-1, n}), 0), {n});
    return parts;
  });
}

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale, std::string_view maskMode,
                                const std::optional<Array>& maskArray, const std::optional<Array>& sinks) {
  Array out = [&] {
    autograd::NoGrad plain;
    return attentionValue(q, k, v, scale, maskMode, maskArray, sinks);
  }();
  if (!autograd::isRecording()) return out;
  const auto plain = [](const std::optional<Array>& a) {
    return a ? std::optional<Array>(autograd::detached(*a)) : std::nullopt;
  };
  return autograd::record(out, {&q, &k, &v}, [q = autograd::detached(q), k = autograd::detached(k), v = autograd::detached(v),
                                             scale, causal = maskMode == "causal", mask = plain(maskArray),
                                             sinks = plain(sinks)](const Array& g) {
    return attentionVjp(g, q, k, v, scale, causal, mask, sinks);
  });
}

double temperedExp(const float* x, float* w, int64_t n, float anchor, float temperature) {
  return kernels::temperedExpRow(x, w, n, anchor, temperature);
}

int64_t atLeast(const float* w, int64_t n, float keep, uint32_t* ids) { return kernels::selectAtLeast(w, n, keep, ids); }

}  // namespace mlx::fast
