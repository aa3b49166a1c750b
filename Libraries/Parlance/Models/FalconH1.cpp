#include "Parlance/Models/FalconH1.hpp"

#include "MLX/Ops.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;

FalconH1Configuration FalconH1Configuration::decode(const ConfigReader& r) {
  FalconH1Configuration c;
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  c.attentionDropout = r.get<float>("attention_dropout", c.attentionDropout);
  c.attentionInMultiplier = r.get<float>("attention_in_multiplier", c.attentionInMultiplier);
  c.attentionOutMultiplier = r.get<float>("attention_out_multiplier", c.attentionOutMultiplier);
  c.bosTokenId = r.get<int64_t>("bos_token_id", c.bosTokenId);
  c.embeddingMultiplier = r.get<float>("embedding_multiplier", c.embeddingMultiplier);
  c.eosTokenId = r.get<int64_t>("eos_token_id", c.eosTokenId);
  c.headDim = r.get<int64_t>("head_dim", c.headDim);
  c.hiddenAct = r.get<std::string>("hidden_act", c.hiddenAct);
  c.hiddenSize = r.get<int64_t>("hidden_size", c.hiddenSize);
  c.initializerRange = r.get<float>("initializer_range", c.initializerRange);
  c.intermediateSize = r.optional<int64_t>("intermediate_size");
  c.keyMultiplier = r.get<float>("key_multiplier", c.keyMultiplier);
  c.lmHeadMultiplier = r.get<float>("lm_head_multiplier", c.lmHeadMultiplier);
  c.mambaChunkSize = r.get<int64_t>("mamba_chunk_size", c.mambaChunkSize);
  c.mambaConvBias = r.get<bool>("mamba_conv_bias", c.mambaConvBias);
  c.mambaDConv = r.get<int64_t>("mamba_d_conv", c.mambaDConv);
  c.mambaDHead = r.get<int64_t>("mamba_d_head", c.mambaDHead);
  c.mambaDSSM = r.get<int64_t>("mamba_d_ssm", c.mambaDSSM);
  c.mambaDState = r.get<int64_t>("mamba_d_state", c.mambaDState);
  c.mambaExpand = r.get<int64_t>("mamba_expand", c.mambaExpand);
  c.mambaNGroups = r.get<int64_t>("mamba_n_groups", c.mambaNGroups);
  c.mambaNHeads = r.get<int64_t>("mamba_n_heads", c.mambaNHeads);
  c.mambaNormBeforeGate = r.get<bool>("mamba_norm_before_gate", c.mambaNormBeforeGate);
  c.mambaProjBias = r.get<bool>("mamba_proj_bias", c.mambaProjBias);
  c.mambaRMSNorm = r.get<bool>("mamba_rms_norm", c.mambaRMSNorm);
  c.mambaUseMLP = r.get<bool>("mamba_use_mlp", c.mambaUseMLP);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.mlpBias = r.get<bool>("mlp_bias", c.mlpBias);
  c.mlpExpansionFactor = r.get<int64_t>("mlp_expansion_factor", c.mlpExpansionFactor);
  c.mlpMultipliers = r.get<std::vector<float>>("mlp_multipliers", c.mlpMultipliers);
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.numAttentionHeads = r.get<int64_t>("num_attention_heads", c.numAttentionHeads);
  c.numHiddenLayers = r.get<int64_t>("num_hidden_layers", c.numHiddenLayers);
  c.numKeyValueHeads = r.get<int64_t>("num_key_value_heads", c.numKeyValueHeads);
  c.numLogitsToKeep = r.get<int64_t>("num_logits_to_keep", c.numLogitsToKeep);
  c.padTokenId = r.get<int64_t>("pad_token_id", c.padTokenId);
  c.projectorsBias = r.get<bool>("projectors_bias", c.projectorsBias);
  c.rmsNormEps = r.get<float>("rms_norm_eps", c.rmsNormEps);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<float>("rope_scaling");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ssmInMultiplier = r.get<float>("ssm_in_multiplier", c.ssmInMultiplier);
  c.ssmMultipliers = r.get<std::vector<float>>("ssm_multipliers", c.ssmMultipliers);
  c.ssmOutMultiplier = r.get<float>("ssm_out_multiplier", c.ssmOutMultiplier);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.torchDtype = r.get<std::string>("torch_dtype", c.torchDtype);
  c.vocabSize = r.get<int64_t>("vocab_size", c.vocabSize);

  checkDecoderSizes(r, {c.hiddenSize, c.numHiddenLayers, c.mlpWidth(), c.numAttentionHeads, c.numKeyValueHeads, c.headDim,
                        c.vocabSize});
  r.checkRange("mamba_d_ssm", c.mambaDSSM, 1, kMaxWidth);
  checkMamba2Sizes(r, c.mamba());
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  if (c.mlpMultipliers.size() < 2) r.invalid("mlp_multipliers", "needs at least two entries");
  if (c.ssmMultipliers.size() < 5) r.invalid("ssm_multipliers", "needs at least five entries");
  return c;
}

