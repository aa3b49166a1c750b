#include "Parlance/Models/Gemma3nText.hpp"

#include <algorithm>
#include <cmath>

#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;

namespace {

constexpr int64_t kMaxStreams = 64;

// "intermediate_size": one integer or a list of integers.
std::vector<int64_t> intOrList(const ConfigReader& r, const std::string& key) {
  const Json& j = r.json().contains(key) ? r.json().at(key) : Json();
  if (j.is_array()) return r.get<std::vector<int64_t>>(key);
  if (j.is_null()) r.get<int64_t>(key);  // the missing-key error
  if (!j.is_number()) r.invalid(key, "Expected Int or [Int]");
  return {r.get<int64_t>(key)};
}

// The standard normal quantile of p in (0, 1): Newton steps on erf from 0.
double normalQuantile(double p) {
  const double target = 2 * p - 1;
  double y = 0;
  for (int i = 0; i < 100; ++i) {
    const double step = (std::erf(y) - target) / (2 / std::sqrt(M_PI) * std::exp(-y * y));
    y -= step;
    if (std::abs(step) < 1e-15) break;
  }
  return std::sqrt(2.0) * y;
}

Array floatWeight(const Linear& linear) {
  if (auto q = dynamic_cast<const mlx::nn::QuantizedLinear*>(&linear))
    return mlx::dequantize(q->weight, q->scales, q->biases, q->spec.groupSize, q->spec.bits, q->spec.mode, std::nullopt,
                           mlx::float32);
  return mlx::astype(linear.weight, mlx::float32);
}

Array stream(const Array& streams, int64_t i) { return mlx::squeeze(mlx::slice(streams, 0, i, i + 1), 0); }

Array rms(const Array& x) { return mlx::sqrt(mlx::mean(mlx::square(x), -1, true)); }

// Streams 1.. of `streams` rescaled to the root mean square `target`.
Array matchMagnitudes(const Array& streams, const Array& target) {
  const int64_t n = streams.shape(0);
  if (n == 1) return streams;
  const Array floor = mlx::astype(Array(1.17549435e-38f), streams.dtype());
  Array rest = mlx::slice(streams, 0, 1, n);
  rest = mlx::multiply(rest, mlx::divide(target, mlx::maximum(rms(rest), floor)));
  return mlx::concatenate({mlx::slice(streams, 0, 0, 1), rest}, 0);
}

}  // namespace

Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const ConfigReader& top) {
  const ConfigReader r = top.has("text_config") ? top.object("text_config") : top;
  Gemma3nTextConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.numHiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = intOrList(r, "intermediate_size");
  c.numAttentionHeads = r.get<int64_t>("num_attention_heads");
  c.headDim = r.get<int64_t>("head_dim");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabSize = r.get<int64_t>("vocab_size");
  c.numKeyValueHeads = r.get<int64_t>("num_key_value_heads");
  c.numKvSharedLayers = r.get<int64_t>("num_kv_shared_layers");
  c.queryPreAttnScalar = r.optional<float>("query_pre_attn_scalar");
  c.vocabSizePerLayerInput = r.get<int64_t>("vocab_size_per_layer_input");
  c.slidingWindow = r.get<int64_t>("sliding_window");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.ropeLocalBaseFreq = r.get<float>("rope_local_base_freq");
  c.ropeTheta = r.get<float>("rope_theta");
  c.finalLogitSoftcapping = r.get<float>("final_logit_softcapping");
  if (!r.json().contains("layer_types")) r.get<std::vector<std::string>>("layer_types");  // the missing-key error
  c.layerTypes = r.optional<std::vector<std::string>>("layer_types");
  c.activationSparsityPattern = r.optional<std::vector<float>>("activation_sparsity_pattern");
  c.hiddenSizePerLayerInput = r.get<int64_t>("hidden_size_per_layer_input");
  c.altupNumInputs = r.get<int64_t>("altup_num_inputs");
  c.altupCoefClip = r.optional<float>("altup_coef_clip");
  c.altupCorrectScale = r.get<bool>("altup_correct_scale");
  c.altupActiveIdx = r.get<int64_t>("altup_active_idx");
  c.laurelRank = r.get<int64_t>("laurel_rank");
  if (r.has("rope_scaling")) {
    const ConfigReader scaling = r.object("rope_scaling");
    c.ropeScaling.emplace();
    for (const auto& item : scaling.json().items()) (*c.ropeScaling)[item.key()] = scaling.get<std::string>(item.key());
  }
  c.slidingWindowPattern = r.optional<int64_t>("sliding_window_pattern");

  const int64_t N = r.checkRange("num_hidden_layers", c.numHiddenLayers, 1, kMaxLayers);
  for (int64_t width : c.intermediateSize) {
    checkDecoderSizes(r, {c.hiddenSize, N, width, c.numAttentionHeads, c.numKeyValueHeads, c.headDim, c.vocabSize});
  }
  if (c.intermediateSize.empty() || (c.intermediateSize.size() != 1 && static_cast<int64_t>(c.intermediateSize.size()) < N))
    r.invalid("intermediate_size", "must hold one width or one per layer");
  r.checkRange("num_kv_shared_layers", c.numKvSharedLayers, 0, N);
  r.checkRange("vocab_size_per_layer_input", c.vocabSizePerLayerInput, 1, kMaxVocabulary);
  r.checkRange("hidden_size_per_layer_input", c.hiddenSizePerLayerInput, 1, kMaxWidth / std::max<int64_t>(N, 1));
  r.checkRange("altup_num_inputs", c.altupNumInputs, 1, kMaxStreams);
  r.checkRange("altup_active_idx", c.altupActiveIdx, 0, c.altupNumInputs - 1);
  r.checkRange("laurel_rank", c.laurelRank, 1, kMaxWidth);
  if (!(c.finalLogitSoftcapping > 0))
    r.invalid("final_logit_softcapping", "must be a positive number");
  const auto& layerTypes = c.layerTypes;
  if (!layerTypes || static_cast<int64_t>(layerTypes->size()) < N)
    r.invalid("layer_types", "must name the kind of every layer");
  for (int64_t i = 0; i < N; ++i) {
    const std::string& type = (*layerTypes)[static_cast<size_t>(i)];
    if (type != "sliding_attention" && type != "full_attention")
      r.invalid("layer_types", "unknown layer type \"" + type + "\"");
    c.sliding.push_back(type == "sliding_attention");
  }
  if ((std::count(c.sliding.begin(), c.sliding.end(), true) == 0 || std::count(c.sliding.begin(), c.sliding.end(), false) == 0))
    r.invalid("layer_types", "needs both sliding_attention and full_attention layers");
  const auto owners = c.sliding.begin() + c.firstKvSharedLayerIdx();
  for (auto it = owners; it != c.sliding.end(); ++it)
    if (std::find(c.sliding.begin(), owners, *it) == owners)
      r.invalid("num_kv_shared_layers", "a sharing layer needs an earlier layer of its kind that owns a cache");
  if (c.activationSparsityPattern && static_cast<int64_t>(c.activationSparsityPattern->size()) < N)
    r.invalid("activation_sparsity_pattern", "must hold one value per layer");
  if (c.activationSparsityPattern)
    for (float p : *c.activationSparsityPattern)
      if (!(p >= 0 && p < 1)) r.invalid("activation_sparsity_pattern", "values must lie in [0, 1)");
  return c;
}

