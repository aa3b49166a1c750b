#include "Parlance/Models/GraniteMoeHybrid.hpp"

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;

namespace {

Mamba2Spec mambaOf(const GraniteMoeHybridConfiguration& c) {
  Mamba2Spec s;
  s.hiddenSize = c.hiddenSize;
  s.heads = c.mambaHeads.value_or(0);
  s.headDim = c.mambaHeadDim.value_or(0);
  s.stateSize = c.mambaStateDim.value_or(0);
  s.groups = c.mambaGroups.value_or(1);
  s.convKernel = c.mambaConvKernel.value_or(1);
  s.convBias = c.mambaConvBias.value_or(false);
  s.inProjBias = s.outProjBias = c.mambaProjBias.value_or(false);
  if (c.timeStepLimit && !c.timeStepLimit->empty()) s.timeStepLimit = {c.timeStepLimit->front(), c.timeStepLimit->back()};
  else s.timeStepLimit = {0.001f, 100.0f};
  s.gate = Mamba2Gate::gateThenNorm;
  s.normEps = c.rmsNormEps;
  return s;
}

}  // namespace

GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const ConfigReader& r) {
  GraniteMoeHybridConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.attentionBias = r.get<bool>("attention_bias");
  c.embeddingMultiplier = r.get<float>("embedding_multiplier");
  c.attentionMultiplier = r.get<float>("attention_multiplier");
  c.logitsScaling = r.get<float>("logits_scaling");
  c.residualMultiplier = r.get<float>("residual_multiplier");
  c.layerTypes = r.get<std::vector<std::string>>("layer_types");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.ropeTheta = r.get<float>("rope_theta");
  c.numLocalExperts = r.optional<int64_t>("num_local_experts");
  c.numExpertsPerToken = r.optional<int64_t>("num_experts_per_tok");
  c.sharedIntermediateSize = r.optional<int64_t>("shared_intermediate_size");
  c.mambaHeads = r.optional<int64_t>("mamba_n_heads");
  c.mambaHeadDim = r.optional<int64_t>("mamba_d_head");
  c.mambaProjBias = r.optional<bool>("mamba_proj_bias");
  c.mambaStateDim = r.optional<int64_t>("mamba_d_state");
  c.mambaConvKernel = r.optional<int64_t>("mamba_d_conv");
  c.mambaGroups = r.optional<int64_t>("mamba_n_groups");
  c.mambaConvBias = r.optional<bool>("mamba_conv_bias");
  c.mlpBias = r.get<bool>("mlp_bias", c.mlpBias);
  c.positionEmbeddingType = r.get<std::string>("position_embedding_type", c.positionEmbeddingType);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.timeStepLimit = r.optional<std::vector<float>>("time_step_limit");

  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  r.checkRange("layer_types", static_cast<int64_t>(c.layerTypes.size()), 0, kMaxLayers);
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  // What the layers refuse as they are built, layer by layer: the mixer, then the feed-forward.
  bool mamba = false;
  for (const auto& type : c.layerTypes) {
    if (type == "mamba") {
      if (!c.mambaHeads || !c.mambaHeadDim || !c.mambaStateDim || !c.mambaConvKernel || !c.mambaGroups)
        throw ModelConstructionError("GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration");
      mamba = true;
    } else if (type != "attention") {
      throw ModelConstructionError("Unknown layer type: " + type);
    }
    if (c.useMoE() && !c.numExpertsPerToken)
      throw ModelConstructionError("GraniteMoeHybridMoE requires MoE parameters in the configuration");
    if (c.useMoE() && !c.sharedIntermediateSize)
      throw ModelConstructionError("GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled");
  }
  if (mamba) checkMamba2Sizes(r, mambaOf(c));
  if (c.useMoE() && c.numExpertsPerToken && c.sharedIntermediateSize) {
    r.checkRange("num_local_experts", *c.numLocalExperts, 1, kMaxWidth);
    r.checkRange("num_experts_per_tok", *c.numExpertsPerToken, 1, *c.numLocalExperts);
    r.checkRange("shared_intermediate_size", *c.sharedIntermediateSize, 1, kMaxWidth);
  }
  return c;
}

