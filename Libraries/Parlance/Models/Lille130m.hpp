#pragma once
// Lille130m ("lille-130m"): short configuration keys ("n_embd", "n_head", "n_kv_heads", "n_layer",
// "block_size", "layer_norm_eps", all required), everything under "transformer" ("tok_embeddings",
// "layers", "norm"), blocks without norms of their own: the attention and the MLP each norm their
// input under "norm". One contiguous "qkv_proj" (queries, keys, values), "out_proj", an
// interleaved rotation, an MLP width of 256 * round(floor(8H/3) / 256), and logits always from
// the embedding matrix. Tensors holding "rotary_emb" are dropped.

#include <cstdint>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct Lille130mConfiguration {
  std::string modelType;
  int64_t blockSize = 0;
  float layerNormEps = 0;
  int64_t hiddenSize = 0, attentionHeads = 0, kvHeads = 0, hiddenLayers = 0;
  float ropeTheta = 0;
  int64_t vocabularySize = 0;
  bool tieWordEmbeddings = true;

  int64_t mlpWidth() const;
  static Lille130mConfiguration decode(const ConfigReader& r);
  // The nine keys (the tied head has no key).
  Json encode() const;
};

class Lille130mModel : public DecoderModel {
 public:
  explicit Lille130mModel(const Lille130mConfiguration& c);
  std::string typeName() const override { return "Lille130mModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  Lille130mConfiguration configuration;
};

}  // namespace parlance
