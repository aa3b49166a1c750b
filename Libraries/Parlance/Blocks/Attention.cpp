#include "Parlance/Blocks/Attention.hpp"

#include <cmath>
#include <limits>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;

float linearRopeScale(const std::optional<RoPEScaling>& scaling) {
  if (!scaling || scaling->empty()) return 1.0f;
  auto type = scaling->find("type");
  if (type == scaling->end() || type->second != StringOrNumber(std::string("linear"))) return 1.0f;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return 1.0f;
  auto value = factor->second.asFloat();
  if (!value) throw RoPEError("ropeScaling.factor must be a float");
  return 1.0f / *value;
}

float DynamicNTKRoPE::baseFor(int64_t positions) const {
  if (positions <= maxPositions) return originalBase;
  const float n = static_cast<float>(positions), d = static_cast<float>(dims);
  return originalBase * std::pow(scale * n / static_cast<float>(maxPositions) - (scale - 1.0f), d / (d - 2.0f));
}

Array DynamicNTKRoPE::operator()(const Array& x, int offset) const {
  return mlx::fast::rope(x, dims, traditional, baseFor(x.shape(-2) + offset), scale, offset);
}

Array DynamicNTKRoPE::operator()(const Array& x, const Array& offset) const {
  const int64_t last = mlx::astype(mlx::max(offset), mlx::int32).item<int32_t>();
  return mlx::fast::rope(x, dims, traditional, baseFor(x.shape(-2) + last), scale, offset);
}

RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const ConfigReader& r) {
  RopeScalingWithFactorArrays s;
  s.type = r.optional<std::string>("type");
  s.factor = r.optional<float>("factor");
  s.longFactor = r.optional<std::vector<float>>("long_factor");
  s.shortFactor = r.optional<std::vector<float>>("short_factor");
  s.longMScale = r.optional<float>("long_mscale");
  s.shortMScale = r.optional<float>("short_mscale");
  return s;
}

Json RopeScalingWithFactorArrays::encode() const {
  return ConfigWriter()
      .add("type", type)
      .add("factor", factor)
      .add("long_factor", longFactor)
      .add("short_factor", shortFactor)
      .add("long_mscale", longMScale)
      .add("short_mscale", shortMScale)
      .json();
}

RopeSpec factorArraysRope(int dims, float base, bool traditional, const std::optional<RopeScalingWithFactorArrays>& s,
                          int64_t maxPositionEmbeddings, int64_t originalMaxPositionEmbeddings) {
  RopeSpec r{.dims = dims, .base = base, .traditional = traditional};
  if (s && (s->type == "su" || s->type == "longrope") && s->longFactor && s->shortFactor) {
    r.layer = std::make_shared<SuScaledRoPE>(dims, base, static_cast<int>(maxPositionEmbeddings),
                                             static_cast<int>(originalMaxPositionEmbeddings), *s->shortFactor, *s->longFactor);
  } else if (s && s->type == "linear" && s->factor) {
    r.positionScale = 1.0f / *s->factor;
  }
  return r;
}

