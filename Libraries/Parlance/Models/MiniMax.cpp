#include "Parlance/Models/MiniMax.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

MiniMaxConfiguration MiniMaxConfiguration::decode(const ConfigReader& r) {
  MiniMaxConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok");
  c.numLocalExperts = r.get<int64_t>("num_local_experts");
  c.sharedIntermediateSize = r.get<int64_t>("shared_intermediate_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.ropeTheta = r.get<float>("rope_theta");
  c.rotaryDim = r.get<int64_t>("rotary_dim");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  c.scoringFunc = r.get<std::string>("scoring_func");
  c.headDim = r.optional<int64_t>("head_dim");
  c.useQkNorm = r.get<bool>("use_qk_norm");
  c.resolvedHeadDim = headDimOf(r, c.headDim, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.resolvedHeadDim,
                        c.vocabularySize});
  checkRouter(r, {.numExperts = c.numLocalExperts, .topK = c.numExpertsPerTok}, "num_local_experts");
  r.checkRange("rotary_dim", c.rotaryDim, 2, c.resolvedHeadDim);
  if (c.rotaryDim % 2 != 0) r.invalid("rotary_dim", "must be even");
  return c;
}

Json MiniMaxConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("num_local_experts", numLocalExperts)
      .add("shared_intermediate_size", sharedIntermediateSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_theta", ropeTheta)
      .add("rotary_dim", rotaryDim)
      .add("vocab_size", vocabularySize)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("scoring_func", scoringFunc)
      .add("head_dim", headDim)
      .add("use_qk_norm", useQkNorm)
      .json();
}

namespace {

DecoderRecipe recipeOf(const MiniMaxConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.resolvedHeadDim, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.rope->dims = static_cast<int>(c.rotaryDim);
  if (c.useQkNorm) {
    r.attention.qkNormEps = c.rmsNormEps;
    r.attention.qkNorm = QKNorm::wholeWidth;
  }
  MoESpec moe;
  moe.dims = c.hiddenSize;
  moe.hiddenDims = c.intermediateSize;
  moe.router.numExperts = c.numLocalExperts;
  moe.router.topK = c.numExpertsPerTok;
  moe.router.score = RouterScore::sigmoid;
  moe.router.normEps = 1e-20f;
  moe.selectionBias = SelectionBias::inBlock;
  moe.selectionBiasKey = "e_score_correction_bias";
  r.moe = moe;
  r.layout.names.mlp = "block_sparse_moe";
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

MiniMaxModel::MiniMaxModel(const MiniMaxConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap MiniMaxModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  dequantizeBlockScaled(weights);
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l)
    stackRenamedExperts(weights, "model.layers." + std::to_string(l) + ".block_sparse_moe", configuration.numLocalExperts,
                        {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
  return weights;
}

}  // namespace parlance
