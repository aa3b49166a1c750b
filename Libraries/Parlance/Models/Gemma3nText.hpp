#pragma once
// Gemma 3n text ("gemma3n"). The hidden state travels as altup_num_inputs streams; each layer
// predicts every stream from the others (AltUp), runs attention and the MLP on the active
// prediction beside a low-rank side path (Laurel), corrects the streams with what it computed and
// mixes its own slice of the per-layer inputs (a second embedding of every token, blended with a
// projection of the first) into all streams but stream 0. Norms multiply by their weight
// directly; attention has q/k norms, a parameter-free value norm and scale 1. The last
// num_kv_shared_layers layers own no cache: each reads the cache of the last owning layer of its
// kind, as stored earlier in the same step. MLPs of layers with a sparsity target keep only gate
// values above their row's quantile. Logits are tied to the embedding and soft-capped.
//
// Tensors live under "language_model." (sanitize renames "model.language_model." and drops the
// other towers). Keys are read from "text_config" when present. The caches are one per owning
// layer (KVCacheSimple for full, RotatingKVCache(sliding_window, 0, 256) for sliding layers); a
// call without caches runs on fresh ones, so that the sharing layers always read the owners'
// keys. The whole prompt is the first step (no chunked prefill).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/Attention.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/FeedForward.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "Parlance/LLMModel.hpp"

namespace parlance {

struct Gemma3nTextConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0, numHiddenLayers = 0;
  std::vector<int64_t> intermediateSize;  // one for every layer, or one per layer
  int64_t numAttentionHeads = 0, headDim = 0;
  float rmsNormEps = 0;
  int64_t vocabSize = 0, numKeyValueHeads = 0, numKvSharedLayers = 0;
  std::optional<float> queryPreAttnScalar;  // kept, not used
  int64_t vocabSizePerLayerInput = 0;
  int64_t slidingWindow = 0, maxPositionEmbeddings = 0;
  float ropeLocalBaseFreq = 0, ropeTheta = 0, finalLogitSoftcapping = 0;
  std::optional<std::vector<std::string>> layerTypes;
  std::vector<bool> sliding;  // per layer: "sliding_attention" (true) or "full_attention"
  std::optional<std::vector<float>> activationSparsityPattern;
  int64_t hiddenSizePerLayerInput = 0, altupNumInputs = 0;
  std::optional<float> altupCoefClip;
  bool altupCorrectScale = false;
  int64_t altupActiveIdx = 0, laurelRank = 0;
  std::optional<std::map<std::string, std::string>> ropeScaling;  // kept, not used
  std::optional<int64_t> slidingWindowPattern;                    // kept, not used

  int64_t firstKvSharedLayerIdx() const { return numHiddenLayers - numKvSharedLayers; }
  int64_t window() const { return slidingWindow > 0 ? slidingWindow : 4096; }
  static Gemma3nTextConfiguration decode(const ConfigReader& reader);
  // The 27 keys at the top level, the optional ones only when present; a single intermediate
  // size as an integer.
  Json encode() const;
};

class Gemma3nAltUp : public mlx::nn::Module {
 public:
  explicit Gemma3nAltUp(const Gemma3nTextConfiguration& c);
  std::string typeName() const override { return "Gemma3nAltUp"; }
  // x [B, L, H] -> tanh of the router's logits [B, L, n], float32.
  mlx::Array routerModalities(const mlx::Array& x) const;
  // streams [n, B, L, H] -> predictions [n, B, L, H].
  mlx::Array predict(const mlx::Array& streams) const;
  // predictions [n, B, L, H] and the computed active stream [B, L, H] -> corrected streams.
  mlx::Array correct(const mlx::Array& predictions, const mlx::Array& activated) const;

  mlx::Array correctOutputScale;
  std::shared_ptr<mlx::nn::Linear> correctionCoefs, predictionCoefs, modalityRouter;
  std::shared_ptr<Norm> routerNorm;
  int64_t n, active;
  std::optional<float> coefClip;
};