namespace {

class PeriodRoPE final : public RotaryEmbedding {
 public:
  PeriodRoPE(int dims, const std::vector<float>& periods)
      : dims(dims), periods(Array::fromVector(periods, {static_cast<int64_t>(periods.size())})) {}
  std::string typeName() const override { return "RoPE"; }
  Array operator()(const Array& x, int offset) const override {
    return mlx::fast::rope(x, dims, false, std::nullopt, 1.0f, offset, periods);
  }
  Array operator()(const Array& x, const Array& offset) const override {
    return mlx::fast::rope(x, dims, false, std::nullopt, 1.0f, offset, periods);
  }
  int dims;
  Array periods;
};

std::shared_ptr<RotaryEmbedding> makeRope(const RopeSpec& r) {
  if (r.layer) return r.layer;
  if (r.scaling) return initializeRope(r.dims, r.base, r.traditional, r.scaling, r.maxPositionEmbeddings);
  if (r.dynamicNTK)
    return std::make_shared<DynamicNTKRoPE>(r.dims, r.maxPositionEmbeddings.value_or(2048), r.traditional, r.base, r.positionScale);
  return std::make_shared<StandardRoPE>(r.dims, r.traditional, r.base, r.positionScale);
}

// [L, 1] factors of positions offset .. offset + L - 1.
Array queryScales(const QueryPositionScale& s, int64_t offset, int64_t L) {
  std::vector<float> f(static_cast<size_t>(L));
  for (int64_t i = 0; i < L; ++i) {
    const float p = static_cast<float>(offset + i);
    f[static_cast<size_t>(i)] = 1.0f + s.beta * std::log(1.0f + std::floor(p / static_cast<float>(s.maxPositions)));
  }
  return Array::fromVector(f, {L, 1});
}

// Scaled, capped scores of grouped heads, masked, softmax in float32, times the values.
// queries [B, n, L, d]; keys and values [B, m, T, d].
Array softcappedScores(const Array& queries, const Array& keys, const Array& values, float scale, float cap,
                       const AttentionMaskMode& mask) {
  const int64_t B = queries.shape(0), n = queries.shape(1), L = queries.shape(2), d = queries.shape(3);
  const int64_t m = keys.shape(1), T = keys.shape(2);
  const auto dtype = queries.dtype();
  Array q = mlx::reshape(mlx::multiply(queries, mlx::astype(Array(scale), dtype)), {B, m, n / m, L, d});
  Array scores = mlx::matmul(q, mlx::swapaxes(mlx::expandDims(keys, 2), -1, -2));  // [B, m, r, L, T]
  const Array c = mlx::astype(Array(cap), dtype);
  scores = mlx::multiply(mlx::tanh(mlx::divide(scores, c)), c);
  std::optional<Array> allowed = mask.firstMask();
  if (mask.kind == AttentionMaskMode::Kind::causal) allowed = createCausalMask(L, T - L);
  if (allowed) {
    if (allowed->dtype() == mlx::bool_) {
      scores = mlx::where(*allowed, scores, mlx::astype(Array(-std::numeric_limits<float>::infinity()), dtype));
    } else {
      scores = mlx::add(scores, mlx::astype(*allowed, dtype));
    }
  }
  Array out = mlx::matmul(mlx::softmax(scores, -1, true), mlx::expandDims(values, 2));
  return mlx::reshape(out, {B, n, L, values.shape(3)});
}

Array plain(const QuantizedKVCacheProtocol& cache, const QuantizedTriple& t, mlx::Dtype dtype) {
  return mlx::dequantize(t.codes, t.scales, t.biases, cache.groupSize(), cache.bits(), cache.mode(), std::nullopt, dtype);
}

Array softcappedAttention(const Array& queries, const Array& keys, const Array& values, const std::shared_ptr<KVCache>& cache,
                          float scale, float cap, const AttentionMaskMode& mask) {
  if (!cache) return softcappedScores(queries, keys, values, scale, cap, mask);
  if (auto quantized = std::dynamic_pointer_cast<QuantizedKVCacheProtocol>(cache)) {
    auto [qk, qv] = quantized->updateQuantized(keys, values);
    return softcappedScores(queries, plain(*quantized, qk, queries.dtype()), plain(*quantized, qv, queries.dtype()), scale,
                            cap, mask);
  }
  auto [k, v] = cache->update(keys, values);
  return softcappedScores(queries, k, v, scale, cap, mask);
}

AttentionMaskMode fittedToKeys(const AttentionMaskMode& mask, int64_t keys) {
  if (mask.kind != AttentionMaskMode::Kind::array || mask.masks.empty()) return mask;
  const Array& m = mask.masks.front();
  if (m.ndim() == 0 || m.shape(-1) <= keys) return mask;
  return AttentionMaskMode::array(mlx::slice(m, m.ndim() - 1, 0, keys));
}

// Attention over what an earlier layer stored in `cache` this step, plain or quantized.
Array attendStored(const Array& queries, const std::shared_ptr<KVCache>& cache, float scale, std::optional<float> cap,
                   const AttentionMaskMode& given, bool fitMask) {
  auto fit = [&](int64_t keys) { return fitMask ? fittedToKeys(given, keys) : given; };
  if (auto quantized = std::dynamic_pointer_cast<QuantizedKVCacheProtocol>(cache)) {
    auto stored = quantized->getQuantizedState();
    const AttentionMaskMode mask = fit(stored->first.codes.shape(-2));
    if (!cap)
      return quantizedScaledDotProductAttention(queries, stored->first, stored->second, scale, mask, quantized->groupSize(),
                                                quantized->bits(), quantized->mode());
    return softcappedScores(queries, plain(*quantized, stored->first, queries.dtype()),
                            plain(*quantized, stored->second, queries.dtype()), scale, *cap, mask);
  }
  auto stored = cache->state();
  const AttentionMaskMode mask = fit(stored[0].shape(-2));
  if (cap) return softcappedScores(queries, stored[0], stored[1], scale, *cap, mask);
  return attentionWithCacheUpdate(queries, stored[0], stored[1], nullptr, scale, mask);
}

bool holdsKeys(const std::shared_ptr<KVCache>& cache) {
  if (!cache || cache->offset() == 0) return false;
  if (auto quantized = std::dynamic_pointer_cast<QuantizedKVCacheProtocol>(cache)) return quantized->getQuantizedState().has_value();
  return cache->state().size() >= 2;
}

}  // namespace

