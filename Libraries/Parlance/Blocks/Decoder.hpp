#pragma once
// The shared decoder skeleton of the text architectures, and how an architecture file uses it.
//
// A standard pre-norm decoder (Llama-like: embed, N x [norm, attention, residual, norm, MLP,
// residual], final norm, head) is a DecoderRecipe filled from the architecture's configuration
// record and handed to DecoderModel::make:
//
//   DecoderRecipe r;
//   r.vocabularySize = c.vocabularySize; r.hiddenSize = c.hiddenSize; r.layers = c.hiddenLayers;
//   r.norm = {NormKind::rms, c.rmsNormEps};
//   r.attention = {.hiddenSize = ..., .heads = ..., .kvHeads = ..., .headDim = ..., .qkNormEps = c.rmsNormEps,
//                  .rope = RopeSpec{.dims = headDim, .base = c.ropeTheta, .scaling = c.ropeScaling}};
//   r.mlp = {c.hiddenSize, c.intermediateSize, Activation::silu};
//   r.tieWordEmbeddings = c.tieWordEmbeddings;
//   auto model = DecoderModel::make(r);   // tensors "model.layers.<i>.self_attn.q_proj.weight", "lm_head.weight", ...
//
// Variants change the recipe: biases, q/k norms, fused projections (AttentionSpec), partial,
// scaled or dynamic rotary (RopeSpec), MLP kinds (MLPSpec), attention or MLP differing per layer
// (attentionFor, mlpFor: no rotation on some layers, per-layer widths), sliding-window layers
// (layerKind), where the norms sit (layout: pre-norm, post-sublayer, sandwich, parallel or none;
// a residual multiplier), parameter names (layout.names, names), a transform of the embedded
// tokens, experts in some or all layers (moe, sparseLayer), tied heads, a biased head, a logit
// multiplier and a tanh soft-cap. An architecture whose layers differ more (a recurrent mixer,
// its own projections) builds its own DecoderLayer list (any TokenMixer and FeedForward, see
// Layer.hpp) and still uses DecoderModel for embedding, masks, caches, head and prefill; a
// genuinely different family writes its own LLMModel on top of the same blocks. The model classes
// of a file derive from DecoderModel (or wrap one, as a vision-language checkpoint's
// "language_model" does) and add their configuration record and sanitize().
//
// Masks: per layer kind, built once per call from the cache of the first layer of that kind
// (attention: createAttentionMask with the kind's window; recurrent: the MambaCache's padding
// mask). Caches from newCache: KVCacheSimple per attention layer (RotatingKVCache(window, 0, 256)
// for windowed layers; RotatingKVCache(maxKVSize, 4, 256) when the parameters ask for it and the
// recipe honours it), MambaCache per recurrent layer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Attention.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/FeedForward.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "Parlance/LLMModel.hpp"

namespace parlance {

// Where a layer's norms sit around its two sublayers.
enum class ResidualLayout {
  preNorm,   // h = x + mixer(input_norm(x)); out = h + mlp(post_attention_norm(h))
  postNorm,  // h = x + post_attention_norm(mixer(x)); out = h + post_feedforward_norm(mlp(h))
  parallel,  // n = input_norm(x); out = mixer(n) + mlp(n) + x
  sandwich,  // h = x + post_attention_norm(mixer(input_norm(x)));
             // out = h + post_feedforward_norm(mlp(pre_feedforward_norm(h)))
  bare,      // no norms at layer level (the sublayers norm their own input): h = x + mixer(x); out = h + mlp(h)
};

struct LayerLayout {
  ResidualLayout residual = ResidualLayout::preNorm;
  struct Names {
    std::string attention = "self_attn", mlp = "mlp";
    std::string inputNorm = "input_layernorm", postAttentionNorm = "post_attention_layernorm";
    std::string preFeedForwardNorm = "pre_feedforward_layernorm", postFeedForwardNorm = "post_feedforward_layernorm";
  } names;
  float residualScale = 1.0f;  // pre-norm: each sublayer's output is multiplied by this before it is added
  bool clipResiduals = false;  // residual sums through gemma::clipResidual (finite in float16)
};

// Keys of the body and its parts: "<body>.<embed>", "<body>.<layers>.<i>", "<body>.<norm>", and
// the untied head "<head>".
struct BodyNames {
  std::string body = "model", embed = "embed_tokens", layers = "layers", norm = "norm", head = "lm_head";
};

struct DecoderRecipe {
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int layers = 0;
  NormSpec norm;                                   // every norm of the layers and the final norm
  AttentionSpec attention;
  MLPSpec mlp;
  std::function<AttentionSpec(int layer)> attentionFor;  // per-layer attention when set
  std::function<MLPSpec(int layer)> mlpFor;              // per-layer dense MLP when set
  std::optional<MoESpec> moe;
  std::function<bool(int layer)> sparseLayer;      // with moe: which layers use it (all when unset)
  std::function<LayerKind(int layer)> layerKind;   // all full attention when unset
  LayerLayout layout;
  BodyNames names;
  std::function<mlx::Array(const mlx::Array&)> embeddingTransform;  // applied to the embedded tokens
  bool tieWordEmbeddings = false;
  bool headBias = false;                           // "lm_head.bias"
  std::optional<float> logitSoftcap;               // logits = cap * tanh(logits / cap), in float32
  std::optional<float> logitScale;                 // logits multiplied by this (before any soft-cap)
  bool cacheFollowsMaxKVSize = true;               // false: newCache ignores GenerateParameters
  bool recurrentLayersReportKVHeads = true;        // false: kvHeads() gives 0 for recurrent layers
  LayerKind kindOf(int layer) const { return layerKind ? layerKind(layer) : LayerKind{}; }
  AttentionSpec attentionOf(int layer) const { return attentionFor ? attentionFor(layer) : attention; }
  MLPSpec mlpOf(int layer) const { return mlpFor ? mlpFor(layer) : mlp; }
};

// The standard decoder of these sizes: pre-norm layers with RMS norms of epsilon `normEps`,
// attention without biases or q/k norms rotating every channel of each head (base `ropeBase`,
// split-half layout), a gated SiLU MLP without biases, an own head. Callers change what differs.
DecoderRecipe standardRecipe(const DecoderSizes& sizes, float normEps, float ropeBase);

// One residual block: a token mixer under <mixerKey> and a feed-forward block under the layout's
// MLP name, with the layout's norms (see ResidualLayout) of kind `norm`.
class DecoderLayer : public mlx::nn::Module {
 public:
  DecoderLayer(LayerKind kind, const std::string& mixerKey, std::shared_ptr<TokenMixer> mixer, std::shared_ptr<FeedForward> mlp,
               int64_t hiddenSize, const NormSpec& norm, const LayerLayout& layout = {});
  std::string typeName() const override { return "DecoderLayer"; }
  // Layers whose residual steps differ (scaled branches, a second mixer) override this.
  virtual mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const;

