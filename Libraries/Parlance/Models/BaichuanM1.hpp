#pragma once
// BaichuanM1 ("baichuan_m1"): a pre-norm decoder whose attention takes queries, keys and values
// from one "W_pack" [H + 2 k D, H] and passes keys and values through a causal two-tap convolution
// along the sequence ("conv_k", "conv_v" [1, 1, k, 1, conv_window], one weight pair per key-value
// head: w0 on the previous raw key or value, w1 on the current one) before attending. Layers in
// "sliding_window_layers" may have their own head counts and keep a rotating cache of
// "sliding_window" positions; they also attend within that window (one pass over a prompt then
// equals chunked prefill). Each layer's cache is a CacheList: a MambaCache holding the last raw
// key (slot 0) and value (slot 1), and the key-value cache. Loading normalises the rows of an
// unquantized "lm_head.weight" (to float32) and drops the head of a tied checkpoint.

#include <cstdint>
#include <optional>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct BaichuanM1Configuration {
  int64_t vocabularySize = 0, hiddenSize = 0, intermediateSize = 0, hiddenLayers = 0, attentionHeads = 0, kvHeads = 0;
  float ropeTheta = 0;
  int64_t slidingWindow = 0;
  std::vector<int64_t> slidingWindowLayers;
  int64_t convWindow = 0;
  float rmsNormEps = 0;
  std::optional<int64_t> swaAttentionHeads, swaKvHeads;
  bool tieWordEmbeddings = false;

  bool isSlidingWindow(int layer) const;
  int64_t headsOf(int layer) const;    // n
  int64_t kvHeadsOf(int layer) const;  // k
  static BaichuanM1Configuration decode(const ConfigReader& r);
  // The keys in order, the two sliding-window head counts only when set.
  Json encode() const;
};

class BaichuanM1Attention : public TokenMixer {
 public:
  BaichuanM1Attention(const BaichuanM1Configuration& c, int layer);
  std::string typeName() const override { return "BaichuanM1Attention"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;

  std::shared_ptr<mlx::nn::Linear> wPack, oProj;
  mlx::Array convK, convV;
  std::shared_ptr<RotaryEmbedding> rope;
  int64_t numHeads, numKVHeads, headDim;
  std::optional<int64_t> window;
  float scale;
};

// u [B, k, L, D] convolved along L: w0 * u[t - 1] + w1 * u[t], u[-1] being `state` [B, k, 1, D]
// (zeros when absent); weights [1, 1, k, 1, W], taps 0 and 1 used.
mlx::Array baichuanConvolution(const mlx::Array& u, const mlx::Array& weights, const std::optional<mlx::Array>& state);

class BaichuanM1Model : public DecoderModel {
 public:
  explicit BaichuanM1Model(const BaichuanM1Configuration& c);
  std::string typeName() const override { return "BaichuanM1Model"; }
  WeightMap sanitize(WeightMap weights) const override;
  // One CacheList per layer; the generation parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const override;
  BaichuanM1Configuration configuration;
};

}  // namespace parlance
