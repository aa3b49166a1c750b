#include "Parlance/Models/NemotronH.hpp"

#include <algorithm>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Attention.hpp"
#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Init;

namespace {

NemotronHBlockType blockTypeOf(char c) {
  switch (c) {
    case 'M': return NemotronHBlockType::mamba;
    case '*': return NemotronHBlockType::attention;
    case '-': return NemotronHBlockType::mlp;
    case 'E': return NemotronHBlockType::moe;
  }
  throw ModelConstructionError(std::string("Unknown NemotronH block type: ") + c);
}

std::vector<NemotronHBlockType> blockTypes(const std::string& pattern) {
  std::vector<NemotronHBlockType> out;
  for (char c : pattern) out.push_back(blockTypeOf(c));
  return out;
}

std::string readPattern(const ConfigReader& r) {
  const std::string key = "hybrid_override_pattern";
  const auto& json = r.json();
  auto it = json.find(key);
  if (it != json.end() && it->is_string()) return it->get<std::string>();
  if (it != json.end() && it->is_array() && std::all_of(it->begin(), it->end(), [](const Json& j) { return j.is_string(); })) {
    std::string joined;
    for (const auto& part : *it) joined += part.get<std::string>();
    return joined;
  }
  r.invalid(key, "hybrid_override_pattern must be string or array of strings");
}

}  // namespace

NemotronHConfiguration NemotronHConfiguration::decode(const ConfigReader& r) {
  NemotronHConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.vocabSize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.numHiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.get<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.get<int64_t>("num_key_value_heads");
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  c.mambaNumHeads = r.get<int64_t>("mamba_num_heads");
  c.mambaHeadDim = r.get<int64_t>("mamba_head_dim");
  c.mambaProjBias = r.get<bool>("mamba_proj_bias", c.mambaProjBias);
  c.ssmStateSize = r.get<int64_t>("ssm_state_size");
  c.convKernel = r.get<int64_t>("conv_kernel");
  c.nGroups = r.get<int64_t>("n_groups");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.moeSharedExpertIntermediateSize = r.get<int64_t>("moe_shared_expert_intermediate_size");
  c.nRoutedExperts = r.get<int64_t>("n_routed_experts");
  c.nSharedExperts = r.optional<int64_t>("n_shared_experts");
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok");
  c.layerNormEpsilon = r.get<float>("layer_norm_epsilon", c.layerNormEpsilon);
  c.mlpBias = r.get<bool>("mlp_bias", c.mlpBias);
  c.useBias = r.get<bool>("use_bias", c.useBias);
  c.useConvBias = r.get<bool>("use_conv_bias", c.useConvBias);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.headDim = r.optional<int64_t>("head_dim");
  c.nGroup = r.get<int64_t>("n_group", c.nGroup);
  c.topkGroup = r.get<int64_t>("topk_group", c.topkGroup);
  c.normTopkProb = r.get<bool>("norm_topk_prob", c.normTopkProb);
  c.routedScalingFactor = r.get<float>("routed_scaling_factor", c.routedScalingFactor);
  c.hybridOverridePattern = readPattern(r);
  const auto& json = r.json();
  if (auto it = json.find("time_step_limit_min"); it != json.end() && it->is_array()) {
    const auto limits = r.get<std::vector<float>>("time_step_limit_min");
    if (limits.empty()) r.invalid("time_step_limit_min", "must not be an empty list");
    c.timeStepLimitMin = limits[0];
    c.timeStepLimitMax = limits.size() > 1 ? limits[1] : limits[0];
  } else {
    c.timeStepLimitMin = r.bound("time_step_limit_min", c.timeStepLimitMin);
    c.timeStepLimitMax = r.bound("time_step_limit_max", c.timeStepLimitMax);
  }

  const auto types = blockTypes(c.hybridOverridePattern);
  auto uses = [&](NemotronHBlockType t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  r.checkRange("hybrid_override_pattern", static_cast<int64_t>(types.size()), 0, kMaxLayers);
  r.checkRange("num_hidden_layers", c.numHiddenLayers, 0, kMaxLayers);
  r.checkRange("vocab_size", c.vocabSize, 1, kMaxVocabulary);
  r.checkRange("hidden_size", c.hiddenSize, 1, kMaxWidth);
  if (uses(NemotronHBlockType::attention)) {
    r.checkRange("num_attention_heads", c.numAttentionHeads, 1, kMaxWidth);
    r.checkRange("num_key_value_heads", c.numKeyValueHeads, 1, c.numAttentionHeads);
    if (c.numAttentionHeads % c.numKeyValueHeads != 0) r.invalid("num_key_value_heads", "must divide num_attention_heads");
    r.checkRange("head_dim", headDimOf(r, c.headDim, c.hiddenSize, c.numAttentionHeads), 1, kMaxWidth);
  }
  if (uses(NemotronHBlockType::mamba))
    checkMamba2Sizes(r, c.mamba(), {"mamba_num_heads", "mamba_head_dim", "ssm_state_size", "n_groups", "conv_kernel"});
  if (uses(NemotronHBlockType::mlp)) r.checkRange("intermediate_size", c.intermediateSize, 1, kMaxWidth);
  if (uses(NemotronHBlockType::moe)) {
    checkRouter(r, c.router(), "n_routed_experts");
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
    if (c.nSharedExperts.value_or(0) > 0) r.checkRange("moe_shared_expert_intermediate_size", c.moeSharedExpertIntermediateSize, 1, kMaxWidth);
  }
  return c;
}

Json NemotronHConfiguration::encode() const {
  // The pattern at its place in the table, as one string; the limits as two floats.
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabSize)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", numHiddenLayers)
      .add("num_attention_heads", numAttentionHeads)
      .add("num_key_value_heads", numKeyValueHeads)
      .add("attention_bias", attentionBias)
      .add("mamba_num_heads", mambaNumHeads)
      .add("mamba_head_dim", mambaHeadDim)
      .add("mamba_proj_bias", mambaProjBias)
      .add("ssm_state_size", ssmStateSize)
      .add("conv_kernel", convKernel)
      .add("n_groups", nGroups)
      .add("intermediate_size", intermediateSize)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("moe_shared_expert_intermediate_size", moeSharedExpertIntermediateSize)
      .add("n_routed_experts", nRoutedExperts)
      .add("n_shared_experts", nSharedExperts)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("hybrid_override_pattern", hybridOverridePattern)
      .add("layer_norm_epsilon", layerNormEpsilon)
      .add("mlp_bias", mlpBias)
      .add("use_bias", useBias)
      .add("use_conv_bias", useConvBias)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("head_dim", headDim)
      .add("n_group", nGroup)
      .add("topk_group", topkGroup)
      .add("norm_topk_prob", normTopkProb)
      .add("routed_scaling_factor", routedScalingFactor)
      .add("time_step_limit_min", timeStepLimitMin)
      .add("time_step_limit_max", timeStepLimitMax)
      .json();
}

