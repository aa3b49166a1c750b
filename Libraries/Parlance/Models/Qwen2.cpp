#include "Parlance/Models/Qwen2.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

Qwen2Configuration Qwen2Configuration::decode(const ConfigReader& r) {
  Qwen2Configuration c;
  c.decodeCore(r, kKeys);
  c.checkSizes(r);
  return c;
}

Json Qwen2Configuration::encode() const {
  ConfigWriter w;
  return encodeCore(w, kKeys).json();
}

namespace {

DecoderRecipe recipeOf(const Qwen2Configuration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = true;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->positionScale = linearRopeScale(c.ropeScaling);
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Qwen2Model::Qwen2Model(const Qwen2Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap Qwen2Model::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
