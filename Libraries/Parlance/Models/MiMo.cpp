#include "Parlance/Models/MiMo.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

MiMoConfiguration MiMoConfiguration::decode(const ConfigReader& r) {
  MiMoConfiguration c;
  c.decodeCore(r, kKeys);
  c.numNextnPredictLayers = r.get<int64_t>("num_nextn_predict_layers", c.numNextnPredictLayers);
  c.checkSizes(r);
  return c;
}

Json MiMoConfiguration::encode() const {
  ConfigWriter w;
  return encodeCore(w, kKeys).add("num_nextn_predict_layers", numNextnPredictLayers).json();
}

namespace {

DecoderRecipe recipeOf(const MiMoConfiguration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = true;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->scaling = c.ropeScaling;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

MiMoModel::MiMoModel(const MiMoConfiguration& c) : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap MiMoModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  eraseKeys(weights, [](const std::string& key) { return key.starts_with("model.mtp_layers."); });
  return weights;
}

}  // namespace parlance