Mamba2Spec NemotronHConfiguration::mamba() const {
  Mamba2Spec s;
  s.hiddenSize = hiddenSize;
  s.heads = mambaNumHeads;
  s.headDim = mambaHeadDim;
  s.stateSize = ssmStateSize;
  s.groups = nGroups;
  s.convKernel = convKernel;
  s.convBias = useConvBias;
  s.inProjBias = s.outProjBias = mambaProjBias;
  s.timeStepLimit = {timeStepLimitMin, timeStepLimitMax};
  s.gate = Mamba2Gate::gateThenNorm;
  s.normGroupSize = nGroups > 0 ? mambaNumHeads * mambaHeadDim / nGroups : 0;
  s.normEps = layerNormEpsilon;
  return s;
}

RouterSpec NemotronHConfiguration::router() const {
  RouterSpec s{.numExperts = nRoutedExperts, .topK = numExpertsPerTok, .score = RouterScore::sigmoid};
  s.normTopK = numExpertsPerTok > 1 && normTopkProb;
  s.normEps = 1e-20f;
  s.groups = nGroup;
  s.topkGroup = topkGroup;
  s.routedScaling = routedScalingFactor;
  return s;
}

// ---- experts

namespace {
// down(relu(up(x))^2), no gate.
MLPSpec squaredReluMLP(const NemotronHConfiguration& c, int64_t width) {
  MLPSpec s;
  s.dims = c.hiddenSize;
  s.hiddenDims = width;
  s.activation = Activation::reluSquared;
  s.gated = false;
  s.bias = c.mlpBias;
  return s;
}
}  // namespace

