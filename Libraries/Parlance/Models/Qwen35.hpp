#pragma once
// Qwen35 ("qwen3_5"), the architecture of the default summary models, and its configuration
// records (also those of "qwen3_5_moe", Qwen35MoE.hpp).
//
// A Qwen3Next-family hybrid (see Qwen3Next.hpp): three of every four layers are gated-delta
// layers with one fused "in_proj_qkv" projection and separate "in_proj_z", "in_proj_b",
// "in_proj_a"; every fourth is full attention with an output gate, q/k norms and a rotary span
// of partial_rotary_factor of each head. The text model lives under "language_model", so
// tensors are "language_model.model.layers.<i>...." and "language_model.lm_head.weight".
// sanitize() accepts checkpoints exported with or without a vision part ("model.language_model."
// prefixes, "vision_tower"/"model.visual" tensors) and unconverted ones (MTP tensors, convolution
// weights [C, 1, K], norms stored as offsets from 1).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Parlance/Models/Qwen3Next.hpp"

namespace parlance {

struct Qwen35TextConfiguration {
  std::string modelType;
  int64_t hiddenSize = 4096, hiddenLayers = 32, intermediateSize = 14336, attentionHeads = 32, kvHeads = 8;
  int64_t linearNumValueHeads = 64, linearNumKeyHeads = 16, linearKeyHeadDim = 192, linearValueHeadDim = 128;
  int64_t linearConvKernelDim = 4;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 151936;
  float ropeTheta = 100000.0f, partialRotaryFactor = 0.25f;
  int64_t maxPositionEmbeddings = 131072;
  bool tieWordEmbeddings = false, attentionBias = false;
  int64_t headDim = 0;                      // hidden_size / num_attention_heads when absent
  std::optional<RoPEScaling> ropeScaling;   // never absent after decoding
  int64_t fullAttentionInterval = 4;
  int64_t numExperts = 0, numExpertsPerTok = 0, decoderSparseStep = 1, sharedExpertIntermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  bool normTopkProb = true;

  // "rope_parameters", when present, replaces "rope_theta", "partial_rotary_factor" and
  // "rope_scaling" of the same level.
  static Qwen35TextConfiguration decode(const ConfigReader& reader);
  Json encode() const;
};

struct Qwen35Configuration {
  std::string modelType;
  Qwen35TextConfiguration textConfig;  // "text_config", else the top level of the same file
  static Qwen35Configuration decode(const ConfigReader& reader);
  // "model_type" and the text configuration under "text_config".
  Json encode() const;
};

class Qwen35GatedDeltaNet : public GatedDeltaNetCore {
 public:
  explicit Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c);
  std::string typeName() const override { return "Qwen35GatedDeltaNet"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;
  std::shared_ptr<mlx::nn::Linear> inProjQKV, inProjZ, inProjB, inProjA;
};

class Qwen35TextModel : public DecoderModel {
 public:
  explicit Qwen35TextModel(const Qwen35TextConfiguration& c);
  std::string typeName() const override { return "Qwen35TextModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  Qwen35TextConfiguration configuration;
};

class Qwen35Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen35Model(const Qwen35Configuration& c);
  std::string typeName() const override { return "Qwen35Model"; }

  using LanguageModel::operator();
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache) override { return (*languageModel)(tokens, cache); }
  void prefillChunk(const LMInput::Text& chunk, KVCacheList* cache) override { languageModel->prefillChunk(chunk, cache); }
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const override {
    return languageModel->newCache(parameters);
  }
  std::vector<int> kvHeads() const override { return languageModel->kvHeads(); }
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override { return languageModel->loraLayers(); }
  std::optional<int64_t> vocabularySize() const override { return languageModel->vocabularySize(); }
  // Key prefixes rewritten onto "language_model.", vision tensors dropped, then the text model's.
  WeightMap sanitize(WeightMap weights) const override;

  std::shared_ptr<Qwen35TextModel> languageModel;

 protected:
  static WeightMap rewritePrefixes(WeightMap weights);
};

}  // namespace parlance
