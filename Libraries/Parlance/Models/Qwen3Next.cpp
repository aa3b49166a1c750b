#include "Parlance/Models/Qwen3Next.hpp"

#include <algorithm>
#include <cmath>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "Parlance/Blocks/CausalConv.hpp"
#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/Models/GatedDelta.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Init;
using mlx::nn::Linear;

int partialRotaryDims(float factor, int64_t headDim) {
  return std::max(1, static_cast<int>(factor * static_cast<float>(headDim)));
}

std::vector<std::shared_ptr<DecoderLayer>> familyLayers(const DecoderRecipe& r,
                                                        const std::function<std::shared_ptr<TokenMixer>(int)>& makeMixer) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i) {
    const LayerKind kind = r.kindOf(i);
    if (kind.mixer == MixerKind::attention) layers.push_back(makeStandardLayer(r, i));
    else layers.push_back(std::make_shared<DecoderLayer>(kind, "linear_attn", makeMixer(i), makeFeedForward(r, i), r.hiddenSize, r.norm));
  }
  return layers;
}

const std::vector<std::string>& offsetNormSuffixes() {
  static const std::vector<std::string> suffixes = {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                                    "model.norm.weight", ".q_norm.weight", ".k_norm.weight"};
  return suffixes;
}

// ---- gated-delta core

GatedDeltaNetCore::GatedDeltaNetCore(const GatedDeltaSpec& s) : spec(s) {
  const int64_t convDim = s.convDim();
  conv1d = std::make_shared<mlx::nn::Conv1d>(convDim, convDim, static_cast<int>(s.convKernelSize), 1, 0, 1,
                                             static_cast<int>(convDim), false);
  dtBias = Array::unallocated({s.numVHeads}, mlx::float32);
  aLog = Array::unallocated({s.numVHeads}, mlx::float32);
  norm = std::make_shared<Qwen3NextRMSNormGated>(s.headVDim, s.normEps);
  outProj = std::make_shared<Linear>(s.valueDim(), s.hiddenSize, false);
  registerModule("conv1d", &conv1d);
  registerParameter("dt_bias", &dtBias, {Init::kOnes});
  registerParameter("A_log", &aLog, {Init::kZeros});
  registerModule("norm", &norm);
  registerModule("out_proj", &outProj);
}

Array GatedDeltaNetCore::mix(const Array& qkv, const Array& z, const Array& b, const Array& a, const LayerMasks& masks,
                             const std::shared_ptr<KVCache>& cacheEntry) const {
  const int64_t B = qkv.shape(0), S = qkv.shape(1);
  const int64_t Hk = spec.numKHeads, Hv = spec.numVHeads, Dk = spec.headKDim, Dv = spec.headVDim;
  auto cache = std::dynamic_pointer_cast<MambaCache>(cacheEntry);
  const auto& mask = masks.sequence;

  Array conv = mlx::silu(causalConv1d(*conv1d, qkv, mask, cache.get(), 0));
  auto parts = mlx::split(conv, std::vector<int64_t>{spec.keyDim(), 2 * spec.keyDim()}, -1);
  Array q = mlx::reshape(parts[0], {B, S, Hk, Dk});
  Array k = mlx::reshape(parts[1], {B, S, Hk, Dk});
  Array v = mlx::reshape(parts[2], {B, S, Hv, Dv});

  // Queries carry 1/Dk and keys 1/sqrt(Dk); the norm's epsilon is fixed, not rms_norm_eps.
  const float s = 1.0f / std::sqrt(static_cast<float>(Dk));
  q = mlx::multiply(mlx::Array(s * s), mlx::fast::rmsNorm(q, std::nullopt, 1e-6f));
  k = mlx::multiply(mlx::Array(s), mlx::fast::rmsNorm(k, std::nullopt, 1e-6f));

  std::optional<Array> state;
  if (cache) state = (*cache)[1];
  auto [out, next] = gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, state, mask);
  if (cache) cache->set(1, next);
  Array y = (*norm)(out, z);
  return (*outProj)(mlx::reshape(y, {B, S, spec.valueDim()}));
}

// ---- Qwen3Next

Qwen3NextConfiguration Qwen3NextConfiguration::decode(const ConfigReader& r) {
  Qwen3NextConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.linearNumValueHeads = r.get<int64_t>("linear_num_value_heads");
  c.linearNumKeyHeads = r.get<int64_t>("linear_num_key_heads");
  c.linearKeyHeadDim = r.get<int64_t>("linear_key_head_dim");
  c.linearValueHeadDim = r.get<int64_t>("linear_value_head_dim");
  c.linearConvKernelDim = r.get<int64_t>("linear_conv_kernel_dim");
  c.numExperts = r.get<int64_t>("num_experts");
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok");
  c.decoderSparseStep = r.get<int64_t>("decoder_sparse_step");
  c.sharedExpertIntermediateSize = r.get<int64_t>("shared_expert_intermediate_size");
  c.mlpOnlyLayers = r.get<std::vector<int64_t>>("mlp_only_layers", {});
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor", c.partialRotaryFactor);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.normTopkProb = r.get<bool>("norm_topk_prob", c.normTopkProb);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  c.headDim = r.optional<int64_t>("head_dim");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.fullAttentionInterval = r.get<int64_t>("full_attention_interval", c.fullAttentionInterval);

  checkFamilyLimits(r, c, c.resolvedHeadDim());
  if (c.numExperts > 0) r.checkRange("decoder_sparse_step", c.decoderSparseStep, 1, kMaxLayers);
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  return c;
}