NemotronHSwitchMLP::NemotronHSwitchMLP(int64_t inputDims, int64_t hiddenDims, int64_t numExperts)
    : fc1(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, false)),
      fc2(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, false)) {
  registerModule("fc1", &fc1);
  registerModule("fc2", &fc2);
}

Array NemotronHSwitchMLP::operator()(const Array& xIn, const Array& indicesIn) const {
  Array x = mlx::expandDims(xIn, {-2, -3});
  Array idx = indicesIn;
  const bool sort = indicesIn.size() > 64;
  std::optional<Array> inverse;
  if (sort) {
    auto [xs, is, inv] = gatherSort(x, indicesIn);
    x = xs;
    idx = is;
    inverse = inv;
  }
  Array y = (*fc2)(activate(Activation::reluSquared, (*fc1)(x, idx, sort)), idx, sort);
  if (inverse) y = scatterUnsort(y, *inverse, indicesIn.shape());
  return mlx::squeeze(y, -2);
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c) {
  router = c.router();
  gate = std::make_shared<RouterGate>(c.hiddenSize, c.nRoutedExperts, "", "e_score_correction_bias");
  switchMLP = std::make_shared<NemotronHSwitchMLP>(c.hiddenSize, c.moeIntermediateSize, c.nRoutedExperts);
  registerModule("gate", &gate);
  registerModule("switch_mlp", &switchMLP);
  if (c.nSharedExperts.value_or(0) > 0) {
    sharedExperts = std::make_shared<MLP>(squaredReluMLP(c, c.moeSharedExpertIntermediateSize));
    registerModule("shared_experts", &sharedExperts);
  }
}

Array NemotronHMoE::operator()(const Array& x) const {
  auto [indices, weights] = routeExperts(router, gate->logits(x), gate->bias);
  Array y = (*switchMLP)(x, indices);
  y = mlx::astype(mlx::sum(mlx::multiply(y, mlx::expandDims(weights, -1)), -2), y.dtype());
  return sharedExperts ? mlx::add(y, (*sharedExperts)(x)) : y;
}

// ---- blocks and model

NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& c, NemotronHBlockType type) : blockType(type) {
  norm = std::make_shared<Norm>(c.hiddenSize, NormSpec{NormKind::rms, c.layerNormEpsilon});
  registerModule("norm", &norm);
  switch (type) {
    case NemotronHBlockType::mamba: mixer = std::make_shared<Mamba2Mixer>(c.mamba()); break;
    case NemotronHBlockType::attention: {
      AttentionSpec a;
      a.hiddenSize = c.hiddenSize;
      a.heads = c.numAttentionHeads;
      a.kvHeads = c.numKeyValueHeads;
      a.headDim = c.attentionHeadDim();
      a.qkvBias = a.outputBias = c.attentionBias;
      mixer = std::make_shared<Attention>(a);
      break;
    }
    case NemotronHBlockType::mlp:
      mixer = std::make_shared<MLP>(squaredReluMLP(c, c.intermediateSize));
      break;
    case NemotronHBlockType::moe: mixer = std::make_shared<NemotronHMoE>(c); break;
  }
  registerModule("mixer", &mixer);
}

Array NemotronHBlock::operator()(const Array& h, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const Array x = (*norm)(h);
  if (auto tokenMixer = std::dynamic_pointer_cast<TokenMixer>(mixer)) return mlx::add(h, (*tokenMixer)(x, masks, cache));
  return mlx::add(h, (*std::static_pointer_cast<FeedForward>(mixer))(x));
}

