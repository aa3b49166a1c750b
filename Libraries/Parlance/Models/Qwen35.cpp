#include "Parlance/Models/Qwen35.hpp"

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;

namespace {

// The rope map a configuration without "rope_scaling" gets; only its "type" is ever read.
RoPEScaling builtInRopeMap() {
  return {{"type", StringOrNumber(std::string("default"))},
          {"mrope_section", StringOrNumber(std::vector<int64_t>{11, 11, 10})},
          {"rope_theta", StringOrNumber(100000.0f)},
          {"partial_rotary_factor", StringOrNumber(0.25f)}};
}

}  // namespace

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const ConfigReader& r) {
  Qwen35TextConfiguration c;
  c.modelType = r.get<std::string>("model_type", "");
  c.hiddenSize = r.get<int64_t>("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.get<int64_t>("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.get<int64_t>("num_attention_heads", c.attentionHeads);
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.kvHeads);
  c.linearNumValueHeads = r.get<int64_t>("linear_num_value_heads", c.linearNumValueHeads);
  c.linearNumKeyHeads = r.get<int64_t>("linear_num_key_heads", c.linearNumKeyHeads);
  c.linearKeyHeadDim = r.get<int64_t>("linear_key_head_dim", c.linearKeyHeadDim);
  c.linearValueHeadDim = r.get<int64_t>("linear_value_head_dim", c.linearValueHeadDim);
  c.linearConvKernelDim = r.get<int64_t>("linear_conv_kernel_dim", c.linearConvKernelDim);
  c.rmsNormEps = r.get<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.get<int64_t>("vocab_size", c.vocabularySize);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  const auto headDim = r.optional<int64_t>("head_dim");
  c.fullAttentionInterval = r.get<int64_t>("full_attention_interval", c.fullAttentionInterval);
  c.numExperts = r.get<int64_t>("num_experts", c.numExperts);
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok", c.numExpertsPerTok);
  c.decoderSparseStep = r.get<int64_t>("decoder_sparse_step", c.decoderSparseStep);
  c.sharedExpertIntermediateSize = r.get<int64_t>("shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size", c.moeIntermediateSize);
  c.normTopkProb = r.get<bool>("norm_topk_prob", c.normTopkProb);

  if (auto parameters = r.optional<RoPEScalingMap>("rope_parameters")) {
    RoPEScaling p = std::move(*parameters);
    if (!p.empty() && !p.count("type") && p.count("rope_type")) p.emplace("type", p.at("rope_type"));
    auto number = [&p](const char* key, float fallback) {
      auto it = p.find(key);
      return it == p.end() ? fallback : it->second.asFloat().value_or(fallback);
    };
    c.ropeTheta = number("rope_theta", 100000.0f);
    c.partialRotaryFactor = number("partial_rotary_factor", 0.25f);
    c.ropeScaling = std::move(p);
  } else {
    c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
    c.partialRotaryFactor = r.get<float>("partial_rotary_factor", c.partialRotaryFactor);
    c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
    if (!c.ropeScaling) c.ropeScaling = builtInRopeMap();
  }

  if (!headDim && c.attentionHeads == 0) r.invalid("num_attention_heads", "must not be 0 when head_dim is absent");
  // Not value_or: its argument is computed even when head_dim is given, and the heads may be 0.
  c.headDim = headDim ? *headDim : c.hiddenSize / c.attentionHeads;
  checkFamilyLimits(r, c, c.headDim);
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  return c;
}

Json Qwen35TextConfiguration::encode() const {
  // "rope_theta", "partial_rotary_factor" and "rope_scaling" as decoding resolved them; never
  // "rope_parameters".
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("linear_num_value_heads", linearNumValueHeads)
      .add("linear_num_key_heads", linearNumKeyHeads)
      .add("linear_key_head_dim", linearKeyHeadDim)
      .add("linear_value_head_dim", linearValueHeadDim)
      .add("linear_conv_kernel_dim", linearConvKernelDim)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("rope_theta", ropeTheta)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("attention_bias", attentionBias)
      .add("head_dim", headDim)
      .add("rope_scaling", ropeScaling)
      .add("full_attention_interval", fullAttentionInterval)
      .add("num_experts", numExperts)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("decoder_sparse_step", decoderSparseStep)
      .add("shared_expert_intermediate_size", sharedExpertIntermediateSize)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("norm_topk_prob", normTopkProb)
      .json();
}