Json Qwen3NextConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("linear_num_value_heads", linearNumValueHeads)
      .add("linear_num_key_heads", linearNumKeyHeads)
      .add("linear_key_head_dim", linearKeyHeadDim)
      .add("linear_value_head_dim", linearValueHeadDim)
      .add("linear_conv_kernel_dim", linearConvKernelDim)
      .add("num_experts", numExperts)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("decoder_sparse_step", decoderSparseStep)
      .add("shared_expert_intermediate_size", sharedExpertIntermediateSize)
      .add("mlp_only_layers", mlpOnlyLayers)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("norm_topk_prob", normTopkProb)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("attention_bias", attentionBias)
      .add("head_dim", headDim)
      .add("rope_scaling", ropeScaling)
      .add("full_attention_interval", fullAttentionInterval)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Qwen3NextConfiguration& c) {
  auto sparse = [c](int i) {
    const auto& only = c.mlpOnlyLayers;
    return std::find(only.begin(), only.end(), i) == only.end() && (i + 1) % c.decoderSparseStep == 0;
  };
  return familyRecipe(c, c.resolvedHeadDim(), c.normTopkProb, sparse);
}

}  // namespace

Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& c) : GatedDeltaNetCore(familyGatedDeltaSpec(c)) {
  inProjQKVZ = std::make_shared<Linear>(spec.hiddenSize, 2 * spec.keyDim() + 2 * spec.valueDim(), false);
  inProjBA = std::make_shared<Linear>(spec.hiddenSize, 2 * spec.numVHeads, false);
  registerModule("in_proj_qkvz", &inProjQKVZ);
  registerModule("in_proj_ba", &inProjBA);
}

Array Qwen3NextGatedDeltaNet::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = x.shape(0), S = x.shape(1);
  const int64_t nk = spec.numKHeads, dk = spec.headKDim, dv = spec.headVDim, nv = spec.numVHeads, g = nv / nk;
  auto projected = mlx::nn::applyLinears(x, {inProjQKVZ.get(), inProjBA.get()});
  // The projections are grouped by key head: [q | k | g values | g gates] and [g b | g a].
  auto qkvz = mlx::split(mlx::reshape(projected[0], {B, S, nk, -1}), std::vector<int64_t>{dk, 2 * dk, 2 * dk + g * dv}, -1);
  auto ba = mlx::split(mlx::reshape(projected[1], {B, S, nk, -1}), std::vector<int64_t>{g}, -1);
  Array v = mlx::reshape(qkvz[2], {B, S, nv, dv});
  Array z = mlx::reshape(qkvz[3], {B, S, nv, dv});
  Array b = mlx::reshape(ba[0], {B, S, nv});
  Array a = mlx::reshape(ba[1], {B, S, nv});
  Array mixed = mlx::concatenate({mlx::reshape(qkvz[0], {B, S, -1}), mlx::reshape(qkvz[1], {B, S, -1}), mlx::reshape(v, {B, S, -1})}, -1);
  return mix(mixed, z, b, a, masks, cache);
}

Qwen3NextModel::Qwen3NextModel(const Qwen3NextConfiguration& c)
    : DecoderModel(recipeOf(c), familyLayers(recipeOf(c), [&c](int) { return std::make_shared<Qwen3NextGatedDeltaNet>(c); })),
      configuration(c) {}

WeightMap Qwen3NextModel::sanitize(WeightMap weights) const {
  const auto& c = configuration;
  if (c.tieWordEmbeddings) dropTiedHead(weights);
  const bool hadMTP = anyKeyContains(weights, "mtp.");
  eraseKeys(weights, [](const std::string& key) { return key.find("mtp.") != std::string::npos; });
  // The unconverted layout is told by any of its signs, not by layer 0 alone: a checkpoint whose
  // first layer is dense still carries per-expert tensors, raw convolution weights or MTP layers.
  bool stacked = false;
  for (int64_t l = 0; l < c.hiddenLayers; ++l)
    stacked |= stackExperts(weights, "model.layers." + std::to_string(l) + ".mlp", c.numExperts, {"up_proj", "down_proj", "gate_proj"});
  const bool rawConv = transposeConvWeights(weights);
  if (hadMTP || rawConv || stacked) shiftNormWeights(weights, offsetNormSuffixes());
  return weights;
}

}  // namespace parlance