std::shared_ptr<RotaryEmbedding> ropeWithPeriods(int dims, const std::vector<float>& periods) {
  if (dims <= 0 || dims % 2 != 0 || periods.size() != static_cast<size_t>(dims / 2))
    throw RoPEError("a rotation of " + std::to_string(dims) + " channels needs an even width and one period per pair");
  return std::make_shared<PeriodRoPE>(dims, periods);
}

void checkRotation(const RopeSpec& r, int64_t headDim) {
  if (r.dims < 2 || r.dims % 2 != 0 || r.dims > headDim)
    throw ModelConstructionError(r.dimsKey + " " + std::to_string(r.dims) +
                                 " cannot be rotated: rotary positions turn an even number of channels, from 2 up to the head width (" +
                                 std::to_string(headDim) + ")");
}

Attention::Attention(const AttentionSpec& s) : spec(s) {
  const int64_t qWidth = s.heads * s.headDim * (s.outputGate ? 2 : 1), kvWidth = s.kvHeads * s.headDim;
  const int64_t vWidth = s.kvHeads * s.valueHeadDim.value_or(s.headDim);
  if (s.fusedQKV) {
    qProj = makeLinear(s.projection, s.hiddenSize, qWidth + kvWidth + vWidth, s.qkvBias);
    registerModule(s.names.qkv, &qProj);
  } else {
    qProj = makeLinear(s.projection, s.hiddenSize, qWidth, s.qkvBias);
    kProj = makeLinear(s.projection, s.hiddenSize, kvWidth, s.qkvBias);
    vProj = makeLinear(s.projection, s.hiddenSize, vWidth, s.qkvBias);
    registerModule(s.names.q, &qProj);
    registerModule(s.names.k, &kProj);
    registerModule(s.names.v, &vProj);
  }
  oProj = makeLinear(s.projection, s.heads * s.valueHeadDim.value_or(s.headDim), s.hiddenSize, s.outputBias);
  registerModule(s.names.o, &oProj);
  if (s.gateProjection) {
    gateProj = makeLinear(s.projection, s.hiddenSize, s.heads * s.valueHeadDim.value_or(s.headDim), false);
    registerModule(s.names.gate, &gateProj);
  }
  if (s.subNormEps) {
    subNorm = std::make_shared<Norm>(s.heads * s.headDim, NormSpec{NormKind::rms, *s.subNormEps});
    registerModule(s.names.subNorm, &subNorm);
  }
  if (s.sinks) {
    sinks = mlx::zeros({s.heads}, mlx::float32);
    registerParameter(s.names.sinks, &sinks);
  }
  if (s.qkNormEps && s.qkNorm != QKNorm::plainAfterRope) {
    const bool whole = s.qkNorm == QKNorm::wholeWidth;
    qNorm = std::make_shared<Norm>(whole ? s.heads * s.headDim : s.headDim, NormSpec{s.qkNormKind, *s.qkNormEps});
    kNorm = std::make_shared<Norm>(whole ? kvWidth : s.headDim, NormSpec{s.qkNormKind, *s.qkNormEps});
    registerModule(s.names.qNorm, &qNorm);
    registerModule(s.names.kNorm, &kNorm);
  }
  if (s.rope) {
    checkRotation(*s.rope, s.headDim);
    rope = makeRope(*s.rope);
  }
  scale = s.scale.value_or(1.0f / std::sqrt(static_cast<float>(s.headDim)));
}

