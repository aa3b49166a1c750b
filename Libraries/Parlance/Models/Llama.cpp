#include "Parlance/Models/Llama.hpp"

#include "Parlance/Blocks/Sanitize.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlance {

void checkLlamaRopeScaling(const ConfigReader& r, const std::optional<RoPEScalingMap>& scaling) {
  if (!scaling) return;
  if (!scaling->count("factor")) r.invalid("rope_scaling", "rope_scaling must contain 'factor'");
  auto type = scaling->find("type");
  if (type == scaling->end()) type = scaling->find("rope_type");
  if (type == scaling->end()) r.invalid("rope_scaling", "rope_scaling must contain either 'type' or 'rope_type'");
  const auto* name = std::get_if<std::string>(&type->second.value);
  if (name && *name != "linear" && *name != "dynamic" && *name != "llama3")
    r.invalid("rope_scaling", "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
}

std::shared_ptr<MessageGenerator> systemProbingMessageGenerator(const TokenizerRef& tokenizer) {
  try {
    tokenizer->applyChatTemplate(nlohmann::ordered_json::array({{{"role", "system"}, {"content", "test"}}}));
    return std::make_shared<DefaultMessageGenerator>();
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
}

LlamaConfiguration LlamaConfiguration::decode(const ConfigReader& r) {
  LlamaConfiguration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.headDimensions = r.optional<int64_t>("head_dim");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  c.mlpBias = r.get<bool>("mlp_bias", c.mlpBias);
  checkLlamaRopeScaling(r, c.ropeScaling);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        headDimOf(r, c.headDimensions, c.hiddenSize, c.attentionHeads), c.vocabularySize});
  return c;
}

Json LlamaConfiguration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("head_dim", headDimensions)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("attention_bias", attentionBias)
      .add("mlp_bias", mlpBias)
      .json();
}

namespace {

DecoderRecipe recipeOf(const LlamaConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.headDim(), c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->scaling = c.ropeScaling;
  if (c.maxPositionEmbeddings) r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  r.mlp.bias = c.mlpBias;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

LlamaModel::LlamaModel(const LlamaConfiguration& c) : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap LlamaModel::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