class Gemma3nLaurel : public mlx::nn::Module {
 public:
  explicit Gemma3nLaurel(const Gemma3nTextConfiguration& c);
  std::string typeName() const override { return "Gemma3nTextLaurelBlock"; }
  mlx::Array operator()(const mlx::Array& x) const;
  std::shared_ptr<mlx::nn::Linear> linearLeft, linearRight;
  std::shared_ptr<Norm> postLaurelNorm;
};

class Gemma3nDecoderLayer : public mlx::nn::Module {
 public:
  Gemma3nDecoderLayer(const Gemma3nTextConfiguration& c, int layer);
  std::string typeName() const override { return "Gemma3nDecoderLayer"; }
  // streams [n, B, L, H], this layer's per-layer input [B, L, P] -> streams.
  mlx::Array operator()(const mlx::Array& streams, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache,
                        const mlx::Array& perLayerInput) const;

  std::shared_ptr<Attention> selfAttn;
  std::shared_ptr<MLP> mlp;
  std::shared_ptr<Norm> inputLayernorm, postAttentionLayernorm, preFeedforwardLayernorm, postFeedforwardLayernorm;
  std::shared_ptr<Gemma3nAltUp> altup;
  std::shared_ptr<Gemma3nLaurel> laurel;
  std::shared_ptr<mlx::nn::Linear> perLayerInputGate, perLayerProjection;
  std::shared_ptr<Norm> postPerLayerInputNorm;
  int64_t active;
  bool correctScale;
};

class Gemma3nLanguageModel : public mlx::nn::Module {
 public:
  explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& c);
  std::string typeName() const override { return "Gemma3nLanguageModel"; }
  // Token ids [B, L] and/or input embeddings [B, L, H] -> logits [B, L, vocab_size]. The
  // embeddings, when given, replace the scaled embedding of the ids; the per-layer inputs
  // [B, L, N, P] come from `perLayerInputs` or else from the ids. A given mask serves every layer
  // (a sliding layer's array mask also hides keys a window or more behind the query and keeps
  // its last max(L, window) columns); without one each kind takes its first cache's mask.
  // `cache` holds one entry per owning layer.
  mlx::Array operator()(const std::optional<mlx::Array>& inputs, const std::optional<mlx::Array>& inputsEmbeds,
                        const std::optional<AttentionMaskMode>& mask, KVCacheList& cache,
                        const std::optional<mlx::Array>& perLayerInputs = std::nullopt) const;
  KVCacheList newCache() const;
  // Token ids [B, L] -> their per-layer embeddings [B, L, N, P]; ids outside the per-layer table
  // take row 0.
  mlx::Array getPerLayerInputs(const mlx::Array& ids) const;
  // The projection of h0 [B, L, H], blended with the given per-layer inputs.
  mlx::Array projectPerLayerInputs(const mlx::Array& h0, const std::optional<mlx::Array>& perLayerInputs) const;

  std::shared_ptr<mlx::nn::Embedding> embedTokens, embedTokensPerLayer;
  std::vector<std::shared_ptr<Gemma3nDecoderLayer>> layers;
  std::shared_ptr<mlx::nn::Linear> perLayerModelProjection;
  std::shared_ptr<Norm> perLayerProjectionNorm, norm;
  std::vector<std::shared_ptr<mlx::nn::Linear>> altupProjections, altupUnembedProjections;
  Gemma3nTextConfiguration config;
  std::vector<int64_t> layerIdxToCacheIdx;

};

class Gemma3nTextModel : public LLMModel {
 public:
  explicit Gemma3nTextModel(const Gemma3nTextConfiguration& c);
  std::string typeName() const override { return "Gemma3nTextModel"; }

  using LanguageModel::operator();
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache) override;
  // The same from token ids, input embeddings [B, L, H] or both (see Gemma3nLanguageModel), with
  // an optional mask for every layer.
  mlx::Array operator()(const std::optional<mlx::Array>& tokens, const std::optional<mlx::Array>& inputsEmbeds,
                        const std::optional<AttentionMaskMode>& mask, KVCacheList* cache);
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const override;
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override;
  std::optional<int64_t> vocabularySize() const override { return languageModel->config.vocabSize; }
  // num_key_value_heads for every layer, sharing layers included (the caches are fewer).
  std::vector<int> kvHeads() const;

  std::shared_ptr<Gemma3nLanguageModel> languageModel;
};

}  // namespace parlance
