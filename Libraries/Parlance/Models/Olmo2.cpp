#include "Parlance/Models/Olmo2.hpp"

#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/Models/Llama.hpp"

namespace parlance {

Olmo2Configuration Olmo2Configuration::decode(const ConfigReader& r) {
  Olmo2Configuration c;
  c.decodeCore(r, kLlamaCoreKeys);
  c.checkSizes(r);
  if (c.maxPositionEmbeddings) r.checkRange("max_position_embeddings", *c.maxPositionEmbeddings, 1, INT32_MAX);
  return c;
}

Json Olmo2Configuration::encode() const {
  ConfigWriter w;
  return encodeCore(w, kLlamaCoreKeys).json();
}

DecoderRecipe olmoRecipe(const DecoderSizes& sizes, float rmsNormEps, float ropeTheta) {
  DecoderRecipe r = standardRecipe(sizes, rmsNormEps, ropeTheta);
  r.layout.residual = ResidualLayout::postNorm;
  r.attention.qkNormEps = rmsNormEps;
  r.attention.qkNorm = QKNorm::wholeWidth;
  return r;
}

namespace {

DecoderRecipe recipeOf(const Olmo2Configuration& c) {
  DecoderRecipe r = olmoRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  applyLlamaKeys(r, c);
  return r;
}

}  // namespace

Olmo2Model::Olmo2Model(const Olmo2Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap Olmo2Model::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
