#include "Parlance/Models/Internlm2.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

InternLM2Configuration InternLM2Configuration::decode(const ConfigReader& r) {
  InternLM2Configuration c;
  c.decodeCore(r, kKeys);
  c.bias = r.get<bool>("bias", c.bias);
  if (c.ropeScaling) {
    if (!c.ropeScaling->count("factor") || !c.ropeScaling->count("type"))
      r.invalid("rope_scaling", "rope_scaling must contain keys [\"factor\", \"type\"]");
    const auto* type = std::get_if<std::string>(&c.ropeScaling->at("type").value);
    if (!type || (*type != "linear" && *type != "dynamic"))
      r.invalid("rope_scaling", "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
  }
  c.checkSizes(r);
  r.checkRange("max_position_embeddings", *c.maxPositionEmbeddings, 1, int64_t{1} << 40);
  return c;
}

Json InternLM2Configuration::encode() const {
  ConfigWriter w;
  return encodeCore(w, kKeys).add("bias", bias).json();
}

namespace {

DecoderRecipe recipeOf(const InternLM2Configuration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.fusedQKV = r.attention.groupedQKV = true;
  r.attention.qkvBias = r.attention.outputBias = c.bias;
  r.attention.names.qkv = "wqkv";
  r.attention.names.o = "wo";
  RopeSpec& rope = *r.attention.rope;
  rope.traditional = c.ropeTraditional;
  rope.maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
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
  if (configuration.tieWordEmbeddings) dropTiedHead(weights, "output");
  return weights;
}

}  // namespace parlance
