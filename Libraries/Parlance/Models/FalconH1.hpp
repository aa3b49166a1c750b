#pragma once
// FalconH1 ("falcon_h1"): every layer runs a Mamba2 mixer ("mamba") and rotary attention
// ("self_attn") side by side on the same normalised input and adds both to the residual, then a
// gated SiLU MLP ("feed_forward" after "pre_ff_layernorm"). The muP multipliers of the
// configuration are folded into the weights by sanitize() when an unconverted checkpoint (raw
// [C, 1, K] convolutions) loads, so the forward pass never applies them.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{input_layernorm,pre_ff_layernorm}",
// "mamba.{in_proj,conv1d,dt_bias,A_log,D,norm,out_proj}", "self_attn.{q,k,v,o}_proj",
// "feed_forward.{gate,up,down}_proj", "model.final_layernorm.weight", "lm_head.weight" (never
// tied). Caches: one CacheList (MambaCache, KVCacheSimple) per layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/Mamba2.hpp"

namespace parlance {

// Every key optional, in the table's order; the fields marked "kept" are decoded and written back
// but take no part in the model.
struct FalconH1Configuration {
  bool attentionBias = false;
  float attentionDropout = 0.0f;  // kept
  float attentionInMultiplier = 1.0f, attentionOutMultiplier = 1.0f;
  int64_t bosTokenId = 1;  // kept
  float embeddingMultiplier = 1.0f;
  int64_t eosTokenId = 2;  // kept
  int64_t headDim = 64;
  std::string hiddenAct = "silu";  // kept: the MLP always uses SiLU
  int64_t hiddenSize = 4096;
  float initializerRange = 0.02f;  // kept
  std::optional<int64_t> intermediateSize;
  float keyMultiplier = 1.0f, lmHeadMultiplier = 1.0f;
  int64_t mambaChunkSize = 256;  // kept
  bool mambaConvBias = true;
  int64_t mambaDConv = 4, mambaDHead = 64, mambaDSSM = 1536, mambaDState = 256;
  int64_t mambaExpand = 2;  // kept
  int64_t mambaNGroups = 1, mambaNHeads = 128;
  bool mambaNormBeforeGate = true, mambaProjBias = false, mambaRMSNorm = false;
  bool mambaUseMLP = true;  // kept
  int64_t maxPositionEmbeddings = 8192;
  bool mlpBias = false;
  int64_t mlpExpansionFactor = 8;  // kept
  std::vector<float> mlpMultipliers = {1.0f, 1.0f};
  std::string modelType = "falcon_h1";
  int64_t numAttentionHeads = 32, numHiddenLayers = 32, numKeyValueHeads = 8;
  int64_t numLogitsToKeep = 1, padTokenId = 0;  // kept
  bool projectorsBias = false;
  float rmsNormEps = 1e-5f;
  bool ropeTraditional = false;
  std::optional<float> ropeScaling;  // linear factor
  float ropeTheta = 100000.0f;
  float ssmInMultiplier = 1.0f;
  std::vector<float> ssmMultipliers = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float ssmOutMultiplier = 1.0f;
  bool tieWordEmbeddings = false;  // kept: the head is always separate
  std::string torchDtype = "bfloat16";  // kept
  int64_t vocabSize = 128000;

  static FalconH1Configuration decode(const ConfigReader& reader);
  Json encode() const;
  int64_t mlpWidth() const { return intermediateSize.value_or(4 * hiddenSize); }
  Mamba2Spec mamba() const;
};

// input_layernorm, both mixers, their sum on the residual; pre_ff_layernorm and feed_forward.
// Its cache is a CacheList of the mixer's MambaCache and the attention's key-value cache; the
// attention mask comes from that key-value cache.
class FalconH1DecoderLayer : public DecoderLayer {
 public:
  FalconH1DecoderLayer(const FalconH1Configuration& c, const DecoderRecipe& recipe);
  std::string typeName() const override { return "FalconH1DecoderLayer"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;
  std::shared_ptr<Mamba2Mixer> mamba;
};

class FalconH1Model : public DecoderModel {
 public:
  // Throws ModelConstructionError when mamba_d_ssm is not mamba_n_heads x mamba_d_head.
  explicit FalconH1Model(const FalconH1Configuration& c);
  std::string typeName() const override { return "FalconH1Model"; }
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const override;
  // Folds the muP multipliers into an unconverted checkpoint; a converted one passes unchanged.
  // Throws LLMError(incompleteCheckpoint) without "model.layers.0.mamba.conv1d.weight".
  WeightMap sanitize(WeightMap weights) const override;
  FalconH1Configuration configuration;
};

}  // namespace parlance