Json GraniteMoeHybridConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("attention_bias", attentionBias)
      .add("embedding_multiplier", embeddingMultiplier)
      .add("attention_multiplier", attentionMultiplier)
      .add("logits_scaling", logitsScaling)
      .add("residual_multiplier", residualMultiplier)
      .add("layer_types", layerTypes)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_theta", ropeTheta)
      .add("num_local_experts", numLocalExperts)
      .add("num_experts_per_tok", numExpertsPerToken)
      .add("shared_intermediate_size", sharedIntermediateSize)
      .add("mamba_n_heads", mambaHeads)
      .add("mamba_d_head", mambaHeadDim)
      .add("mamba_proj_bias", mambaProjBias)
      .add("mamba_d_state", mambaStateDim)
      .add("mamba_d_conv", mambaConvKernel)
      .add("mamba_n_groups", mambaGroups)
      .add("mamba_conv_bias", mambaConvBias)
      .add("mlp_bias", mlpBias)
      .add("position_embedding_type", positionEmbeddingType)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("time_step_limit", timeStepLimit)
      .json();
}

GraniteMoeHybridTopKGating::GraniteMoeHybridTopKGating(int64_t hiddenSize, int64_t experts) {
  layer = std::make_shared<mlx::nn::Linear>(hiddenSize, experts, false);
  registerModule("layer", &layer);
}

GraniteMoeHybridMoE::GraniteMoeHybridMoE(const MoESpec& spec) : SparseMoE(spec) {
  router = std::make_shared<GraniteMoeHybridTopKGating>(spec.dims, spec.router.numExperts);
  registerModule("router", &router);
}

Array GraniteMoeHybridMoE::routerLogits(const Array& x) const { return (*router->layer)(x); }

namespace {

DecoderRecipe recipeOf(const GraniteMoeHybridConfiguration& c) {
  const int64_t headDim = c.hiddenSize / c.attentionHeads;
  DecoderRecipe r = standardRecipe({c.hiddenSize, static_cast<int64_t>(c.layerTypes.size()), c.intermediateSize, c.attentionHeads,
                                    c.kvHeads, headDim, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.scale = c.attentionMultiplier;
  if (c.positionEmbeddingType == "nope") r.attention.rope.reset();
  else r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  r.mlp.bias = c.mlpBias;
  if (c.useMoE()) {
    // The softmax of the k largest logits equals the k largest softmax scores renormalised.
    r.moe = MoESpec{};
    r.moe->dims = c.hiddenSize;
    r.moe->hiddenDims = c.intermediateSize;
    // Both present once a layer is built (decode refuses the configuration otherwise).
    r.moe->router.numExperts = c.numLocalExperts.value_or(0);
    r.moe->router.topK = c.numExpertsPerToken.value_or(0);
    r.moe->gateKey.clear();
    r.layout.names.mlp = "block_sparse_moe";
  }
  const auto types = c.layerTypes;
  r.layerKind = [types](int i) { return LayerKind{types[i] == "mamba" ? MixerKind::recurrent : MixerKind::attention, std::nullopt}; };
  if (const float m = c.embeddingMultiplier; m != 1.0f) r.embeddingTransform = [m](const Array& h) { return mlx::multiply(h, Array(m)); };
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  r.cacheFollowsMaxKVSize = false;
  r.recurrentLayersReportKVHeads = false;
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> layersOf(const GraniteMoeHybridConfiguration& c, const DecoderRecipe& r) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i) layers.push_back(std::make_shared<GraniteMoeHybridLayer>(c, r, i));
  return layers;
}

std::shared_ptr<TokenMixer> mixerOf(const GraniteMoeHybridConfiguration& c, const DecoderRecipe& r, int i) {
  if (r.kindOf(i).mixer == MixerKind::recurrent) return std::make_shared<Mamba2Mixer>(mambaOf(c));
  return std::make_shared<Attention>(r.attention);
}

std::shared_ptr<FeedForward> feedForwardOf(const DecoderRecipe& r) {
  if (r.moe) return std::make_shared<GraniteMoeHybridMoE>(*r.moe);
  return std::make_shared<MLP>(r.mlp);
}

}  // namespace

GraniteMoeHybridLayer::GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c, const DecoderRecipe& r, int i)
    : DecoderLayer(r.kindOf(i), r.kindOf(i).mixer == MixerKind::recurrent ? "mamba" : "self_attn", mixerOf(c, r, i), feedForwardOf(r),
                   r.hiddenSize, r.norm, r.layout),
      residualMultiplier(c.residualMultiplier) {
  if (c.useMoE()) {
    MLPSpec shared;
    shared.dims = c.hiddenSize;
    shared.hiddenDims = *c.sharedIntermediateSize;
    shared.fusedGateUp = true;
    shared.names.gateUp = "input_linear";
    shared.names.down = "output_linear";
    sharedMLP = std::make_shared<MLP>(shared);
    registerModule("shared_mlp", &sharedMLP);
  }
}

