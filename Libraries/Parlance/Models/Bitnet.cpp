#include "Parlance/Models/Bitnet.hpp"

#include "MLX/BitLinear.hpp"
#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/Models/Llama.hpp"

namespace parlance {

using mlx::Array;

BitLinear::BitLinear(int64_t inputs, int64_t outputs, bool hasBias, bool invert)
    : inFeatures(inputs), outFeatures(outputs), invertWeightScales(invert) {
  weight = Array::unallocated({(outputs + 3) / 4, inputs}, mlx::uint8);
  registerParameter("weight", &weight);
  if (hasBias) {
    bias = Array::unallocated({outputs}, mlx::float32);
    registerParameter("bias", &bias);
  }
  weightScale = Array::fromVector(std::vector<float>{1.0f}, {1});
  registerParameter("weight_scale", &weightScale);
}

Array BitLinear::operator()(const Array& x) const {
  Array y = mlx::fast::bitlinearMatmul(x, weight, weightScale, outFeatures, invertWeightScales);
  return bias ? mlx::add(y, *bias) : y;
}

BitnetConfiguration BitnetConfiguration::decode(const ConfigReader& r) {
  BitnetConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.decodeSizes(r);
  c.headDimensions = r.optional<int64_t>("head_dim");
  c.maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  c.mlpBias = r.get<bool>("mlp_bias", c.mlpBias);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.checkSizes(r);
  // The packed kernel multiplies only widths that are multiples of 4.
  if (c.hiddenSize % 4 != 0) r.invalid("hidden_size", "must be a multiple of 4");
  if (c.intermediateSize % 4 != 0) r.invalid("intermediate_size", "must be a multiple of 4");
  if ((c.kvHeads * c.headDim()) % 4 != 0) r.invalid("head_dim", "key and value widths must be multiples of 4");
  return c;
}

Json BitnetConfiguration::encode() const {
  ConfigWriter w;
  w.add("model_type", modelType);
  return encodeSizes(w)
      .add("head_dim", headDimensions)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("num_key_value_heads", kvHeads)
      .add("attention_bias", attentionBias)
      .add("mlp_bias", mlpBias)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const BitnetConfiguration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  const LinearFactory bitLinear = [](int64_t in, int64_t out, bool bias) { return std::make_shared<BitLinear>(in, out, bias); };
  r.attention.projection = r.mlp.projection = bitLinear;
  applyLlamaKeys(r, c);
  r.attention.subNormEps = c.rmsNormEps;
  r.mlp.activation = Activation::reluSquared;
  r.mlp.subNormEps = c.rmsNormEps;
  return r;
}

}  // namespace

BitnetModel::BitnetModel(const BitnetConfiguration& c) : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap BitnetModel::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