Json FalconH1Configuration::encode() const {
  ConfigWriter w;
  return w.add("attention_bias", attentionBias)
      .add("attention_dropout", attentionDropout)
      .add("attention_in_multiplier", attentionInMultiplier)
      .add("attention_out_multiplier", attentionOutMultiplier)
      .add("bos_token_id", bosTokenId)
      .add("embedding_multiplier", embeddingMultiplier)
      .add("eos_token_id", eosTokenId)
      .add("head_dim", headDim)
      .add("hidden_act", hiddenAct)
      .add("hidden_size", hiddenSize)
      .add("initializer_range", initializerRange)
      .add("intermediate_size", intermediateSize)
      .add("key_multiplier", keyMultiplier)
      .add("lm_head_multiplier", lmHeadMultiplier)
      .add("mamba_chunk_size", mambaChunkSize)
      .add("mamba_conv_bias", mambaConvBias)
      .add("mamba_d_conv", mambaDConv)
      .add("mamba_d_head", mambaDHead)
      .add("mamba_d_ssm", mambaDSSM)
      .add("mamba_d_state", mambaDState)
      .add("mamba_expand", mambaExpand)
      .add("mamba_n_groups", mambaNGroups)
      .add("mamba_n_heads", mambaNHeads)
      .add("mamba_norm_before_gate", mambaNormBeforeGate)
      .add("mamba_proj_bias", mambaProjBias)
      .add("mamba_rms_norm", mambaRMSNorm)
      .add("mamba_use_mlp", mambaUseMLP)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("mlp_bias", mlpBias)
      .add("mlp_expansion_factor", mlpExpansionFactor)
      .add("mlp_multipliers", mlpMultipliers)
      .add("model_type", modelType)
      .add("num_attention_heads", numAttentionHeads)
      .add("num_hidden_layers", numHiddenLayers)
      .add("num_key_value_heads", numKeyValueHeads)
      .add("num_logits_to_keep", numLogitsToKeep)
      .add("pad_token_id", padTokenId)
      .add("projectors_bias", projectorsBias)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("rope_theta", ropeTheta)
      .add("ssm_in_multiplier", ssmInMultiplier)
      .add("ssm_multipliers", ssmMultipliers)
      .add("ssm_out_multiplier", ssmOutMultiplier)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("torch_dtype", torchDtype)
      .add("vocab_size", vocabSize)
      .json();
}

Mamba2Spec FalconH1Configuration::mamba() const {
  Mamba2Spec s;
  s.hiddenSize = hiddenSize;
  s.heads = mambaNHeads;
  s.headDim = mambaDHead;
  s.stateSize = mambaDState;
  s.groups = mambaNGroups;
  s.innerSize = mambaDSSM;
  s.convKernel = mambaDConv;
  s.convBias = mambaConvBias;
  s.inProjBias = mambaProjBias;
  s.outProjBias = projectorsBias;
  s.gate = !mambaRMSNorm ? Mamba2Gate::none : mambaNormBeforeGate ? Mamba2Gate::normThenGate : Mamba2Gate::gateThenNorm;
  s.normEps = rmsNormEps;
  return s;
}

namespace {

DecoderRecipe recipeOf(const FalconH1Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.numHiddenLayers, c.mlpWidth(), c.numAttentionHeads, c.numKeyValueHeads,
                                    c.headDim, c.vocabSize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  if (c.ropeScaling)
    r.attention.rope->scaling = RoPEScaling{{"type", StringOrNumber(std::string("linear"))}, {"factor", StringOrNumber(*c.ropeScaling)}};
  r.mlp.bias = c.mlpBias;
  r.layout.names.postAttentionNorm = "pre_ff_layernorm";
  r.layout.names.mlp = "feed_forward";
  r.names.norm = "final_layernorm";
  r.cacheFollowsMaxKVSize = false;
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> layersOf(const FalconH1Configuration& c, const DecoderRecipe& r) {
  // The configuration decodes with any width (the table's defaults are not such a pair), but the
  // mixer's heads split exactly mamba_d_ssm channels.
  if (const Mamba2Spec s = c.mamba(); s.inner() != s.heads * s.headDim)
    throw ModelConstructionError("mamba_d_ssm " + std::to_string(s.inner()) + " is not mamba_n_heads x mamba_d_head = " +
                                 std::to_string(s.heads * s.headDim) + ": the mixer cannot run with that width");
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i) layers.push_back(std::make_shared<FalconH1DecoderLayer>(c, r));
  return layers;
}

}  // namespace

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& c, const DecoderRecipe& r)
    : DecoderLayer(LayerKind{}, r.layout.names.attention, std::make_shared<Attention>(r.attention), std::make_shared<MLP>(r.mlp),
                   r.hiddenSize, r.norm, r.layout) {
  mamba = std::make_shared<Mamba2Mixer>(c.mamba());
  registerModule("mamba", &mamba);
}

