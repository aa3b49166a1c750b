#pragma once
// Gemma 3 text ("gemma3", "gemma3_text"): one layer in every sliding_window_pattern is global
// (attends over every cached position, rotary base rope_theta with "rope_scaling"), the others
// are local (a window of sliding_window positions, base rope_local_base_freq). Sandwich norms
// scaled by 1 + weight with float16-safe residual sums, per-head q/k norms of the same kind,
// GELU (tanh form), embeddings multiplied by sqrt(hidden_size) rounded to bfloat16, and an own
// "lm_head" (sanitize ties it to the embedding when the checkpoint has none). Keys are read from
// "text_config" when present; a vision-language checkpoint's "language_model." tensors are kept.
// Caches: RotatingKVCache(sliding_window, 0, 256) for local layers, KVCacheSimple growing by 1024
// for global ones; the whole prompt is the first step (no chunked prefill).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct Gemma3TextConfiguration {
  std::string modelType;
  int64_t hiddenSize = 1152, hiddenLayers = 26, intermediateSize = 6912, attentionHeads = 4, headDim = 256;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 262144, kvHeads = 1;
  float ropeTheta = 1000000.0f, ropeLocalBaseFreq = 10000.0f;
  bool ropeTraditional = false;  // read, not used: every rotation here is split-half
  float queryPreAttnScalar = 256.0f;
  int64_t slidingWindow = 512, slidingWindowPattern = 6, maxPositionEmbeddings = 32768;
  std::optional<RoPEScaling> ropeScaling;  // global layers only

  bool isGlobal(int layer) const { return (layer + 1) % slidingWindowPattern == 0; }
  static Gemma3TextConfiguration decode(const ConfigReader& reader);
  // The seventeen keys at the top level, "rope_scaling" only when present.
  Json encode() const;
};

class Gemma3TextModel : public DecoderModel {
 public:
  explicit Gemma3TextModel(const Gemma3TextConfiguration& c);
  std::string typeName() const override { return "Gemma3TextModel"; }
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const override;
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;
  WeightMap sanitize(WeightMap weights) const override;
  Gemma3TextConfiguration configuration;
};

}  // namespace parlance
