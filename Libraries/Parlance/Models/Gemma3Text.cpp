#include "Parlance/Models/Gemma3Text.hpp"

#include <cmath>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

using mlx::Array;

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const ConfigReader& top) {
  const ConfigReader r = top.has("text_config") ? top.object("text_config") : top;
  Gemma3TextConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.hiddenSize = r.get<int64_t>("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.get<int64_t>("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.get<int64_t>("num_attention_heads", c.attentionHeads);
  c.headDim = r.get<int64_t>("head_dim", c.headDim);
  c.rmsNormEps = r.get<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.get<int64_t>("vocab_size", c.vocabularySize);
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.kvHeads);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeLocalBaseFreq = r.get<float>("rope_local_base_freq", c.ropeLocalBaseFreq);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.queryPreAttnScalar = r.get<float>("query_pre_attn_scalar", c.queryPreAttnScalar);
  c.slidingWindow = r.get<int64_t>("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = r.get<int64_t>("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                        c.vocabularySize});
  r.checkRange("sliding_window", c.slidingWindow, 1, INT32_MAX);
  r.checkRange("sliding_window_pattern", c.slidingWindowPattern, 1, INT32_MAX);
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  if (!(c.queryPreAttnScalar > 0))
    r.invalid("query_pre_attn_scalar", "must be a positive number");
  return c;
}

Json Gemma3TextConfiguration::encode() const {
  return ConfigWriter()
      .add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("head_dim", headDim)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("rope_local_base_freq", ropeLocalBaseFreq)
      .add("rope_traditional", ropeTraditional)
      .add("query_pre_attn_scalar", queryPreAttnScalar)
      .add("sliding_window", slidingWindow)
      .add("sliding_window_pattern", slidingWindowPattern)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_scaling", ropeScaling)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Gemma3TextConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.norm.kind = NormKind::rmsOffset;
  r.layout.residual = ResidualLayout::sandwich;
  r.layout.clipResiduals = true;
  r.mlp.activation = Activation::geluApprox;
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.qkNormKind = NormKind::rmsOffset;
  r.attention.scale = std::pow(c.queryPreAttnScalar, -0.5f);
  r.attentionFor = [c, base = r.attention](int layer) {
    AttentionSpec a = base;
    if (c.isGlobal(layer)) {
      a.rope->scaling = c.ropeScaling;
      a.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
    } else {
      a.rope->base = c.ropeLocalBaseFreq;
    }
    return a;
  };
  r.layerKind = [c](int layer) {
    return c.isGlobal(layer) ? LayerKind{} : LayerKind{MixerKind::attention, c.slidingWindow};
  };
  // sqrt(hidden_size) as bfloat16 rounds it (1152 gives 34, not 33.94).
  r.embeddingTransform = [s = std::sqrt(static_cast<float>(c.hiddenSize))](const Array& h) {
    return mlx::multiply(h, mlx::astype(mlx::astype(Array(s), mlx::bfloat16), h.dtype()));
  };
  r.cacheFollowsMaxKVSize = false;
  return r;
}

}  // namespace

Gemma3TextModel::Gemma3TextModel(const Gemma3TextConfiguration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

KVCacheList Gemma3TextModel::newCache(const std::optional<GenerateParameters>&) const {
  KVCacheList caches = DecoderModel::newCache(std::nullopt);
  for (auto& cache : caches)
    if (auto simple = std::dynamic_pointer_cast<KVCacheSimple>(cache)) simple->step = 1024;
  return caches;
}

PrepareResult Gemma3TextModel::prepare(const LMInput& input, KVCacheList&, std::optional<int>) { return wholePrompt(input); }

WeightMap Gemma3TextModel::sanitize(WeightMap weights) const {
  keepLanguageModel(weights);
  trimRows(weights,
           {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases", "lm_head.weight",
            "lm_head.scales", "lm_head.biases"},
           configuration.vocabularySize);
  if (!weights.count("lm_head.weight")) {
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto it = weights.find(std::string("model.embed_tokens.") + suffix);
      if (it != weights.end()) weights.insert_or_assign(std::string("lm_head.") + suffix, it->second);
    }
  }
  return weights;
}

}  // namespace parlance