Array GraniteMoeHybridLayer::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const Array scale(residualMultiplier);
  // The state-space mixers run unmasked.
  const LayerMasks mixerMasks = kind.mixer == MixerKind::attention ? masks : LayerMasks{};
  Array h = mlx::add(x, mlx::multiply((*mixer)((*inputLayerNorm)(x), mixerMasks, cache), scale));
  const Array n = (*postAttentionLayerNorm)(h);
  Array f = (*mlp)(n);
  if (sharedMLP) f = mlx::add(f, (*sharedMLP)(n));
  return mlx::add(h, mlx::multiply(f, scale));
}

GraniteMoeHybridModel::GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& c)
    : DecoderModel(recipeOf(c), layersOf(c, recipeOf(c))), configuration(c) {}

Array GraniteMoeHybridModel::operator()(const Array& tokens, KVCacheList* cache) {
  return mlx::divide(DecoderModel::operator()(tokens, cache), Array(configuration.logitsScaling));
}

WeightMap GraniteMoeHybridModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  transposeConvWeights(weights);
  // A fused gate|up tensor [.., 2F, W] (gate rows first) becomes two; its output partner is renamed.
  auto split = [&weights](const std::string& from, const std::string& gate, const std::string& up, const std::string& fromOut,
                          const std::string& down) {
    auto fused = weights.extract(from);
    if (fused.empty()) return;
    const Array& w = fused.mapped();
    const int64_t axis = w.ndim() - 2, half = w.shape(axis) / 2;
    weights.insert_or_assign(gate, mlx::slice(w, static_cast<int>(axis), 0, half));
    weights.insert_or_assign(up, mlx::slice(w, static_cast<int>(axis), half, w.shape(axis)));
    if (auto out = weights.extract(fromOut); !out.empty()) weights.insert_or_assign(down, std::move(out.mapped()));
  };
  const bool moe = configuration.useMoE();
  const std::string first = moe ? "block_sparse_moe" : "shared_mlp";
  if (!weights.count("model.layers.0." + first + ".input_linear.weight")) return weights;
  for (int64_t i = 0; i < configuration.hiddenLayers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    if (moe)
      split(p + "block_sparse_moe.input_linear.weight", p + "block_sparse_moe.switch_mlp.gate_proj.weight",
            p + "block_sparse_moe.switch_mlp.up_proj.weight", p + "block_sparse_moe.output_linear.weight",
            p + "block_sparse_moe.switch_mlp.down_proj.weight");
    else
      split(p + "shared_mlp.input_linear.weight", p + "mlp.gate_proj.weight", p + "mlp.up_proj.weight",
            p + "shared_mlp.output_linear.weight", p + "mlp.down_proj.weight");
  }
  return weights;
}

}  // namespace parlance