Json Gemma3nTextConfiguration::encode() const {
  return ConfigWriter()
      .add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", numHiddenLayers)
      .add("intermediate_size", IntOrIntArray(intermediateSize))
      .add("num_attention_heads", numAttentionHeads)
      .add("head_dim", headDim)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabSize)
      .add("num_key_value_heads", numKeyValueHeads)
      .add("num_kv_shared_layers", numKvSharedLayers)
      .add("query_pre_attn_scalar", queryPreAttnScalar)
      .add("vocab_size_per_layer_input", vocabSizePerLayerInput)
      .add("sliding_window", slidingWindow)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_local_base_freq", ropeLocalBaseFreq)
      .add("rope_theta", ropeTheta)
      .add("final_logit_softcapping", finalLogitSoftcapping)
      .add("layer_types", layerTypes)
      .add("activation_sparsity_pattern", activationSparsityPattern)
      .add("hidden_size_per_layer_input", hiddenSizePerLayerInput)
      .add("altup_num_inputs", altupNumInputs)
      .add("altup_coef_clip", altupCoefClip)
      .add("altup_correct_scale", altupCorrectScale)
      .add("altup_active_idx", altupActiveIdx)
      .add("laurel_rank", laurelRank)
      .add("rope_scaling", ropeScaling)
      .add("sliding_window_pattern", slidingWindowPattern)
      .json();
}

