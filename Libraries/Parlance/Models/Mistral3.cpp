#include "Parlance/Models/Mistral3.hpp"

#include <algorithm>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

float Mistral3TextConfiguration::ropeBase() const {
  if (ropeParameters) {
    auto it = ropeParameters->find("rope_theta");
    if (it != ropeParameters->end())
      if (auto f = it->second.asFloat()) return *f;
  }
  return ropeTheta;
}

Mistral3TextConfiguration Mistral3TextConfiguration::decode(const ConfigReader& top) {
  const ConfigReader r = top.has("text_config") ? top.object("text_config") : top;
  Mistral3TextConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.decodeSizes(r);
  c.headDimensions = r.optional<int64_t>("head_dim");
  c.maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeParameters = r.optional<RoPEScalingMap>("rope_parameters");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", top.get<bool>("tie_word_embeddings", false));
  if (auto types = r.optional<std::vector<std::string>>("layer_types")) c.layerTypes = std::move(*types);
  else c.layerTypes.assign(static_cast<size_t>(std::clamp<int64_t>(c.hiddenLayers, 0, kMaxLayers)), "full_attention");
  c.slidingWindow = r.optional<int64_t>("sliding_window");
  const int64_t headDim = headDimOf(r, c.headDimensions, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, static_cast<int64_t>(c.layerTypes.size()), c.intermediateSize, c.attentionHeads, c.kvHeads,
                        headDim, c.vocabularySize});
  r.checkRange("num_hidden_layers", c.hiddenLayers, 0, kMaxLayers);
  if (c.maxPositionEmbeddings) r.checkRange("max_position_embeddings", *c.maxPositionEmbeddings, 1, INT32_MAX);
  if (c.slidingWindow) r.checkRange("sliding_window", *c.slidingWindow, 1, INT32_MAX);
  return c;
}

Json Mistral3TextConfiguration::encode() const {
  ConfigWriter w;
  w.add("model_type", modelType);
  return encodeSizes(w)
      .add("head_dim", headDimensions)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("rope_parameters", ropeParameters)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("layer_types", layerTypes)
      .add("sliding_window", slidingWindow)
      .json();
}

namespace {

std::optional<QueryPositionScale> queryScaleOf(const std::optional<RoPEScaling>& p) {
  if (!p) return std::nullopt;
  auto beta = p->find("llama_4_scaling_beta"), original = p->find("original_max_position_embeddings");
  if (beta == p->end() || original == p->end()) return std::nullopt;
  auto b = beta->second.asFloat();
  auto m = original->second.asInt();
  if (!b || !m || *m < 1) return std::nullopt;
  return QueryPositionScale{*b, *m};
}

DecoderRecipe recipeOf(const Mistral3TextConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, static_cast<int64_t>(c.layerTypes.size()), c.intermediateSize, c.attentionHeads,
                                    c.kvHeads, c.headDim(), c.vocabularySize},
                                   c.rmsNormEps, c.ropeBase());
  r.attention.rope->scaling = c.ropeParameters;
  if (c.maxPositionEmbeddings) r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  r.attention.queryScale = queryScaleOf(c.ropeParameters);
  r.layerKind = [c](int layer) {
    return c.isSliding(layer) && c.slidingWindow ? LayerKind{.window = *c.slidingWindow} : LayerKind{};
  };
  r.cacheFollowsMaxKVSize = false;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Mistral3TextModel::Mistral3TextModel(const Mistral3TextConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

std::vector<int> Mistral3TextModel::kvHeads() const {
  return std::vector<int>(static_cast<size_t>(configuration.hiddenLayers), static_cast<int>(configuration.kvHeads));
}

WeightMap Mistral3TextModel::sanitize(WeightMap weights) const {
  keepLanguageModel(weights);
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  WeightMap out;
  for (auto& [key, a] : weights) {
    if (key.find("weight_scale_inv") != std::string::npos) {
      std::string target = key;
      for (auto at = target.find("_scale_inv"); at != std::string::npos; at = target.find("_scale_inv", at))
        target.erase(at, std::string("_scale_inv").size());
      if (auto w = weights.find(target); w != weights.end()) out.insert_or_assign(target, mlx::multiply(decodeFp8(w->second), a));
    } else if (key.find("activation_scale") == std::string::npos) {
      out.emplace(key, a);
    }
  }
  return out;
}

}  // namespace parlance
