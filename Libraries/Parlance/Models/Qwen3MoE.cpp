#include "Parlance/Models/Qwen3MoE.hpp"

#include <algorithm>

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const ConfigReader& r) {
  Qwen3MoEConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.numExperts = r.get<int64_t>("num_experts");
  c.numExpertsPerToken = r.get<int64_t>("num_experts_per_tok");
  c.decoderSparseStep = r.get<int64_t>("decoder_sparse_step");
  c.mlpOnlyLayers = r.get<std::vector<int64_t>>("mlp_only_layers");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.headDim = r.get<int64_t>("head_dim");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.normTopkProb = r.get<bool>("norm_topk_prob", c.normTopkProb);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim, c.vocabularySize});
  r.checkRange("num_experts", c.numExperts, 0, kMaxWidth);
  if (c.numExperts > 0) {
    checkRouter(r, {.numExperts = c.numExperts, .topK = c.numExpertsPerToken}, "num_experts");
    r.checkRange("decoder_sparse_step", c.decoderSparseStep, 1, kMaxLayers);
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
  }
  linearRopeScale(c.ropeScaling);  // refuses a linear factor that is not a number
  return c;
}

Json Qwen3MoEConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("num_experts", numExperts)
      .add("num_experts_per_tok", numExpertsPerToken)
      .add("decoder_sparse_step", decoderSparseStep)
      .add("mlp_only_layers", mlpOnlyLayers)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("head_dim", headDim)
      .add("rope_theta", ropeTheta)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("norm_topk_prob", normTopkProb)
      .add("rope_scaling", ropeScaling)
      .json();
}

bool Qwen3MoEConfiguration::sparse(int layer) const {
  return std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) == mlpOnlyLayers.end() && numExperts > 0 &&
         (layer + 1) % decoderSparseStep == 0;
}

namespace {

DecoderRecipe recipeOf(const Qwen3MoEConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.rope->positionScale = linearRopeScale(c.ropeScaling);
  if (c.numExperts > 0) {
    MoESpec moe;
    moe.dims = c.hiddenSize;
    moe.hiddenDims = c.moeIntermediateSize;
    moe.router.numExperts = c.numExperts;
    moe.router.topK = c.numExpertsPerToken;
    moe.router.normTopK = c.normTopkProb;
    r.moe = moe;
    r.sparseLayer = [c](int i) { return c.sparse(i); };
  }
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Qwen3MoEModel::Qwen3MoEModel(const Qwen3MoEConfiguration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap Qwen3MoEModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l)
    stackExperts(weights, "model.layers." + std::to_string(l) + ".mlp", configuration.numExperts,
                 {"up_proj", "down_proj", "gate_proj"});
  return weights;
}

}  // namespace parlance
