#include "Parlance/Models/Lille130m.hpp"

#include <algorithm>
#include <cmath>

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

namespace {

// Attention and MLP that norm their own input under "norm".
class Lille130mAttention : public Attention {
 public:
  Lille130mAttention(const AttentionSpec& spec, const NormSpec& n) : Attention(spec), norm(std::make_shared<Norm>(spec.hiddenSize, n)) {
    registerModule("norm", &norm);
  }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override {
    return Attention::operator()((*norm)(x), masks, cache);
  }
  std::shared_ptr<Norm> norm;
};

class Lille130mMLP : public MLP {
 public:
  Lille130mMLP(const MLPSpec& spec, const NormSpec& n) : MLP(spec), norm(std::make_shared<Norm>(spec.dims, n)) {
    registerModule("norm", &norm);
  }
  mlx::Array operator()(const mlx::Array& x) const override { return MLP::operator()((*norm)(x)); }
  std::shared_ptr<Norm> norm;
};

DecoderRecipe recipeOf(const Lille130mConfiguration& c) {
  const int64_t headDim = c.hiddenSize / c.attentionHeads;
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.mlpWidth(), c.attentionHeads, c.kvHeads, headDim,
                                    c.vocabularySize},
                                   c.layerNormEps, c.ropeTheta);
  r.attention.fusedQKV = true;
  r.attention.names.o = "out_proj";
  r.attention.rope->traditional = true;
  r.layout.residual = ResidualLayout::bare;
  r.layout.names.attention = "attention";
  r.layout.names.mlp = "feed_forward";
  r.names.body = "transformer";
  r.names.embed = "tok_embeddings";
  r.tieWordEmbeddings = true;
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> layersOf(const DecoderRecipe& r) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i)
    layers.push_back(std::make_shared<DecoderLayer>(LayerKind{}, r.layout.names.attention,
                                                    std::make_shared<Lille130mAttention>(r.attention, r.norm),
                                                    std::make_shared<Lille130mMLP>(r.mlp, r.norm), r.hiddenSize, r.norm, r.layout));
  return layers;
}

}  // namespace

int64_t Lille130mConfiguration::mlpWidth() const {
  const int64_t t = 8 * hiddenSize / 3;
  return std::max<int64_t>(1, 256 * static_cast<int64_t>(std::lround(static_cast<float>(t) / 256.0f)));
}

Lille130mConfiguration Lille130mConfiguration::decode(const ConfigReader& r) {
  Lille130mConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.blockSize = r.get<int64_t>("block_size");
  c.layerNormEps = r.get<float>("layer_norm_eps");
  c.hiddenSize = r.get<int64_t>("n_embd");
  c.attentionHeads = r.get<int64_t>("n_head");
  c.kvHeads = r.get<int64_t>("n_kv_heads");
  c.hiddenLayers = r.get<int64_t>("n_layer");
  c.ropeTheta = r.get<float>("rope_theta");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  r.checkRange("n_embd", c.hiddenSize, 1, kMaxWidth);
  r.checkRange("n_head", c.attentionHeads, 1, kMaxWidth);
  r.checkRange("n_kv_heads", c.kvHeads, 1, c.attentionHeads);
  if (c.attentionHeads % c.kvHeads != 0) r.invalid("n_kv_heads", "must divide n_head");
  r.checkRange("n_head", c.hiddenSize / c.attentionHeads, 1, kMaxWidth);  // at least one channel per head
  r.checkRange("n_layer", c.hiddenLayers, 0, kMaxLayers);
  r.checkRange("vocab_size", c.vocabularySize, 1, kMaxVocabulary);
  return c;
}

Json Lille130mConfiguration::encode() const {
  return ConfigWriter()
      .add("model_type", modelType)
      .add("block_size", blockSize)
      .add("layer_norm_eps", layerNormEps)
      .add("n_embd", hiddenSize)
      .add("n_head", attentionHeads)
      .add("n_kv_heads", kvHeads)
      .add("n_layer", hiddenLayers)
      .add("rope_theta", ropeTheta)
      .add("vocab_size", vocabularySize)
      .json();
}

Lille130mModel::Lille130mModel(const Lille130mConfiguration& c) : DecoderModel(recipeOf(c), layersOf(recipeOf(c))), configuration(c) {}

WeightMap Lille130mModel::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "rotary_emb");
  return weights;
}

}  // namespace parlance