Array Attention::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = x.shape(0), L = x.shape(1), n = spec.heads, m = spec.kvHeads, d = spec.headDim;
  const bool stored = spec.sharesKV && holdsKeys(cache);
  std::vector<Array> projected;
  std::optional<Array> projectedGate;
  if (gateProj && !spec.fusedQKV && !stored) {
    // One pass over x for the four projections that read it.
    projected = mlx::nn::applyLinears(x, {qProj.get(), kProj.get(), vProj.get(), gateProj.get()});
    projectedGate = projected[3];
  } else if (stored && !spec.fusedQKV) {
    projected = {(*qProj)(x)};
  } else if (spec.fusedQKV && spec.groupedQKV) {
    const int64_t g = n / m;
    auto slots = mlx::split(mlx::reshape((*qProj)(x), {B, L, m, g + 2, d}), std::vector<int64_t>{g, g + 1}, 3);
    projected = {mlx::reshape(slots[0], {B, L, n * d}), mlx::reshape(slots[1], {B, L, m * d}), mlx::reshape(slots[2], {B, L, m * d})};
  } else if (spec.fusedQKV) {
    const int64_t qWidth = n * d * (spec.outputGate ? 2 : 1);
    projected = mlx::split((*qProj)(x), std::vector<int64_t>{qWidth, qWidth + m * d}, -1);
  } else {
    projected = mlx::nn::applyLinears(x, {qProj.get(), kProj.get(), vProj.get()});
  }
  if (qNorm && spec.qkNorm == QKNorm::wholeWidth && !stored) {
    projected[0] = (*qNorm)(projected[0]);
    projected[1] = (*kNorm)(projected[1]);
  }
  Array queries, gate;
  if (spec.outputGate) {
    auto halves = mlx::split(mlx::reshape(projected[0], {B, L, n, 2 * d}), 2, -1);
    queries = halves[0];
    gate = mlx::reshape(halves[1], {B, L, n * d});
  } else {
    queries = mlx::reshape(projected[0], {B, L, n, d});
  }
  if (qNorm && spec.qkNorm == QKNorm::perHead) queries = (*qNorm)(queries);
  queries = mlx::transpose(queries, {0, 2, 1, 3});
  // The step's first position; a cache read from another layer already counts this step.
  const int offset = cache ? static_cast<int>(cache->offset() - (stored ? L : 0)) : 0;
  if (rope) queries = (*rope)(queries, offset);
  if (spec.qkNormEps && spec.qkNorm == QKNorm::plainAfterRope) queries = mlx::fast::rmsNorm(queries, std::nullopt, *spec.qkNormEps);
  if (spec.queryScale) queries = mlx::multiply(queries, mlx::astype(queryScales(*spec.queryScale, offset, L), queries.dtype()));
  const auto outputType = stored ? queries.dtype() : projected[2].dtype();
  if (spec.float32Queries) queries = mlx::astype(queries, mlx::float32);
  Array out = stored ? attendStored(queries, cache, scale, spec.logitSoftcap, masks.attention, spec.fitMaskToKeys)
                     : attendOwn(queries, projected[1], projected[2], masks, cache);
  if (spec.float32Queries) out = mlx::astype(out, outputType);
  out = mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {B, L, n * spec.valueHeadDim.value_or(d)});
  if (spec.outputGate) out = mlx::multiply(out, mlx::sigmoid(gate));
  if (gateProj) out = mlx::multiply(out, mlx::sigmoid(projectedGate ? *projectedGate : (*gateProj)(x)));
  if (subNorm) out = (*subNorm)(out);
  return (*oProj)(out);
}

Array Attention::attendOwn(const Array& queries, const Array& k, const Array& v, const LayerMasks& masks,
                           const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = k.shape(0), L = k.shape(1), m = spec.kvHeads, d = spec.headDim;
  Array keys = mlx::reshape(k, {B, L, m, d});
  Array values = mlx::reshape(v, {B, L, m, spec.valueHeadDim.value_or(d)});
  if (kNorm && spec.qkNorm == QKNorm::perHead) keys = (*kNorm)(keys);
  if (spec.valueNorm) values = mlx::fast::rmsNorm(values, std::nullopt, *spec.qkNormEps);
  keys = mlx::transpose(keys, {0, 2, 1, 3});
  values = mlx::transpose(values, {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  if (rope) keys = (*rope)(keys, offset);
  if (spec.qkNormEps && spec.qkNorm == QKNorm::plainAfterRope) keys = mlx::fast::rmsNorm(keys, std::nullopt, *spec.qkNormEps);
  if (spec.fitMaskToKeys && masks.attention.kind == AttentionMaskMode::Kind::array) {
    // The step's keys are known only once the cache has taken them: store first, then attend
    // over what it returned (or holds, when quantized) with the mask cut to that length.
    if (!cache) return attendOwnWithMask(queries, keys, values, fittedToKeys(masks.attention, keys.shape(2)));
    if (auto quantized = std::dynamic_pointer_cast<QuantizedKVCacheProtocol>(cache)) {
      quantized->updateQuantized(keys, values);
      return attendStored(queries, cache, scale, spec.logitSoftcap, masks.attention, true);
    }
    auto [k, v] = cache->update(keys, values);
    return attendOwnWithMask(queries, k, v, fittedToKeys(masks.attention, k.shape(2)));
  }
  return attendOwnWithMask(queries, keys, values, masks.attention, cache);
}

Array Attention::attendOwnWithMask(const Array& queries, const Array& keys, const Array& values, const AttentionMaskMode& mask,
                                   const std::shared_ptr<KVCache>& cache) const {
  if (spec.logitSoftcap) return softcappedAttention(queries, keys, values, cache, scale, *spec.logitSoftcap, mask);
  std::optional<Array> activeSinks = sinks;
  if (sinks && spec.sinksWhenNonZero && !mlx::any(mlx::notEqual(*sinks, Array(0.0f))).item<bool>()) activeSinks.reset();
  return attentionWithCacheUpdate(queries, keys, values, cache, scale, mask, activeSinks);
}

}  // namespace parlance