// ---- AltUp

Gemma3nAltUp::Gemma3nAltUp(const Gemma3nTextConfiguration& c)
    : n(c.altupNumInputs), active(c.altupActiveIdx), coefClip(c.altupCoefClip) {
  correctOutputScale = Array::unallocated({c.hiddenSize}, mlx::float32);
  registerParameter("correct_output_scale", &correctOutputScale);
  correctionCoefs = std::make_shared<Linear>(n, n, false);
  predictionCoefs = std::make_shared<Linear>(n, n * n, false);
  modalityRouter = std::make_shared<Linear>(c.hiddenSize, n, false);
  routerNorm = std::make_shared<Norm>(c.hiddenSize, NormSpec{NormKind::rms, c.rmsNormEps});
  registerModule("correction_coefs", &correctionCoefs);
  registerModule("prediction_coefs", &predictionCoefs);
  registerModule("modality_router", &modalityRouter);
  registerModule("router_norm", &routerNorm);
}

Array Gemma3nAltUp::routerModalities(const Array& x) const {
  const Array normed = (*routerNorm)(x);
  const Array scale = mlx::astype(Array(1.0f / static_cast<float>(x.shape(-1))), routerNorm->weight->dtype());
  return mlx::tanh(mlx::astype((*modalityRouter)(mlx::multiply(normed, scale)), mlx::float32));
}

namespace {

Array coefficients(const Linear& linear, std::optional<float> clip) {
  Array w = floatWeight(linear);
  if (clip) w = mlx::clip(w, Array(-*clip), Array(*clip));
  return w;
}

}  // namespace

Array Gemma3nAltUp::predict(const Array& x) const {
  const Array m = routerModalities(stream(x, active));                          // [B, L, n]
  Array c = mlx::matmul(m, mlx::transpose(coefficients(*predictionCoefs, coefClip), {1, 0}));  // [B, L, n * n]
  c = mlx::reshape(c, {m.shape(0), m.shape(1), n, n});                          // row i: the weights of prediction i
  const Array xf = mlx::astype(x, mlx::float32);
  // p[b, l, h, i] = sum_j x[j, b, l, h] * c[b, l, i, j]
  Array p = mlx::matmul(mlx::transpose(xf, {1, 2, 3, 0}), mlx::swapaxes(c, -1, -2));
  return mlx::astype(mlx::add(mlx::transpose(p, {3, 0, 1, 2}), xf), x.dtype());
}

Array Gemma3nAltUp::correct(const Array& predictions, const Array& activated) const {
  const Array m = routerModalities(activated);
  Array k = mlx::add(mlx::matmul(m, mlx::transpose(coefficients(*correctionCoefs, coefClip), {1, 0})), Array(1.0f));  // [B, L, n]
  k = mlx::expandDims(mlx::transpose(k, {2, 0, 1}), -1);                         // [n, B, L, 1]
  const Array innovation = mlx::subtract(activated, stream(predictions, active));
  return mlx::astype(mlx::add(predictions, mlx::multiply(k, mlx::expandDims(innovation, 0))), activated.dtype());
}

// ---- Laurel

