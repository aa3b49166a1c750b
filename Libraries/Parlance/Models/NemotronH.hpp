#pragma once
// NemotronH ("nemotron_h"): one character of "hybrid_override_pattern" per layer picks its single
// mixer: "M" a Mamba2 mixer (grouped gated norm), "*" attention without positional rotation, "-"
// a squared-ReLU MLP, "E" routed squared-ReLU experts with sigmoid, group-limited routing and an
// optional shared expert. Each layer is h + mixer(norm(h)).
//
// Tensors: "backbone.embeddings.weight", "backbone.layers.<i>.norm.weight", "backbone.layers.<i>.mixer.*"
// (Mamba2: in_proj, conv1d, dt_bias, A_log, D, norm, out_proj; attention: {q,k,v,o}_proj; MLP:
// up_proj, down_proj; experts: gate.weight, gate.e_score_correction_bias, switch_mlp.{fc1,fc2},
// shared_experts.{up,down}_proj), "backbone.norm_f.weight", "lm_head.weight" unless tied.
// Caches: only "M" (MambaCache) and "*" (KVCacheSimple) layers have one, in pattern order.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/FeedForward.hpp"
#include "Parlance/Blocks/Mamba2.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "Parlance/LLMModel.hpp"

namespace parlance {

struct NemotronHConfiguration {
  std::string modelType = "nemotron_h";
  int64_t vocabSize = 0, hiddenSize = 0, numHiddenLayers = 0, numAttentionHeads = 0, numKeyValueHeads = 0;
  bool attentionBias = false;
  int64_t mambaNumHeads = 0, mambaHeadDim = 0;
  bool mambaProjBias = false;
  int64_t ssmStateSize = 0, convKernel = 0, nGroups = 0, intermediateSize = 0, moeIntermediateSize = 0,
          moeSharedExpertIntermediateSize = 0, nRoutedExperts = 0;
  std::optional<int64_t> nSharedExperts;
  int64_t numExpertsPerTok = 0;
  std::string hybridOverridePattern;
  float layerNormEpsilon = 1e-5f;
  bool mlpBias = false, useBias = false, useConvBias = true, tieWordEmbeddings = false;
  float ropeTheta = 10000.0f;
  std::optional<int64_t> headDim;
  int64_t nGroup = 1, topkGroup = 1;
  bool normTopkProb = true;
  float routedScalingFactor = 1.0f;
  float timeStepLimitMin = 0.0f, timeStepLimitMax = std::numeric_limits<float>::infinity();

  static NemotronHConfiguration decode(const ConfigReader& reader);
  Json encode() const;
  Mamba2Spec mamba() const;
  RouterSpec router() const;
  int64_t attentionHeadDim() const { return headDim.value_or(hiddenSize / numAttentionHeads); }
};

// Routed experts without a gate: fc2(relu(fc1(x))^2) per chosen expert; x [..., D], indices
// [..., k] -> [..., k, D]. More than 64 pairs are sorted by expert first.
class NemotronHSwitchMLP : public mlx::nn::Module {
 public:
  NemotronHSwitchMLP(int64_t inputDims, int64_t hiddenDims, int64_t numExperts);
  std::string typeName() const override { return "NemotronHSwitchMLP"; }
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& indices) const;
  std::shared_ptr<SwitchLinear> fc1, fc2;
};

// Routed experts chosen by the sigmoid router "gate" (weight and e_score_correction_bias), group
// limited, plus the optional "shared_experts".
class NemotronHMoE : public FeedForward {
 public:
  explicit NemotronHMoE(const NemotronHConfiguration& c);
  std::string typeName() const override { return "NemotronHMoE"; }
  mlx::Array operator()(const mlx::Array& x) const override;
  std::shared_ptr<RouterGate> gate;
  std::shared_ptr<NemotronHSwitchMLP> switchMLP;
  std::shared_ptr<MLP> sharedExperts;
  RouterSpec router;
};

enum class NemotronHBlockType { mamba, attention, mlp, moe };

// "norm" and "mixer": h + mixer(norm(h)).
class NemotronHBlock : public mlx::nn::Module {
 public:
  NemotronHBlock(const NemotronHConfiguration& c, NemotronHBlockType type);
  std::string typeName() const override { return "NemotronHBlock"; }
  mlx::Array operator()(const mlx::Array& h, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const;
  NemotronHBlockType blockType;
  std::shared_ptr<Norm> norm;
  std::shared_ptr<mlx::nn::Module> mixer;
};

// "embeddings", "layers", "norm_f".
class NemotronHBackbone : public mlx::nn::Module {
 public:
  explicit NemotronHBackbone(const NemotronHConfiguration& c);
  std::string typeName() const override { return "NemotronHBackbone"; }
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mlx::nn::Embedding> embeddings;
  std::vector<std::shared_ptr<NemotronHBlock>> layers;
  std::shared_ptr<Norm> normF;
  std::optional<size_t> firstAttentionCacheIndex, firstMambaCacheIndex;
};

class NemotronHModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws DecodingError for a pattern character other than M, *, - and E.
  explicit NemotronHModel(const NemotronHConfiguration& c);
  std::string typeName() const override { return "NemotronHModel"; }
  using LanguageModel::operator();
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache) override;
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const override;
  std::vector<int> kvHeads() const override;
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override;
  std::optional<int64_t> vocabularySize() const override { return configuration.vocabSize; }
  // Raw convolutions transposed; per-expert up/down tensors (weights, scales and biases) stacked
  // into switch_mlp.fc1 / fc2 for every layer of the pattern.
  WeightMap sanitize(WeightMap weights) const override;
  // False for "A_log" and "e_score_correction_bias", which keep float32.
  static bool castPredicate(const std::string& name);

  std::shared_ptr<NemotronHBackbone> backbone;
  std::shared_ptr<mlx::nn::Linear> lmHead;  // null when tied
  NemotronHConfiguration configuration;

 protected:
  void prefillChunk(const LMInput::Text& chunk, KVCacheList* cache) override;
};

}  // namespace parlance
