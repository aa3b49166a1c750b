#include "Parlance/Blocks/Decoder.hpp"

#include <map>

#include "MLX/Ops.hpp"
#include "Parlance/LLMError.hpp"
#include "ParlanceCommon/Models/Gemma.hpp"

namespace parlance {

using mlx::Array;

DecoderRecipe standardRecipe(const DecoderSizes& s, float normEps, float ropeBase) {
  DecoderRecipe r;
  r.vocabularySize = s.vocabularySize;
  r.hiddenSize = s.hiddenSize;
  r.layers = static_cast<int>(s.layers);
  r.norm = {NormKind::rms, normEps};
  r.attention.hiddenSize = s.hiddenSize;
  r.attention.heads = s.heads;
  r.attention.kvHeads = s.kvHeads;
  r.attention.headDim = s.headDim;
  r.attention.rope = RopeSpec();
  r.attention.rope->dims = static_cast<int>(s.headDim);
  r.attention.rope->base = ropeBase;
  r.mlp = mlpSpec(s.hiddenSize, s.intermediateSize);
  return r;
}

DecoderLayer::DecoderLayer(LayerKind k, const std::string& mixerKey, std::shared_ptr<TokenMixer> m, std::shared_ptr<FeedForward> f,
                           int64_t hiddenSize, const NormSpec& norm, const LayerLayout& layout)
    : kind(k), residual(layout.residual), residualScale(layout.residualScale), clipResiduals(layout.clipResiduals),
      mixer(std::move(m)), mlp(std::move(f)) {
  const auto& names = layout.names;
  auto add = [&](std::shared_ptr<Norm>& slot, const std::string& key) {
    slot = std::make_shared<Norm>(hiddenSize, norm);
    registerModule(key, &slot);
  };
  registerModule(mixerKey, &mixer);
  const bool bare = residual == ResidualLayout::bare;
  if (residual != ResidualLayout::postNorm && !bare) add(inputLayerNorm, names.inputNorm);
  if (residual != ResidualLayout::parallel && !bare) add(postAttentionLayerNorm, names.postAttentionNorm);
  if (residual == ResidualLayout::sandwich) add(preFeedForwardLayerNorm, names.preFeedForwardNorm);
  if (residual == ResidualLayout::postNorm || residual == ResidualLayout::sandwich)
    add(postFeedForwardLayerNorm, names.postFeedForwardNorm);
  registerModule(names.mlp, &mlp);
}

Array DecoderLayer::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  switch (residual) {
    case ResidualLayout::preNorm: {
      if (residualScale != 1.0f) {
        const Array s(residualScale);
        Array h = mlx::add(x, mlx::multiply((*mixer)((*inputLayerNorm)(x), masks, cache), s));
        return mlx::add(h, mlx::multiply((*mlp)((*postAttentionLayerNorm)(h)), s));
      }
      Array h = mlx::add(x, (*mixer)((*inputLayerNorm)(x), masks, cache));
      return mlx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
    }
    case ResidualLayout::bare: {
      Array h = mlx::add(x, (*mixer)(x, masks, cache));
      return mlx::add(h, (*mlp)(h));
    }
    case ResidualLayout::postNorm: {
      Array h = mlx::add(x, (*postAttentionLayerNorm)((*mixer)(x, masks, cache)));
      return mlx::add(h, (*postFeedForwardLayerNorm)((*mlp)(h)));
    }
    case ResidualLayout::sandwich: {
      auto sum = [this](const Array& a, const Array& b) { return clipResiduals ? gemma::clipResidual(a, b) : mlx::add(a, b); };
      Array h = sum(x, (*postAttentionLayerNorm)((*mixer)((*inputLayerNorm)(x), masks, cache)));
      return sum(h, (*postFeedForwardLayerNorm)((*mlp)((*preFeedForwardLayerNorm)(h))));
    }
    case ResidualLayout::parallel: {
      Array n = (*inputLayerNorm)(x);
      return mlx::add(mlx::add((*mixer)(n, masks, cache), (*mlp)(n)), x);
    }
  }
  return x;
}

std::shared_ptr<FeedForward> makeFeedForward(const DecoderRecipe& r, int layer) {
  if (r.moe && (!r.sparseLayer || r.sparseLayer(layer))) return std::make_shared<SparseMoE>(*r.moe);
  return std::make_shared<MLP>(r.mlpOf(layer));
}

