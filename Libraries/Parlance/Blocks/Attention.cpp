#include "Parlance/Blocks/Attention.hpp"

#include <cmath>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"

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

}  // namespace

std::shared_ptr<RotaryEmbedding> ropeWithPeriods(int dims, const std::vector<float>& periods) {
  if (dims <= 0 || dims % 2 != 0 || periods.size() != static_cast<size_t>(dims / 2))
    throw RoPEError("a rotation of " + std::to_string(dims) + " channels needs an even width and one period per pair");
  return std::make_shared<PeriodRoPE>(dims, periods);
}

Attention::Attention(const AttentionSpec& s) : spec(s) {
  const int64_t qWidth = s.heads * s.headDim * (s.outputGate ? 2 : 1), kvWidth = s.kvHeads * s.headDim;
  const int64_t vWidth = s.kvHeads * s.valueHeadDim.value_or(s.headDim);
  if (s.fusedQKV) {
    qProj = std::make_shared<Linear>(s.hiddenSize, qWidth + kvWidth + vWidth, s.qkvBias);
    registerModule(s.names.qkv, &qProj);
  } else {
    qProj = std::make_shared<Linear>(s.hiddenSize, qWidth, s.qkvBias);
    kProj = std::make_shared<Linear>(s.hiddenSize, kvWidth, s.qkvBias);
    vProj = std::make_shared<Linear>(s.hiddenSize, vWidth, s.qkvBias);
    registerModule(s.names.q, &qProj);
    registerModule(s.names.k, &kProj);
    registerModule(s.names.v, &vProj);
  }
  oProj = std::make_shared<Linear>(s.heads * s.valueHeadDim.value_or(s.headDim), s.hiddenSize, s.outputBias);
  registerModule(s.names.o, &oProj);
  if (s.sinks) {
    sinks = mlx::zeros({s.heads}, mlx::float32);
    registerParameter(s.names.sinks, &sinks);
  }
  if (s.qkNormEps && s.qkNorm != QKNorm::plainAfterRope) {
    const bool whole = s.qkNorm == QKNorm::wholeWidth;
    qNorm = std::make_shared<Norm>(whole ? s.heads * s.headDim : s.headDim, NormSpec{NormKind::rms, *s.qkNormEps});
    kNorm = std::make_shared<Norm>(whole ? kvWidth : s.headDim, NormSpec{NormKind::rms, *s.qkNormEps});
    registerModule(s.names.qNorm, &qNorm);
    registerModule(s.names.kNorm, &kNorm);
  }
  if (s.rope) rope = makeRope(*s.rope);
  scale = s.scale.value_or(1.0f / std::sqrt(static_cast<float>(s.headDim)));
}

Array Attention::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = x.shape(0), L = x.shape(1), n = spec.heads, m = spec.kvHeads, d = spec.headDim;
  const int64_t dv = spec.valueHeadDim.value_or(d);
  std::vector<Array> projected;
  if (spec.fusedQKV) {
    const int64_t qWidth = n * d * (spec.outputGate ? 2 : 1);
    projected = mlx::split((*qProj)(x), std::vector<int64_t>{qWidth, qWidth + m * d}, -1);
  } else {
    projected = mlx::nn::applyLinears(x, {qProj.get(), kProj.get(), vProj.get()});
  }
  if (qNorm && spec.qkNorm == QKNorm::wholeWidth) {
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
  Array keys = mlx::reshape(projected[1], {B, L, m, d});
  Array values = mlx::reshape(projected[2], {B, L, m, dv});
  if (qNorm && spec.qkNorm == QKNorm::perHead) {
    queries = (*qNorm)(queries);
    keys = (*kNorm)(keys);
  }
  queries = mlx::transpose(queries, {0, 2, 1, 3});
  keys = mlx::transpose(keys, {0, 2, 1, 3});
  values = mlx::transpose(values, {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  if (rope) {
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
  }
  if (spec.qkNormEps && spec.qkNorm == QKNorm::plainAfterRope) {
    queries = mlx::fast::rmsNorm(queries, std::nullopt, *spec.qkNormEps);
    keys = mlx::fast::rmsNorm(keys, std::nullopt, *spec.qkNormEps);
  }
  if (spec.queryScale) queries = mlx::multiply(queries, mlx::astype(queryScales(*spec.queryScale, offset, L), queries.dtype()));
  if (spec.float32Queries) queries = mlx::astype(queries, mlx::float32);
  std::optional<Array> activeSinks = sinks;
  if (sinks && spec.sinksWhenNonZero && !mlx::any(mlx::notEqual(*sinks, Array(0.0f))).item<bool>()) activeSinks.reset();
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, masks.attention, activeSinks);
  if (spec.float32Queries) out = mlx::astype(out, values.dtype());
  out = mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {B, L, n * dv});
  if (spec.outputGate) out = mlx::multiply(out, mlx::sigmoid(gate));
  return (*oProj)(out);
}

}  // namespace parlance