Array FalconH1DecoderLayer::operator()(const Array& h, const LayerMasks&, const std::shared_ptr<KVCache>& cache) const {
  std::shared_ptr<KVCache> state, keys;
  if (auto list = std::dynamic_pointer_cast<CacheList>(cache); list && list->caches.size() == 2) {
    state = (*list)[0];
    keys = (*list)[1];
  }
  const Array x = (*inputLayerNorm)(h);
  LayerMasks masks;
  masks.attention = createAttentionMask(x, keys, std::nullopt, false);
  Array mixed = mlx::add((*mamba)(x, LayerMasks{}, state), (*mixer)(x, masks, keys));
  Array out = mlx::add(h, mixed);
  return mlx::add(out, (*mlp)((*postAttentionLayerNorm)(out)));
}

FalconH1Model::FalconH1Model(const FalconH1Configuration& c) : DecoderModel(recipeOf(c), layersOf(c, recipeOf(c))), configuration(c) {}

KVCacheList FalconH1Model::newCache(const std::optional<GenerateParameters>&) const {
  KVCacheList out;
  for (size_t i = 0; i < model->layers.size(); ++i)
    out.push_back(std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>()}));
  return out;
}

namespace {

// The muP vector: one multiplier per output row of in_proj (gate, x, B, C, dt segments).
Array mupVector(const FalconH1Configuration& c) {
  const int64_t I = c.mambaDSSM, GN = c.mambaNGroups * c.mambaDState;
  const int64_t lengths[] = {I, I, GN, GN, c.mambaNHeads};
  std::vector<float> values;
  for (size_t i = 0; i < 5 && i < c.ssmMultipliers.size(); ++i) values.insert(values.end(), lengths[i], c.ssmMultipliers[i]);
  return Array::fromVector(values, {static_cast<int64_t>(values.size())});
}

Array scaled(const Array& a, float factor) { return mlx::astype(mlx::multiply(a, Array(factor)), a.dtype()); }

}  // namespace

WeightMap FalconH1Model::sanitize(WeightMap weights) const {
  const std::string probe = "model.layers.0.mamba.conv1d.weight";
  auto it = weights.find(probe);
  if (it == weights.end()) throw LLMError(LLMErrc::incompleteCheckpoint, probe);
  if (it->second.ndim() != 3 || it->second.shape(1) >= it->second.shape(-1)) return weights;

  const auto& c = configuration;
  const Array mup = mupVector(c);
  for (auto& [name, a] : weights) {
    const std::string& key = name;  // clang 14 cannot capture a structured binding
    auto ends = [&key](const char* suffix) { return key.ends_with(suffix); };
    if (ends("embed_tokens.weight")) a = scaled(a, c.embeddingMultiplier);
    else if (ends("lm_head.weight")) a = scaled(a, c.lmHeadMultiplier);
    else if (ends("q_proj.weight") || ends("k_proj.weight")) a = scaled(a, c.attentionInMultiplier);
    else if (ends("key_proj.weight")) a = scaled(a, c.attentionInMultiplier * c.keyMultiplier);
    else if (ends("o_proj.weight")) a = scaled(a, c.attentionOutMultiplier);
    else if (ends("out_proj.weight")) a = scaled(a, c.ssmOutMultiplier);
    else if (ends("gate_proj.weight")) a = scaled(a, c.mlpMultipliers[0]);
    else if (ends("down_proj.weight")) a = scaled(a, c.mlpMultipliers[1]);
    else if (ends("in_proj.weight")) {
      if (a.ndim() != 2 || a.shape(0) != mup.shape(0))
        throw LLMError(LLMErrc::incompleteCheckpoint, name + " has " + mlx::toString(a.shape()) + " for " + std::to_string(mup.shape(0)) + " multipliers");
      a = mlx::astype(mlx::multiply(a, mlx::expandDims(mlx::astype(scaled(mup, c.ssmInMultiplier), a.dtype()), 1)), a.dtype());
    } else if (name.find("conv1d.weight") != std::string::npos && a.ndim() == 3) {
      a = mlx::swapaxes(a, 1, 2);
    }
  }
  return weights;
}

}  // namespace parlance