std::shared_ptr<DecoderLayer> makeStandardLayer(const DecoderRecipe& r, int layer) {
  return std::make_shared<DecoderLayer>(r.kindOf(layer), r.layout.names.attention, std::make_shared<Attention>(r.attentionOf(layer)),
                                        makeFeedForward(r, layer), r.hiddenSize, r.norm, r.layout);
}

DecoderBody::DecoderBody(const DecoderRecipe& r, std::vector<std::shared_ptr<DecoderLayer>> l)
    : hiddenSize(r.hiddenSize), layers(std::move(l)), embeddingTransform(r.embeddingTransform) {
  embedTokens = std::make_shared<mlx::nn::Embedding>(r.vocabularySize, r.hiddenSize);
  norm = std::make_shared<Norm>(r.hiddenSize, r.norm);
  registerModule(r.names.embed, &embedTokens);
  registerModules(r.names.layers, &layers);
  registerModule(r.names.norm, &norm);
}

Array DecoderBody::operator()(const Array& tokens, KVCacheList* cache, const DecoderInputs& inputs) const {
  if (cache && cache->size() < layers.size())
    throw LLMError(LLMErrc::cacheMismatch, std::to_string(cache->size()) + " caches for " + std::to_string(layers.size()) + " layers");
  Array h = tokens;
  if (inputs.embeddings) {
    h = *inputs.embeddings;
    if (tokens.ndim() != 2 || h.ndim() != 3 || h.shape(0) != tokens.shape(0) || h.shape(1) != tokens.shape(1) || h.shape(2) != hiddenSize)
      programmingError("input embeddings " + mlx::toString(h.shape()) + " for tokens " + mlx::toString(tokens.shape()) +
                       " are not [B, L, " + std::to_string(hiddenSize) + "]");
  } else {
    h = (*embedTokens)(tokens);
    if (embeddingTransform) h = embeddingTransform(h);
  }
  auto cacheOf = [&](size_t i) { return cache ? (*cache)[i] : std::shared_ptr<KVCache>(); };

  // One set of masks per layer kind, from the first layer of that kind.
  std::vector<std::pair<LayerKind, LayerMasks>> masks;
  auto masksFor = [&](size_t i) -> const LayerMasks& {
    const LayerKind& kind = layers[i]->kind;
    for (auto& [k, m] : masks)
      if (k == kind) return m;
    LayerMasks m;
    const auto& c = cacheOf(i);
    if (kind.mixer == MixerKind::attention && inputs.mask) {
      m.attention = *inputs.mask;
    } else if (kind.mixer == MixerKind::attention) {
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
  registerModule(r.names.body, &model);
  if (!r.tieWordEmbeddings) {
    lmHead = std::make_shared<mlx::nn::Linear>(r.hiddenSize, r.vocabularySize, r.headBias);
    registerModule(r.names.head, &lmHead);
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
  Array out = lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
  if (recipe.logitScale) out = mlx::multiply(out, mlx::astype(Array(*recipe.logitScale), out.dtype()));
  if (!recipe.logitSoftcap) return out;
  // A float32 cap (not a weak scalar): half-precision logits come out as float32.
  const Array cap(*recipe.logitSoftcap);
  return mlx::multiply(cap, mlx::tanh(mlx::divide(out, cap)));
}

Array DecoderModel::operator()(const Array& tokens, KVCacheList* cache) { return logits((*model)(tokens, cache)); }

Array DecoderModel::operator()(const Array& tokens, KVCacheList* cache, const DecoderInputs& inputs) {
  return logits((*model)(tokens, cache, inputs));
}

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
  std::vector<int> out;
  for (size_t i = 0; i < model->layers.size(); ++i) {
    const bool recurrent = model->layers[i]->kind.mixer == MixerKind::recurrent;
    out.push_back(recurrent && !recipe.recurrentLayersReportKVHeads ? 0 : static_cast<int>(recipe.attentionOf(static_cast<int>(i)).kvHeads));
  }
  return out;
}

std::vector<std::shared_ptr<mlx::nn::Module>> DecoderModel::loraLayers() {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace parlance
