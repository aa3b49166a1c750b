// Fused norms, rotary embedding and attention. All arithmetic is float32; results are rounded to
// the output dtype once (norms round before the weight multiply, as MLX does).

#include "MLX/Fast.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/kernels/Kernels.hpp"

namespace mlx::fast {
namespace {

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, text); }

Array asF32Rows(const Array& x) { return contiguous(astype(x, float32)); }

}  // namespace

Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps) {
  if (x.ndim() == 0) fail("[rms_norm] Input must have at least one dimension.");
  const int64_t n = x.shape(-1);
  if (weight && (weight->ndim() != 1 || weight->shape(0) != n))
    fail("[rms_norm] weight must have the same size as the last dimension of x but has " + toString(weight->shape()) + ".");
  Dtype outType = weight ? promoteTypes(x.dtype(), weight->dtype()) : x.dtype();
  if (!isFloating(outType)) fail("[rms_norm] Received unsupported type " + std::string(name(outType)) + ".");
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

Array layerNorm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps) {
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

namespace {

Array ropeImpl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
               const std::vector<int64_t>& offsets, const std::optional<Array>& freqs) {
  if (x.ndim() < 3) fail("[rope] Input must have at least 3 dimensions but got input with " + std::to_string(x.ndim()) + " dimensions.");
  const int64_t D = x.shape(-1), T = x.shape(-2), B = x.shape(0);
  if (dims <= 0 || dims % 2 != 0 || dims > D) fail("[rope] dims must be a positive even number no larger than the last axis.");
  if (base.has_value() == freqs.has_value()) fail("[rope] Exactly one of base or freqs must be provided.");
  if (!isFloating(x.dtype())) fail("[rope] Input must be a floating type.");
  const int64_t half = dims / 2;
  std::vector<float> inv(half);
  if (freqs) {
    if (freqs->ndim() != 1 || freqs->shape(0) != half) fail("[rope] freqs must be one-dimensional with size dims / 2.");
    auto f = freqs->toVector<float>();
    for (int64_t i = 0; i < half; ++i) inv[i] = 1.0f / f[i];
  } else {
    for (int64_t i = 0; i < half; ++i)
      inv[i] = std::pow(*base, -static_cast<float>(2 * i) / static_cast<float>(dims));
  }
  Array xf = asF32Rows(x);
  Array y = copy(xf);
  const int64_t perBatch = B ? xf.size() / (B * T * D) : 0;  // heads (and any middle axes)
  const float* px = xf.data<float>();
  float* py = y.data<float>();
  const int64_t rows = B * perBatch * T;
  // Every head at one position turns by the same angles: cosines and sines once per position.
  const int64_t positions = static_cast<int64_t>(offsets.size()) * T;
  std::vector<float> cs(static_cast<size_t>(positions * half * 2));
  parallelFor(positions, std::max<int64_t>(1, 1024 / std::max<int64_t>(half, 1)), [&](int64_t pb, int64_t pe) {
    for (int64_t pi = pb; pi < pe; ++pi) {
      const float p = static_cast<float>(pi % T + offsets[pi / T]) * scale;
      float* c = cs.data() + pi * half * 2;
      for (int64_t i = 0; i < half; ++i) {
        const float th = p * inv[i];
        c[i] = std::cos(th);
        c[half + i] = std::sin(th);
      }
    }
  });
  parallelFor(rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(D, 1)), [&](int64_t rb, int64_t re) {
    for (int64_t r = rb; r < re; ++r) {
      const int64_t t = r % T;
      const int64_t b = r / (perBatch * T);
      const float* c = cs.data() + ((offsets.size() == 1 ? 0 : b) * T + t) * half * 2;
      const float* sn = c + half;
      const float* xr = px + r * D;
      float* yr = py + r * D;
      for (int64_t i = 0; i < half; ++i) {
        const int64_t ia = traditional ? 2 * i : i;
        const int64_t ic = traditional ? 2 * i + 1 : i + half;
        const float a = xr[ia], d = xr[ic];
        yr[ia] = a * c[i] - d * sn[i];
        yr[ic] = a * sn[i] + d * c[i];
      }
    }
  });
  return astype(y, x.dtype());
}

}  // namespace

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs) {
  return ropeImpl(x, dims, traditional, base, scale, {offset}, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs) {
  if (!isInteger(offset.dtype())) fail("[rope] offset must be an integer array.");
  if (offset.ndim() > 1 || (offset.ndim() == 1 && offset.shape(0) != x.shape(0) && offset.shape(0) != 1))
    fail("[rope] offset must be a scalar or have one entry per batch row.");
  return ropeImpl(x, dims, traditional, base, scale, offset.toVector<int64_t>(), freqs);
}

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale, std::string_view maskMode,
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
  // Keys and values are read in place when their rows are contiguous float32 (a cache buffer).
  auto rowsView = [](const Array& a) {
    Array f = astype(a, float32);
    return f.strides()[3] == 1 ? f : contiguous(f);
  };
  Array qf = asF32Rows(q), kf = rowsView(k), vf = rowsView(v);
  Array out = Array::empty({B, Nq, Lq, Dv}, float32);
  const int64_t r = Nq / Nkv;
  const float lowest = std::numeric_limits<float>::lowest();
  const float* pq = qf.data<float>();
  const float* pk = kf.data<float>();
  const float* pv = vf.data<float>();
  float* po = out.data<float>();
  const auto& ks = kf.strides();
  const auto& vs = vf.strides();
  parallelFor(B * Nq * Lq, 1, [&](int64_t rb, int64_t re) {
    std::vector<float> scores(Lk + 1), qs(D);
    for (int64_t row = rb; row < re; ++row) {
      const int64_t i = row % Lq, h = (row / Lq) % Nq, b = row / (Lq * Nq);
      const int64_t hk = h / r;
      const float* qr = pq + row * D;
      for (int64_t d = 0; d < D; ++d) qs[d] = qr[d] * scale;
      const float* kb = pk + b * ks[0] + hk * ks[1];
      const float* vb = pv + b * vs[0] + hk * vs[1];
      int64_t limit = causal ? std::min<int64_t>(Lk, i + (Lk - Lq) + 1) : Lk;
      if (limit <= 0) limit = 0;
      float m = lowest;
      for (int64_t j = 0; j < limit; ++j) {
        float s = kernels::dot(qs.data(), kb + j * ks[2], D);
        if (maskArray) {
          const int64_t mo = b * mask.strides()[0] + h * mask.strides()[1] + i * mask.strides()[2] + j * mask.strides()[3];
          if (boolMask) {
            if (!mask.data<bool>()[mo]) s = lowest;
          } else {
            s += mask.data<float>()[mo];
          }
        }
        scores[j] = s;
        m = std::max(m, s);
      }
      float* o = po + row * Dv;
      std::fill(o, o + Dv, 0.0f);
      if (limit == 0) {
        // No key may be seen: every score is the lowest value, so the weights are uniform.
        for (int64_t j = 0; j < Lk; ++j) kernels::axpy(1.0f / static_cast<float>(Lk), vb + j * vs[2], o, Dv);
        continue;
      }
      float sink = sinks ? sinkVals[h] : lowest;
      if (sinks) m = std::max(m, sink);
      float total = sinks ? std::exp(sink - m) : 0.0f;
      for (int64_t j = 0; j < limit; ++j) scores[j] -= m;
      kernels::expInPlace(scores.data(), limit);
      for (int64_t j = 0; j < limit; ++j) total += scores[j];
      const float inv = 1.0f / total;
      for (int64_t j = 0; j < limit; ++j) kernels::axpy(scores[j] * inv, vb + j * vs[2], o, Dv);
    }
  });
  return astype(out, t);
}

}  // namespace mlx::fast