namespace {
bool hasCache(NemotronHBlockType t) { return t == NemotronHBlockType::mamba || t == NemotronHBlockType::attention; }
}  // namespace

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& c) {
  embeddings = std::make_shared<mlx::nn::Embedding>(c.vocabSize, c.hiddenSize);
  size_t caches = 0;
  for (NemotronHBlockType type : blockTypes(c.hybridOverridePattern)) {
    layers.push_back(std::make_shared<NemotronHBlock>(c, type));
    if (type == NemotronHBlockType::attention && !firstAttentionCacheIndex) firstAttentionCacheIndex = caches;
    if (type == NemotronHBlockType::mamba && !firstMambaCacheIndex) firstMambaCacheIndex = caches;
    if (hasCache(type)) ++caches;
  }
  normF = std::make_shared<Norm>(c.hiddenSize, NormSpec{NormKind::rms, c.layerNormEpsilon});
  registerModule("embeddings", &embeddings);
  registerModules("layers", &layers);
  registerModule("norm_f", &normF);
}

Array NemotronHBackbone::operator()(const Array& tokens, KVCacheList* cache) const {
  Array h = (*embeddings)(tokens);
  auto entry = [&](std::optional<size_t> i) {
    return cache && i && *i < cache->size() ? (*cache)[*i] : std::shared_ptr<KVCache>();
  };
  LayerMasks masks;
  if (firstAttentionCacheIndex) masks.attention = createAttentionMask(h, entry(firstAttentionCacheIndex), std::nullopt, false);
  if (auto mamba = std::dynamic_pointer_cast<MambaCache>(entry(firstMambaCacheIndex))) masks.sequence = mamba->makeMask(h.shape(1));
  size_t next = 0;
  for (const auto& layer : layers) {
    std::shared_ptr<KVCache> c;
    if (hasCache(layer->blockType)) c = entry(next++);
    h = (*layer)(h, masks, c);
  }
  return (*normF)(h);
}

NemotronHModel::NemotronHModel(const NemotronHConfiguration& c) : configuration(c) {
  backbone = std::make_shared<NemotronHBackbone>(c);
  registerModule("backbone", &backbone);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mlx::nn::Linear>(c.hiddenSize, c.vocabSize, false);
    registerModule("lm_head", &lmHead);
  }
}

Array NemotronHModel::operator()(const Array& tokens, KVCacheList* cache) {
  Array h = (*backbone)(tokens, cache);
  return lmHead ? (*lmHead)(h) : backbone->embeddings->asLinear(h);
}

void NemotronHModel::prefillChunk(const LMInput::Text& chunk, KVCacheList* cache) { (*backbone)(chunk.tokens, cache); }

KVCacheList NemotronHModel::newCache(const std::optional<GenerateParameters>&) const {
  KVCacheList out;
  for (const auto& layer : backbone->layers) {
    if (layer->blockType == NemotronHBlockType::mamba) out.push_back(std::make_shared<MambaCache>());
    else if (layer->blockType == NemotronHBlockType::attention) out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

std::vector<int> NemotronHModel::kvHeads() const {
  std::vector<int> out;
  for (const auto& layer : backbone->layers) {
    if (layer->blockType == NemotronHBlockType::mamba) out.push_back(0);
    else if (layer->blockType == NemotronHBlockType::attention) out.push_back(static_cast<int>(configuration.numKeyValueHeads));
  }
  return out;
}

std::vector<std::shared_ptr<mlx::nn::Module>> NemotronHModel::loraLayers() {
  return {backbone->layers.begin(), backbone->layers.end()};
}

WeightMap NemotronHModel::sanitize(WeightMap weights) const {
  transposeConvWeights(weights);
  // Every layer the pattern builds (it may be longer than num_hidden_layers), and quantized
  // experts' scales and biases with their weights.
  const int64_t layers = std::max<int64_t>(configuration.numHiddenLayers, static_cast<int64_t>(backbone->layers.size()));
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "backbone.layers." + std::to_string(i) + ".mixer";
    if (!stackExperts(weights, p, configuration.nRoutedExperts, {"down_proj", "up_proj"})) continue;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"down_proj", "fc2"}, {"up_proj", "fc1"}})
      for (const char* suffix : {".weight", ".scales", ".biases"}) {
        auto node = weights.extract(p + ".switch_mlp." + from + suffix);
        if (node.empty()) continue;
        node.key() = p + ".switch_mlp." + to + suffix;
        weights.insert(std::move(node));
      }
  }
  return weights;
}

bool NemotronHModel::castPredicate(const std::string& name) {
  return name.find("e_score_correction_bias") == std::string::npos && name.find("A_log") == std::string::npos;
}

}  // namespace parlance
