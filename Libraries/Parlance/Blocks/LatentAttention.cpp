#include "Parlance/Blocks/LatentAttention.hpp"

#include <algorithm>
#include <cmath>

#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;

MultiLinear::MultiLinear(int64_t inputDims, int64_t outputDims, int64_t heads) {
  weight = Array::unallocated({heads, outputDims, inputDims}, mlx::float32);
  registerParameter("weight", &weight,
                    {mlx::nn::Init::kUniform, 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(inputDims, 1)))});
}

Array MultiLinear::operator()(const Array& x) const { return mlx::matmul(x, mlx::swapaxes(weight, -1, -2)); }

std::shared_ptr<mlx::nn::Module> MultiLinear::toQuantized(const mlx::nn::QuantizationSpec& spec) const {
  return std::make_shared<QuantizedMultiLinear>(*this, spec);
}

QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& layer, const mlx::nn::QuantizationSpec& s) : spec(s) {
  const bool affine = s.mode == mlx::QuantizationMode::Affine;
  if (layer.weight.isAllocated()) {
    mlx::QuantizedMatrix q = mlx::quantize(layer.weight, s.groupSize, s.bits, s.mode);
    weight = q.weight;
    scales = q.scales;
    biases = q.biases;
  } else {
    // Shapes only: the checkpoint fills them.
    const mlx::PackedShapes p = mlx::packedShapes(layer.weight.shape(), s.groupSize, s.bits, s.mode);
    weight = Array::unallocated(p.weight, mlx::uint32);
    scales = Array::unallocated(p.scales, affine ? layer.weight.dtype() : mlx::uint8);
    if (affine) biases = Array::unallocated(p.scales, layer.weight.dtype());
  }
  registerParameter("weight", &weight);
  registerParameter("scales", &scales, {mlx::nn::Init::kOnes});
  registerParameter("biases", &biases);
  freeze();
}

Array QuantizedMultiLinear::operator()(const Array& x) const {
  return mlx::quantizedMatmul(x, weight, scales, biases, true, spec.groupSize, spec.bits, spec.mode);
}

void splitLatentProjection(WeightMap& weights, const std::string& prefix, int64_t heads, int64_t nope, int64_t v, int64_t rank) {
  const std::string source = prefix + ".kv_b_proj.";
  auto found = weights.find(source + "weight");
  if (found == weights.end()) return;
  auto malformed = [&](const std::string& why) { return LLMError(LLMErrc::malformedCheckpoint, source + "weight " + why); };
  Array w = found->second;
  weights.erase(found);
  std::optional<int> bits, group;
  if (auto scales = weights.find(source + "scales"); scales != weights.end()) {
    auto biases = weights.find(source + "biases");
    if (biases == weights.end()) throw malformed("is quantized without its biases");
    const int64_t cols = w.ndim() == 2 ? w.shape(1) : 0, groups = scales->second.ndim() == 2 ? scales->second.shape(1) : 0;
    if (rank <= 0 || cols <= 0 || groups <= 0 || (cols * 32) % rank != 0 || rank % groups != 0)
      throw malformed("with " + std::to_string(cols) + " packed columns and " + std::to_string(groups) +
                      " scale groups does not pack kv_lora_rank " + std::to_string(rank));
    bits = static_cast<int>((cols * 32) / rank);
    group = static_cast<int>(rank / groups);
    mlx::checkQuantization("kv_b_proj", mlx::QuantizationMode::Affine, *group, *bits);
    w = mlx::dequantize(w, scales->second, biases->second, group, bits);
    weights.erase(scales);
    weights.erase(source + "biases");
  }
  if (w.ndim() != 2 || w.shape(0) != heads * (nope + v) || w.shape(1) != rank)
    throw malformed(mlx::toString(w.shape()) + " is not [" + std::to_string(heads * (nope + v)) + ", " + std::to_string(rank) + "]");
  w = mlx::reshape(w, {heads, nope + v, rank});
  const Array wk = mlx::contiguous(mlx::swapaxes(mlx::slice(w, 1, 0, nope), -1, -2));
  const Array wv = mlx::contiguous(mlx::slice(w, 1, nope, nope + v));
  for (const auto& [name, part] : {std::pair{std::string("embed_q"), wk}, std::pair{std::string("unembed_out"), wv}}) {
    const std::string target = prefix + "." + name + ".";
    if (!bits) {
      weights.insert_or_assign(target + "weight", part);
      continue;
    }
    mlx::QuantizedMatrix q = mlx::quantize(part, group, bits);
    weights.insert_or_assign(target + "weight", q.weight);
    weights.insert_or_assign(target + "scales", q.scales);
    if (q.biases) weights.insert_or_assign(target + "biases", *q.biases);
    else weights.erase(target + "biases");
  }
}

float latentAttentionScale(int64_t qHeadDim, const std::optional<RoPEScaling>& scaling) {
  float scale = 1.0f / std::sqrt(static_cast<float>(qHeadDim));
  if (!scaling || scaling->empty()) return scale;
  auto number = [&](const char* key) -> std::optional<float> {
    auto it = scaling->find(key);
    return it == scaling->end() ? std::nullopt : it->second.asFloat();
  };
  const auto all = number("mscale_all_dim"), factor = number("factor");
  if (all && *all != 0.0f && factor && *factor > 1.0f) {
    const float m = 0.1f * *all * std::log(*factor) + 1.0f;
    scale *= m * m;
  }
  return scale;
}