  LayerKind kind;
  ResidualLayout residual;
  float residualScale;
  bool clipResiduals;
  // Null when the layout has none.
  std::shared_ptr<Norm> inputLayerNorm, postAttentionLayerNorm, preFeedForwardLayerNorm, postFeedForwardLayerNorm;
  std::shared_ptr<TokenMixer> mixer;
  std::shared_ptr<FeedForward> mlp;
};

// The dense MLP, or the experts for a sparse layer of the recipe.
std::shared_ptr<FeedForward> makeFeedForward(const DecoderRecipe& recipe, int layer);
// Attention ("self_attn") and the recipe's feed-forward block. Throws RoPEError, or ModelConstructionError
// for a width it cannot rotate.
std::shared_ptr<DecoderLayer> makeStandardLayer(const DecoderRecipe& recipe, int layer);

// What a caller may give a decoder pass in place of its own steps.
struct DecoderInputs {
  // [B, L, hidden] for the tokens' [B, L]: used instead of the embedded tokens (and instead of the
  // recipe's transform of them).
  std::optional<mlx::Array> embeddings = std::nullopt;
  // Serves every attention layer instead of the masks built from the caches.
  std::optional<AttentionMaskMode> mask = std::nullopt;
};

// "embed_tokens", "layers", "norm" (names settable): token ids [B, L] -> final normalised hidden
// states [B, L, H].
class DecoderBody : public mlx::nn::Module {
 public:
  DecoderBody(const DecoderRecipe& recipe, std::vector<std::shared_ptr<DecoderLayer>> layers);
  std::string typeName() const override { return "DecoderBody"; }
  // `cache` holds at least one entry per layer, or is null.
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache) const { return (*this)(tokens, cache, {}); }
  // Throws ProgrammingError for embeddings of another shape than [B, L, hidden].
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache, const DecoderInputs& inputs) const;

  int64_t hiddenSize;
  std::shared_ptr<mlx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  std::shared_ptr<Norm> norm;
  std::function<mlx::Array(const mlx::Array&)> embeddingTransform;
};

// "model" (the body) and, unless tied, "lm_head". A tied head multiplies by the embedding's
// transpose (in quantized form when the embedding is quantized).
class DecoderModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  DecoderModel(const DecoderRecipe& recipe, std::vector<std::shared_ptr<DecoderLayer>> layers);
  // Every layer from makeStandardLayer.
  explicit DecoderModel(const DecoderRecipe& recipe) : DecoderModel(recipe, standardLayers(recipe)) {}
  // Every layer from makeStandardLayer.
  static std::shared_ptr<DecoderModel> make(const DecoderRecipe& recipe);
  static std::vector<std::shared_ptr<DecoderLayer>> standardLayers(const DecoderRecipe& recipe);
  std::string typeName() const override { return "DecoderModel"; }

  using LanguageModel::operator();
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache) override;
  // The logits of the body's pass with the given embeddings or mask.
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache, const DecoderInputs& inputs);
  mlx::Array logits(const mlx::Array& hidden) const;
  void prefillChunk(const LMInput::Text& chunk, KVCacheList* cache) override;

  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const override;
  // Each layer's attention kv head count (recurrent layers too, unless the recipe says otherwise).
  std::vector<int> kvHeads() const override;
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override;
  std::optional<int64_t> vocabularySize() const override { return recipe.vocabularySize; }

  std::shared_ptr<DecoderBody> model;
  std::shared_ptr<mlx::nn::Linear> lmHead;  // null when tied
  DecoderRecipe recipe;
};

}  // namespace parlance
