#include "Parlance/Blocks/Decoder.hpp"

#include <map>

#include "MLX/Ops.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;

DecoderLayer::DecoderLayer(LayerKind k, const std::string& mixerKey, std::shared_ptr<TokenMixer> m, std::shared_ptr<FeedForward> f,
                           int64_t hiddenSize, const NormSpec& norm)
    : kind(k), mixer(std::move(m)), mlp(std::move(f)) {
  inputLayerNorm = std::make_shared<Norm>(hiddenSize, norm);
  postAttentionLayerNorm = std::make_shared<Norm>(hiddenSize, norm);
  registerModule(mixerKey, &mixer);
  registerModule("input_layernorm", &inputLayerNorm);
  registerModule("post_attention_layernorm", &postAttentionLayerNorm);
  registerModule("mlp", &mlp);
}

Array DecoderLayer::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  Array h = mlx::add(x, (*mixer)((*inputLayerNorm)(x), masks, cache));
  return mlx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

std::shared_ptr<FeedForward> makeFeedForward(const DecoderRecipe& r, int layer) {
  if (r.moe && (!r.sparseLayer || r.sparseLayer(layer))) return std::make_shared<SparseMoE>(*r.moe);
  return std::make_shared<MLP>(r.mlp);
}

std::shared_ptr<DecoderLayer> makeStandardLayer(const DecoderRecipe& r, int layer) {
  return std::make_shared<DecoderLayer>(r.kindOf(layer), "self_attn", std::make_shared<Attention>(r.attention),
                                        makeFeedForward(r, layer), r.hiddenSize, r.norm);
}

DecoderBody::DecoderBody(const DecoderRecipe& r, std::vector<std::shared_ptr<DecoderLayer>> l) : layers(std::move(l)) {
  embedTokens = std::make_shared<mlx::nn::Embedding>(r.vocabularySize, r.hiddenSize);
  norm = std::make_shared<Norm>(r.hiddenSize, r.norm);
  registerModule("embed_tokens", &embedTokens);
  registerModules("layers", &layers);
  registerModule("norm", &norm);
}

Array DecoderBody::operator()(const Array& tokens, KVCacheList* cache) const {
  if (cache && cache->size() < layers.size())
    throw LLMError(LLMErrc::cacheMismatch, std::to_string(cache->size()) + " caches for " + std::to_string(layers.size()) + " layers");
  Array h = (*embedTokens)(tokens);
  auto cacheOf = [&](size_t i) { return cache ? (*cache)[i] : std::shared_ptr<KVCache>(); };

  // One set of masks per layer kind, from the first layer of that kind.
  std::vector<std::pair<LayerKind, LayerMasks>> masks;
  auto masksFor = [&](size_t i) -> const LayerMasks& {
    const LayerKind& kind = layers[i]->kind;
    for (auto& [k, m] : masks)
      if (k == kind) return m;
    LayerMasks m;
    const auto& c = cacheOf(i);
    if (kind.mixer == MixerKind::attention) {
      m.attention = createAttentionMask(h, c, kind.window, false);
    } else if (auto mamba = std::dynamic_pointer_cast<ArraysCache>(c)) {
      m.sequence = mamba->makeMask(h.shape(1));
    }
    masks.emplace_back(kind, std::move(m));
    return masks.back().second;
  };
  for (size_t i = 0; i < layers.size(); ++i) {
    const LayerMasks& m = masksFor(i);
    h = (*layers[i])(h, m, cacheOf(i));
  }
  return (*norm)(h);
}

DecoderModel::DecoderModel(const DecoderRecipe& r, std::vector<std::shared_ptr<DecoderLayer>> layers) : recipe(r) {
  model = std::make_shared<DecoderBody>(r, std::move(layers));
  registerModule("model", &model);
  if (!r.tieWordEmbeddings) {
    lmHead = std::make_shared<mlx::nn::Linear>(r.hiddenSize, r.vocabularySize, false);
    registerModule("lm_head", &lmHead);
  }
}

std::vector<std::shared_ptr<DecoderLayer>> DecoderModel::standardLayers(const DecoderRecipe& r) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i) layers.push_back(makeStandardLayer(r, i));
  return layers;
}

std::shared_ptr<DecoderModel> DecoderModel::make(const DecoderRecipe& r) {
  return std::make_shared<DecoderModel>(r, standardLayers(r));
}

Array DecoderModel::logits(const Array& hidden) const {
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}

Array DecoderModel::operator()(const Array& tokens, KVCacheList* cache) { return logits((*model)(tokens, cache)); }

void DecoderModel::prefillChunk(const LMInput::Text& chunk, KVCacheList* cache) { (*model)(chunk.tokens, cache); }

KVCacheList DecoderModel::newCache(const std::optional<GenerateParameters>& parameters) const {
  KVCacheList out;
  for (const auto& layer : model->layers) {
    const LayerKind& kind = layer->kind;
    if (kind.mixer == MixerKind::recurrent) {
      out.push_back(std::make_shared<MambaCache>());
    } else if (kind.window) {
      out.push_back(std::make_shared<RotatingKVCache>(*kind.window, 0, 256));
    } else if (recipe.cacheFollowsMaxKVSize && parameters && parameters->maxKVSize) {
      out.push_back(std::make_shared<RotatingKVCache>(*parameters->maxKVSize, 4, 256));
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

std::vector<int> DecoderModel::kvHeads() const {
  return std::vector<int>(model->layers.size(), static_cast<int>(recipe.attention.kvHeads));
}

std::vector<std::shared_ptr<mlx::nn::Module>> DecoderModel::loraLayers() {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace parlance
