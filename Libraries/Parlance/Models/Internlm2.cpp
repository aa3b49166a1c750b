#include "Parlance/Models/Internlm2.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

InternLM2Configuration InternLM2Configuration::decode(const ConfigReader& r) {
  InternLM2Configuration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.bias = r.get<bool>("bias", c.bias);
  if (c.ropeScaling) {
    if (!c.ropeScaling->count("factor") || !c.ropeScaling->count("type"))
      r.invalid("rope_scaling", "rope_scaling must contain keys [\"factor\", \"type\"]");
    const auto* type = std::get_if<std::string>(&c.ropeScaling->at("type").value);
    if (!type || (*type != "linear" && *type != "dynamic"))
      r.invalid("rope_scaling", "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
  }
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads), c.vocabularySize});
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, int64_t{1} << 40);
  return c;
}

Json InternLM2Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("bias", bias)
      .json();
}

namespace {

DecoderRecipe recipeOf(const InternLM2Configuration& c) {
  const int64_t headDim = c.hiddenSize / c.attentionHeads;
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    headDim, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.fusedQKV = r.attention.groupedQKV = true;
  r.attention.qkvBias = r.attention.outputBias = c.bias;
  r.attention.names.qkv = "wqkv";
  r.attention.names.o = "wo";
  RopeSpec& rope = *r.attention.rope;
  rope.traditional = c.ropeTraditional;
  rope.maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  rope.positionScale = linearRopeScale(c.ropeScaling);
  rope.dynamicNTK = true;
  r.mlp.names.gate = "w1";
  r.mlp.names.up = "w3";
  r.mlp.names.down = "w2";
  r.layout.names.attention = "attention";
  r.layout.names.mlp = "feed_forward";
  r.layout.names.inputNorm = "attention_norm";
  r.layout.names.postAttentionNorm = "ffn_norm";
  r.names.embed = "tok_embeddings";
  r.names.head = "output";
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

InternLM2Model::InternLM2Model(const InternLM2Configuration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap InternLM2Model::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "attention.rope.inv_freq");
  if (configuration.tieWordEmbeddings)
    for (const char* suffix : {"weight", "scales", "biases"}) weights.erase(std::string("output.") + suffix);
  return weights;
}

}  // namespace parlance
