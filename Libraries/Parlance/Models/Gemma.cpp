#include "Parlance/Models/Gemma.hpp"

#include <cmath>

#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;

namespace {

void decodeSizes(const ConfigReader& r, GemmaConfiguration& c) {
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.headDimensions = r.get<int64_t>("head_dim");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeThetaPresent = r.has("rope_theta");
  c.ropeTraditionalPresent = r.has("rope_traditional");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDimensions,
                        c.vocabularySize});
}

float positive(const ConfigReader& r, const std::string& key) {
  const float v = r.get<float>(key);
  if (!(v > 0)) r.invalid(key, "must be a positive number");
  return v;
}

DecoderRecipe recipeOf(const GemmaConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.headDimensions, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.norm.kind = NormKind::rmsOffset;
  r.attention.rope->traditional = c.ropeTraditional;
  r.mlp.activation = Activation::gelu;
  r.tieWordEmbeddings = true;
  r.embeddingTransform = scaledEmbedding(c.hiddenSize);
  if (c.queryPreAttnScalar) {
    r.layout.residual = ResidualLayout::sandwich;
    r.attention.scale = std::pow(*c.queryPreAttnScalar, -0.5f);
    r.attention.logitSoftcap = c.attnLogitSoftcapping;
    r.logitSoftcap = c.finalLogitSoftcapping;
  }
  return r;
}

}  // namespace

std::function<Array(const Array&)> scaledEmbedding(int64_t hiddenSize) {
  const float s = std::sqrt(static_cast<float>(hiddenSize));
  return [s](const Array& h) { return mlx::multiply(h, mlx::astype(Array(s), h.dtype())); };
}

GemmaConfiguration GemmaConfiguration::decode(const ConfigReader& r) {
  GemmaConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  decodeSizes(r, c);
  return c;
}

GemmaConfiguration GemmaConfiguration::decodeGemma2(const ConfigReader& r) {
  GemmaConfiguration c;
  decodeSizes(r, c);
  c.attnLogitSoftcapping = positive(r, "attn_logit_softcapping");
  c.finalLogitSoftcapping = positive(r, "final_logit_softcapping");
  c.queryPreAttnScalar = positive(r, "query_pre_attn_scalar");
  return c;
}

Json GemmaConfiguration::encode() const {
  const bool gemma2 = queryPreAttnScalar.has_value();
  ConfigWriter w;
  if (!gemma2) w.add("model_type", modelType);
  w.add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("head_dim", headDimensions)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads);
  if (gemma2 || ropeThetaPresent) w.add("rope_theta", ropeTheta);
  if (gemma2 || ropeTraditionalPresent) w.add("rope_traditional", ropeTraditional);
  return w.add("attn_logit_softcapping", attnLogitSoftcapping)
      .add("final_logit_softcapping", finalLogitSoftcapping)
      .add("query_pre_attn_scalar", queryPreAttnScalar)
      .json();
}

GemmaModel::GemmaModel(const GemmaConfiguration& c) : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

std::shared_ptr<MessageGenerator> GemmaModel::messageGenerator(const TokenizerRef&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace parlance
