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
  c.decodeCore(r, kLlamaCoreKeys);
  checkLlamaRopeScaling(r, c.ropeScaling);
  c.checkSizes(r);
  return c;
}

Json LlamaConfiguration::encode() const {
  ConfigWriter w;
  return encodeCore(w, kLlamaCoreKeys).json();
}

void applyLlamaKeys(DecoderRecipe& r, const DecoderCore& c) {
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->scaling = c.ropeScaling;
  if (c.maxPositionEmbeddings) r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  r.mlp.bias = c.mlpBias;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
}

namespace {

DecoderRecipe recipeOf(const LlamaConfiguration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  applyLlamaKeys(r, c);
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