Gemma3nLaurel::Gemma3nLaurel(const Gemma3nTextConfiguration& c) {
  linearLeft = std::make_shared<Linear>(c.hiddenSize, c.laurelRank, false);
  linearRight = std::make_shared<Linear>(c.laurelRank, c.hiddenSize, false);
  postLaurelNorm = std::make_shared<Norm>(c.hiddenSize, NormSpec{NormKind::rms, c.rmsNormEps});
  registerModule("linear_left", &linearLeft);
  registerModule("linear_right", &linearRight);
  registerModule("post_laurel_norm", &postLaurelNorm);
}

Array Gemma3nLaurel::operator()(const Array& x) const { return mlx::add(x, (*postLaurelNorm)((*linearRight)((*linearLeft)(x)))); }

// ---- decoder layer

Gemma3nDecoderLayer::Gemma3nDecoderLayer(const Gemma3nTextConfiguration& c, int layer)
    : active(c.altupActiveIdx), correctScale(c.altupCorrectScale) {
  const int64_t H = c.hiddenSize, P = c.hiddenSizePerLayerInput;
  const bool sliding = c.sliding[static_cast<size_t>(layer)];
  AttentionSpec a;
  a.hiddenSize = H;
  a.heads = c.numAttentionHeads;
  a.kvHeads = c.numKeyValueHeads;
  a.headDim = c.headDim;
  a.qkNormEps = c.rmsNormEps;
  a.valueNorm = true;
  a.scale = 1.0f;
  a.rope.emplace();
  a.rope->dims = static_cast<int>(c.headDim);
  a.rope->base = sliding ? c.ropeLocalBaseFreq : c.ropeTheta;
  a.sharesKV = layer >= c.firstKvSharedLayerIdx();
  a.fitMaskToKeys = true;
  selfAttn = std::make_shared<Attention>(a);

  MLPSpec m;
  m.dims = H;
  m.hiddenDims = c.intermediateSize.size() == 1 ? c.intermediateSize[0] : c.intermediateSize[static_cast<size_t>(layer)];
  m.activation = Activation::geluApprox;
  const float sparsity = c.activationSparsityPattern ? (*c.activationSparsityPattern)[static_cast<size_t>(layer)] : 0.0f;
  if (sparsity > 0) m.gateCutoff = static_cast<float>(normalQuantile(sparsity));
  mlp = std::make_shared<MLP>(m);

  const NormSpec norm{NormKind::rms, c.rmsNormEps};
  auto makeNorm = [&](std::shared_ptr<Norm>& slot, const char* key) {
    slot = std::make_shared<Norm>(H, norm);
    registerModule(key, &slot);
  };
  registerModule("self_attn", &selfAttn);
  registerModule("mlp", &mlp);
  makeNorm(inputLayernorm, "input_layernorm");
  makeNorm(postAttentionLayernorm, "post_attention_layernorm");
  makeNorm(preFeedforwardLayernorm, "pre_feedforward_layernorm");
  makeNorm(postFeedforwardLayernorm, "post_feedforward_layernorm");
  altup = std::make_shared<Gemma3nAltUp>(c);
  laurel = std::make_shared<Gemma3nLaurel>(c);
  perLayerInputGate = std::make_shared<Linear>(H, P, false);
  perLayerProjection = std::make_shared<Linear>(P, H, false);
  registerModule("altup", &altup);
  registerModule("laurel", &laurel);
  registerModule("per_layer_input_gate", &perLayerInputGate);
  registerModule("per_layer_projection", &perLayerProjection);
  makeNorm(postPerLayerInputNorm, "post_per_layer_input_norm");
}