LatentAttention::LatentAttention(const LatentAttentionSpec& s) : spec(s) {
  const int64_t qHeadDim = s.qkNopeHeadDim + s.qkRopeHeadDim, H = s.heads;
  const NormSpec latentNorm{NormKind::rms, s.latentNormEps};
  if (s.qLoraRank) {
    qAProj = std::make_shared<Linear>(s.hiddenSize, *s.qLoraRank, s.bias);
    qANorm = std::make_shared<Norm>(*s.qLoraRank, latentNorm);
    qBProj = std::make_shared<Linear>(*s.qLoraRank, H * qHeadDim, false);
    registerModule("q_a_proj", &qAProj);
    registerModule("q_a_layernorm", &qANorm);
    registerModule("q_b_proj", &qBProj);
  } else {
    qProj = std::make_shared<Linear>(s.hiddenSize, H * qHeadDim, false);
    registerModule("q_proj", &qProj);
  }
  kvAProj = std::make_shared<Linear>(s.hiddenSize, s.kvLoraRank + s.qkRopeHeadDim, s.bias);
  kvANorm = std::make_shared<Norm>(s.kvLoraRank, latentNorm);
  registerModule("kv_a_proj_with_mqa", &kvAProj);
  registerModule("kv_a_layernorm", &kvANorm);
  if (s.absorbed) {
    embedQ = std::make_shared<MultiLinear>(s.qkNopeHeadDim, s.kvLoraRank, H);
    unembedOut = std::make_shared<MultiLinear>(s.kvLoraRank, s.vHeadDim, H);
    registerModule("embed_q", &embedQ);
    registerModule("unembed_out", &unembedOut);
  } else {
    kvBProj = std::make_shared<Linear>(s.kvLoraRank, H * (s.qkNopeHeadDim + s.vHeadDim), false);
    registerModule("kv_b_proj", &kvBProj);
  }
  oProj = std::make_shared<Linear>(H * s.vHeadDim, s.hiddenSize, s.bias);
  registerModule("o_proj", &oProj);
  rope = initializeRope(s.rope.dims, s.rope.base, s.rope.traditional, s.rope.scaling, s.rope.maxPositionEmbeddings);
  scale = s.scale > 0 ? s.scale : 1.0f / std::sqrt(static_cast<float>(qHeadDim));
}

Array LatentAttention::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = x.shape(0), L = x.shape(1), H = spec.heads, nope = spec.qkNopeHeadDim, r = spec.qkRopeHeadDim;
  Array q = qProj ? (*qProj)(x) : (*qBProj)((*qANorm)((*qAProj)(x)));
  q = mlx::transpose(mlx::reshape(q, {B, L, H, nope + r}), {0, 2, 1, 3});
  auto qParts = mlx::split(q, std::vector<int64_t>{nope}, -1);

  auto latentParts = mlx::split((*kvAProj)(x), std::vector<int64_t>{spec.kvLoraRank}, -1);
  Array kPe = mlx::transpose(mlx::reshape(latentParts[1], {B, L, 1, r}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  if (spec.absorbed) {
    // Scores q_nope . (W_k latent) = (W_k^T q_nope) . latent; values W_v latent after the sum.
    const Array latent = mlx::expandDims((*kvANorm)(latentParts[0]), 1);  // [B, 1, L, kvLora]
    const Array keys = mlx::concatenate({latent, (*rope)(kPe, offset)}, -1);
    const Array queries = mlx::concatenate({(*embedQ)(qParts[0]), (*rope)(qParts[1], offset)}, -1);
    Array out = (*unembedOut)(attentionWithCacheUpdate(queries, keys, latent, cache, scale, masks.attention));
    return (*oProj)(mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {B, L, H * spec.vHeadDim}));
  }
  Array kv = mlx::transpose(mlx::reshape((*kvBProj)((*kvANorm)(latentParts[0])), {B, L, H, -1}), {0, 2, 1, 3});
  auto kvParts = mlx::split(kv, std::vector<int64_t>{nope}, -1);

  Array qPe = (*rope)(qParts[1], offset);
  kPe = mlx::broadcastTo((*rope)(kPe, offset), {B, H, L, r});
  Array keys = mlx::concatenate({kvParts[0], kPe}, -1);
  Array queries = mlx::concatenate({qParts[0], qPe}, -1);
  Array out = attentionWithCacheUpdate(queries, keys, kvParts[1], cache, scale, masks.attention);
  return (*oProj)(mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {B, L, H * spec.vHeadDim}));
}

std::vector<std::shared_ptr<DecoderLayer>> latentAttentionLayers(const DecoderRecipe& r, const LatentAttentionSpec& spec) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i)
    layers.push_back(std::make_shared<DecoderLayer>(r.kindOf(i), "self_attn", std::make_shared<LatentAttention>(spec),
                                                    makeFeedForward(r, i), r.hiddenSize, r.norm));
  return layers;
}

}  // namespace parlance