Qwen35Configuration Qwen35Configuration::decode(const ConfigReader& r) {
  Qwen35Configuration c;
  c.modelType = r.get<std::string>("model_type");
  c.textConfig = Qwen35TextConfiguration::decode(r.has("text_config") ? r.object("text_config") : r);
  return c;
}

Json Qwen35Configuration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType).add("text_config", textConfig).json();
}

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c) : GatedDeltaNetCore(familyGatedDeltaSpec(c)) {
  inProjQKV = std::make_shared<Linear>(spec.hiddenSize, spec.convDim(), false);
  inProjZ = std::make_shared<Linear>(spec.hiddenSize, spec.valueDim(), false);
  inProjB = std::make_shared<Linear>(spec.hiddenSize, spec.numVHeads, false);
  inProjA = std::make_shared<Linear>(spec.hiddenSize, spec.numVHeads, false);
  registerModule("in_proj_qkv", &inProjQKV);
  registerModule("in_proj_z", &inProjZ);
  registerModule("in_proj_b", &inProjB);
  registerModule("in_proj_a", &inProjA);
}

Array Qwen35GatedDeltaNet::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  auto p = mlx::nn::applyLinears(x, {inProjQKV.get(), inProjZ.get(), inProjB.get(), inProjA.get()});
  Array z = mlx::reshape(p[1], {x.shape(0), x.shape(1), spec.numVHeads, spec.headVDim});
  return mix(p[0], z, p[2], p[3], masks, cache);
}

namespace {

DecoderRecipe recipeOf(const Qwen35TextConfiguration& c) { return familyRecipe(c, c.headDim, c.normTopkProb, {}); }

}  // namespace

Qwen35TextModel::Qwen35TextModel(const Qwen35TextConfiguration& c)
    : DecoderModel(recipeOf(c), familyLayers(recipeOf(c), [&c](int) { return std::make_shared<Qwen35GatedDeltaNet>(c); })),
      configuration(c) {}

WeightMap Qwen35TextModel::sanitize(WeightMap weights) const {
  const bool convert = anyKeyContains(weights, "mtp.") || hasRawConvWeights(weights);
  eraseKeys(weights, [](const std::string& key) { return key.find("mtp.") != std::string::npos; });
  if (configuration.tieWordEmbeddings) {
    dropTiedHead(weights);
    // Under the wrapper a tied checkpoint's head arrives prefixed; it has no module either.
    dropTiedHead(weights, "language_model.lm_head");
  }
  transposeConvWeights(weights);
  if (convert) shiftNormWeights(weights, offsetNormSuffixes());
  return weights;
}

Qwen35Model::Qwen35Model(const Qwen35Configuration& c) {
  languageModel = std::make_shared<Qwen35TextModel>(c.textConfig);
  registerModule("language_model", &languageModel);
}

WeightMap Qwen35Model::rewritePrefixes(WeightMap weights) {
  static const std::string kNested = "model.language_model", kText = "language_model.model";
  WeightMap out;
  for (auto& [key, array] : weights) {
    if (key.starts_with("vision_tower") || key.starts_with("model.visual")) continue;
    std::string name = key;
    if (name.starts_with(kNested)) {
      for (size_t at = name.find(kNested); at != std::string::npos; at = name.find(kNested, at + kText.size()))
        name.replace(at, kNested.size(), kText);
    } else if (!name.starts_with("language_model.")) {
      name = "language_model." + name;
    }
    out.insert_or_assign(std::move(name), std::move(array));
  }
  return out;
}

WeightMap Qwen35Model::sanitize(WeightMap weights) const {
  return languageModel->sanitize(rewritePrefixes(std::move(weights)));
}

}  // namespace parlance