Array Gemma3nDecoderLayer::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache,
                                      const Array& perLayerInput) const {
  const Array predictions = altup->predict(x);
  const Array a = stream(predictions, active);
  const Array normed = (*inputLayernorm)(a);
  const Array sidePath = (*laurel)(normed);
  const Array attended = mlx::add(a, (*postAttentionLayernorm)((*selfAttn)(normed, masks, cache)));
  const Array merged = mlx::multiply(mlx::add(attended, sidePath), mlx::rsqrt(mlx::astype(Array(2.0f), a.dtype())));
  const Array activated = mlx::add(merged, (*postFeedforwardLayernorm)((*mlp)((*preFeedforwardLayernorm)(merged))));
  Array corrected = altup->correct(predictions, activated);

  Array first = stream(corrected, active);
  if (correctScale) first = mlx::multiply(first, mlx::astype(altup->correctOutputScale, first.dtype()));
  first = mlx::geluApprox((*perLayerInputGate)(first));
  first = (*postPerLayerInputNorm)((*perLayerProjection)(mlx::multiply(first, perLayerInput)));
  const int64_t n = corrected.shape(0);
  if (n == 1) return corrected;
  return mlx::concatenate({mlx::slice(corrected, 0, 0, 1), mlx::add(mlx::slice(corrected, 0, 1, n), first)}, 0);
}

// ---- language model

Gemma3nLanguageModel::Gemma3nLanguageModel(const Gemma3nTextConfiguration& c) : config(c) {
  const int64_t H = c.hiddenSize, N = c.numHiddenLayers, P = c.hiddenSizePerLayerInput;
  embedTokens = std::make_shared<mlx::nn::Embedding>(c.vocabSize, H);
  for (int i = 0; i < N; ++i) layers.push_back(std::make_shared<Gemma3nDecoderLayer>(c, i));
  embedTokensPerLayer = std::make_shared<mlx::nn::Embedding>(c.vocabSizePerLayerInput, N * P);
  perLayerModelProjection = std::make_shared<Linear>(H, N * P, false);
  perLayerProjectionNorm = std::make_shared<Norm>(P, NormSpec{NormKind::rms, c.rmsNormEps});
  for (int64_t j = 0; j + 1 < c.altupNumInputs; ++j) {
    altupProjections.push_back(std::make_shared<Linear>(H, H, false));
    altupUnembedProjections.push_back(std::make_shared<Linear>(H, H, false));
  }
  norm = std::make_shared<Norm>(H, NormSpec{NormKind::rms, c.rmsNormEps});
  registerModule("embed_tokens", &embedTokens);
  registerModules("layers", &layers);
  registerModule("embed_tokens_per_layer", &embedTokensPerLayer);
  registerModule("per_layer_model_projection", &perLayerModelProjection);
  registerModule("per_layer_projection_norm", &perLayerProjectionNorm);
  registerModules("altup_projections", &altupProjections);
  registerModules("altup_unembed_projections", &altupUnembedProjections);
  registerModule("norm", &norm);

  // A sharing layer reads the cache of the last owning layer of its kind.
  const int64_t owners = c.firstKvSharedLayerIdx();
  std::optional<int64_t> lastFull, lastSliding;
  for (int64_t i = 0; i < owners; ++i) (c.sliding[static_cast<size_t>(i)] ? lastSliding : lastFull) = i;
  for (int64_t i = 0; i < N; ++i) {
    if (i < owners) {
      layerIdxToCacheIdx.push_back(i);
      continue;
    }
    // Decoding ensured an owner of every sharing layer's kind.
    layerIdxToCacheIdx.push_back((c.sliding[static_cast<size_t>(i)] ? lastSliding : lastFull).value_or(0));
  }
}

