#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

void DecoderCore::checkSizes(const ConfigReader& r) const {
  const int64_t headDim = headDimOf(r, headDimensions, hiddenSize, attentionHeads);
  checkDecoderSizes(r, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim, vocabularySize});
}

void DecoderCore::decodeSizes(const ConfigReader& r, const DecoderCoreKeys& keys) {
  hiddenSize = r.get<int64_t>("hidden_size");
  hiddenLayers = r.get<int64_t>("num_hidden_layers");
  intermediateSize = r.get<int64_t>("intermediate_size");
  attentionHeads = r.get<int64_t>("num_attention_heads");
  if (keys.headDim) headDimensions = r.optional<int64_t>("head_dim");
  rmsNormEps = r.get<float>("rms_norm_eps");
  vocabularySize = r.get<int64_t>("vocab_size");
}

ConfigWriter& DecoderCore::encodeSizes(ConfigWriter& w, const DecoderCoreKeys& keys) const {
  w.add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads);
  if (keys.headDim) w.add("head_dim", headDimensions);
  return w.add("rms_norm_eps", rmsNormEps).add("vocab_size", vocabularySize);
}

void DecoderCore::decodeCore(const ConfigReader& r, const DecoderCoreKeys& keys) {
  using Use = DecoderCoreKeys::Use;
  decodeSizes(r, keys);
  kvHeads = keys.kvHeadsRequired ? r.get<int64_t>("num_key_value_heads") : r.get<int64_t>("num_key_value_heads", attentionHeads);
  switch (keys.maxPositionEmbeddings) {
    case Use::absent: break;
    case Use::optional: maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings"); break;
    case Use::required: maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings"); break;
    case Use::defaulted:
      maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", maxPositionEmbeddings.value_or(0));
      break;
  }
  ropeTheta = r.get<float>("rope_theta", ropeTheta);
  ropeTraditional = r.get<bool>("rope_traditional", ropeTraditional);
  ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  tieWordEmbeddings = r.get<bool>("tie_word_embeddings", tieWordEmbeddings);
  if (keys.biases) {
    attentionBias = r.get<bool>("attention_bias", attentionBias);
    mlpBias = r.get<bool>("mlp_bias", mlpBias);
  }
}

ConfigWriter& DecoderCore::encodeCore(ConfigWriter& w, const DecoderCoreKeys& keys) const {
  encodeSizes(w, keys).add("num_key_value_heads", kvHeads);
  if (keys.maxPositionEmbeddings != DecoderCoreKeys::Use::absent) w.add("max_position_embeddings", maxPositionEmbeddings);
  w.add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings);
  if (keys.biases) w.add("attention_bias", attentionBias).add("mlp_bias", mlpBias);
  return w;
}

}  // namespace parlance
