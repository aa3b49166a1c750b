#include "Parlance/Blocks/Mamba2.hpp"

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "Parlance/Blocks/CausalConv.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Init;

void checkMamba2Sizes(const ConfigReader& r, const Mamba2Spec& s, const Mamba2Keys& keys) {
  r.checkRange(keys.heads, s.heads, 1, kMaxWidth);
  r.checkRange(keys.headDim, s.headDim, 1, kMaxWidth);
  r.checkRange(keys.stateSize, s.stateSize, 1, kMaxWidth);
  r.checkRange(keys.groups, s.groups, 1, s.heads);
  if (s.heads % s.groups != 0) r.invalid(keys.groups, "must divide " + keys.heads);
  r.checkRange(keys.convKernel, s.convKernel, 1, 1024);
  if (s.convDim() > kMaxWidth) r.invalid(keys.heads, "The mixer is wider than " + std::to_string(kMaxWidth));
}

Mamba2Norm::Mamba2Norm(int64_t dimensions, Mamba2Gate g, int64_t size, float e)
    : gate(g), groupSize(size > 0 ? size : dimensions), eps(e) {
  weight = Array::unallocated({dimensions}, mlx::float32);
  registerParameter("weight", &weight, {Init::kOnes});
}

Array Mamba2Norm::operator()(const Array& y, const Array& z) const {
  if (gate == Mamba2Gate::normThenGate) return mlx::multiply(mlx::fast::rmsNorm(y, weight, eps), mlx::silu(z));
  Array gated = mlx::multiply(y, mlx::silu(z));
  if (groupSize == weight.shape(0)) return mlx::fast::rmsNorm(gated, weight, eps);
  mlx::Shape groups = gated.shape();
  groups.back() = groups.back() / groupSize;
  groups.push_back(groupSize);
  Array normed = mlx::fast::rmsNorm(mlx::reshape(gated, groups), std::nullopt, eps);
  return mlx::multiply(mlx::reshape(normed, gated.shape()), weight);
}

Mamba2Mixer::Mamba2Mixer(const Mamba2Spec& s) : spec(s) {
  const int64_t I = s.inner(), convDim = s.convDim();
  inProj = std::make_shared<mlx::nn::Linear>(s.hiddenSize, I + convDim + s.heads, s.inProjBias);
  conv1d = std::make_shared<mlx::nn::Conv1d>(convDim, convDim, static_cast<int>(s.convKernel), 1, 0, 1,
                                             static_cast<int>(convDim), s.convBias);
  dtBias = Array::unallocated({s.heads}, mlx::float32);
  aLog = Array::unallocated({s.heads}, mlx::float32);
  D = Array::unallocated({s.heads}, mlx::float32);
  outProj = std::make_shared<mlx::nn::Linear>(I, s.hiddenSize, s.outProjBias);
  registerModule("in_proj", &inProj);
  registerModule("conv1d", &conv1d);
  registerParameter("dt_bias", &dtBias, {Init::kOnes});
  registerParameter("A_log", &aLog, {Init::kZeros});
  registerParameter("D", &D, {Init::kOnes});
  if (s.gate != Mamba2Gate::none) {
    norm = std::make_shared<Mamba2Norm>(I, s.gate, s.normGroupSize, s.normEps);
    registerModule("norm", &norm);
  }
  registerModule("out_proj", &outProj);
}

Array Mamba2Mixer::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& entry) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  const int64_t I = spec.inner(), H = spec.heads, GN = spec.groups * spec.stateSize;
  auto cache = std::dynamic_pointer_cast<MambaCache>(entry);
  const auto& mask = masks.sequence;

  auto parts = mlx::split((*inProj)(x), std::vector<int64_t>{I, I + spec.convDim()}, -1);
  Array xBC = mlx::silu(causalConv1d(*conv1d, parts[1], mask, cache.get(), 0));
  auto hbc = mlx::split(xBC, std::vector<int64_t>{I, I + GN}, -1);
  Array h = mlx::reshape(hbc[0], {B, L, H, spec.headDim});
  Array Bm = mlx::reshape(hbc[1], {B, L, spec.groups, spec.stateSize});
  Array Cm = mlx::reshape(hbc[2], {B, L, spec.groups, spec.stateSize});
  std::optional<Array> state;
  if (cache) state = (*cache)[1];
  auto [y, next] = ssmUpdate(h, aLog, Bm, Cm, D, parts[2], dtBias, state, spec.timeStepLimit, mask);
  if (cache) cache->set(1, next);
  y = mlx::reshape(y, {B, L, I});
  y = norm ? (*norm)(y, parts[0]) : mlx::multiply(y, mlx::silu(parts[0]));
  return (*outProj)(y);
}

}  // namespace parlance