KVCacheList Gemma3nLanguageModel::newCache() const {
  KVCacheList caches;
  for (int64_t i = 0; i < config.firstKvSharedLayerIdx(); ++i) {
    if (config.sliding[static_cast<size_t>(i)]) {
      caches.push_back(std::make_shared<RotatingKVCache>(config.window(), 0, 256));
    } else {
      caches.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return caches;
}

Array Gemma3nLanguageModel::getPerLayerInputs(const Array& ids) const {
  const Array valid = mlx::logicalAnd(mlx::greaterEqual(ids, Array(0)),
                                      mlx::less(ids, Array(static_cast<int>(config.vocabSizePerLayerInput))));
  Array e = (*embedTokensPerLayer)(mlx::where(valid, ids, mlx::zerosLike(ids)));
  e = mlx::multiply(e, mlx::astype(Array(std::sqrt(static_cast<float>(config.hiddenSizePerLayerInput))), e.dtype()));
  mlx::Shape shape = ids.shape();
  shape.push_back(config.numHiddenLayers);
  shape.push_back(config.hiddenSizePerLayerInput);
  return mlx::reshape(e, shape);
}

Array Gemma3nLanguageModel::projectPerLayerInputs(const Array& h0, const std::optional<Array>& perLayerInputs) const {
  const int64_t N = config.numHiddenLayers;
  Array p = (*perLayerModelProjection)(h0);
  p = mlx::multiply(p, mlx::astype(Array(1.0f / std::sqrt(static_cast<float>(config.hiddenSize))), h0.dtype()));
  mlx::Shape shape = h0.shape();
  shape.back() = N;
  shape.push_back(config.hiddenSizePerLayerInput);
  p = (*perLayerProjectionNorm)(mlx::reshape(p, shape));
  if (!perLayerInputs) return p;
  Array given = *perLayerInputs;
  if (given.shape() != p.shape() && given.ndim() >= 2)
    given = mlx::slice(given, given.ndim() - 2, 0, std::min(given.shape(-2), N));
  return mlx::multiply(mlx::add(p, given), mlx::astype(Array(0.7071067811865476f), h0.dtype()));
}

namespace {

// A given array mask as the sliding layers take it: keys sliding_window or more columns left of
// their query row hidden, then its last max(L, window) columns. The columns are counted from the
// mask's own end, so a mask narrower than the absolute positions is never read outside.
AttentionMaskMode slidingMask(const AttentionMaskMode& given, int64_t L, int64_t window) {
  if (given.kind != AttentionMaskMode::Kind::array) return given;
  Array m = given.masks.front();
  if (m.ndim() < 2) return given;
  const int64_t rows = m.shape(-2), columns = m.shape(-1);
  const Array far = mlx::tril(mlx::ones({rows, columns}, mlx::bool_), -static_cast<int>(window));
  const Array hidden = m.dtype() == mlx::bool_ ? Array(false) : mlx::astype(Array(-INFINITY), m.dtype());
  m = mlx::where(far, hidden, m);
  const int64_t keep = std::min(columns, std::max(L, window));
  return AttentionMaskMode::array(mlx::slice(m, m.ndim() - 1, columns - keep, columns));
}

}  // namespace

Array Gemma3nLanguageModel::operator()(const std::optional<Array>& inputs, const std::optional<Array>& inputsEmbeds,
                                       const std::optional<AttentionMaskMode>& mask, KVCacheList& cache,
                                       const std::optional<Array>& perLayerInputs) const {
  if (!inputs && !inputsEmbeds) programmingError("Either inputs or inputsEmbeds must be provided");
  if (!inputs && !perLayerInputs) programmingError("Cannot generate per layer inputs without input ids");
  if (cache.size() < static_cast<size_t>(config.firstKvSharedLayerIdx()))
    throw LLMError(LLMErrc::cacheMismatch, std::to_string(cache.size()) + " caches for " +
                                               std::to_string(config.firstKvSharedLayerIdx()) + " owning layers");
  Array h0 = inputsEmbeds ? *inputsEmbeds : (*embedTokens)(*inputs);
  if (!inputsEmbeds)
    h0 = mlx::multiply(h0, mlx::astype(Array(std::sqrt(static_cast<float>(config.hiddenSize))), h0.dtype()));
  const Array pl = projectPerLayerInputs(h0, perLayerInputs ? *perLayerInputs : getPerLayerInputs(*inputs));

  auto firstOf = [&](bool sliding) {
    const auto it = std::find(config.sliding.begin(), config.sliding.end(), sliding);
    const auto i = static_cast<size_t>(it - config.sliding.begin());
    return cache[static_cast<size_t>(layerIdxToCacheIdx[i])];
  };
  const int64_t B = h0.shape(0), L = h0.shape(1), P = config.hiddenSizePerLayerInput;
  LayerMasks full, sliding;
  if (mask) {
    full.attention = *mask;
    sliding.attention = slidingMask(*mask, L, config.window());
  } else {
    full.attention = createAttentionMask(h0, firstOf(false), std::nullopt, false);
    sliding.attention = createAttentionMask(h0, firstOf(true), config.window(), false);
  }

  std::vector<Array> initial{h0};
  for (const auto& projection : altupProjections) initial.push_back(mlx::astype((*projection)(h0), h0.dtype()));
  Array streams = matchMagnitudes(mlx::stack(initial, 0), rms(h0));

  for (size_t i = 0; i < layers.size(); ++i) {
    const auto li = static_cast<int64_t>(i);
    const Array input = mlx::reshape(mlx::slice(pl, {0, 0, li, 0}, {B, L, li + 1, P}), {B, L, P});
    streams = (*layers[i])(streams, config.sliding[i] ? sliding : full, cache[static_cast<size_t>(layerIdxToCacheIdx[i])], input);
  }

  const Array target = rms(stream(streams, 0));
  std::vector<Array> out{stream(streams, 0)};
  for (size_t j = 0; j < altupUnembedProjections.size(); ++j)
    out.push_back(mlx::astype((*altupUnembedProjections[j])(stream(streams, static_cast<int64_t>(j) + 1)), h0.dtype()));
  const Array h = mlx::mean(matchMagnitudes(mlx::stack(out, 0), target), 0);
  const Array logits = embedTokens->asLinear((*norm)(h));
  const Array cap(config.finalLogitSoftcapping);
  return mlx::multiply(cap, mlx::tanh(mlx::divide(logits, cap)));
}

// ---- model

Gemma3nTextModel::Gemma3nTextModel(const Gemma3nTextConfiguration& c) {
  languageModel = std::make_shared<Gemma3nLanguageModel>(c);
  registerModule("language_model", &languageModel);
}

Array Gemma3nTextModel::operator()(const Array& tokens, KVCacheList* cache) {
  return (*this)(tokens, std::nullopt, std::nullopt, cache);
}

Array Gemma3nTextModel::operator()(const std::optional<Array>& tokens, const std::optional<Array>& inputsEmbeds,
                                   const std::optional<AttentionMaskMode>& mask, KVCacheList* cache) {
  if (cache) return (*languageModel)(tokens, inputsEmbeds, mask, *cache);
  KVCacheList fresh = languageModel->newCache();
  return (*languageModel)(tokens, inputsEmbeds, mask, fresh);
}

KVCacheList Gemma3nTextModel::newCache(const std::optional<GenerateParameters>&) const { return languageModel->newCache(); }

PrepareResult Gemma3nTextModel::prepare(const LMInput& input, KVCacheList&, std::optional<int>) { return wholePrompt(input); }

WeightMap Gemma3nTextModel::sanitize(WeightMap weights) const {
  static const std::string kNested = "model.language_model.", kText = "language_model.";
  WeightMap out;
  for (auto& [key, array] : weights) {
    std::string name = key.starts_with(kNested) ? kText + key.substr(kNested.size()) : key;
    // Only the language model has parameters here; vision and audio towers are dropped.
    if (name.starts_with(kText)) out.insert_or_assign(std::move(name), std::move(array));
  }
  const auto& c = languageModel->config;
  trimRows(out, {"language_model.embed_tokens.weight", "language_model.embed_tokens.scales", "language_model.embed_tokens.biases"},
           c.vocabSize);
  trimRows(out,
           {"language_model.embed_tokens_per_layer.weight", "language_model.embed_tokens_per_layer.scales",
            "language_model.embed_tokens_per_layer.biases"},
           c.vocabSizePerLayerInput);
  return out;
}

std::vector<int> Gemma3nTextModel::kvHeads() const {
  const auto& c = languageModel->config;
  return std::vector<int>(static_cast<size_t>(c.numHiddenLayers), static_cast<int>(c.numKeyValueHeads));
}

std::vector<std::shared_ptr<mlx::nn::Module>> Gemma3nTextModel::loraLayers() {
  return {languageModel->layers.begin(), languageModel->layers.end()};
}

}  // namespace parlance
