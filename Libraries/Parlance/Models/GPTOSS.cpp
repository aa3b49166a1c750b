#include "Parlance/Models/GPTOSS.hpp"

#include <cmath>

#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;

GPTOSSConfiguration GPTOSSConfiguration::decode(const ConfigReader& r) {
  GPTOSSConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.localExperts = r.get<int64_t>("num_local_experts");
  c.expertsPerToken = r.get<int64_t>("num_experts_per_tok");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.headDim = r.get<int64_t>("head_dim");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.slidingWindow = r.get<int64_t>("sliding_window");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.layerTypes = r.optional<std::vector<std::string>>("layer_types");
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim, c.vocabularySize});
  if (c.headDim % 2 != 0) r.invalid("head_dim", "must be even for the rotation");
  checkRouter(r, {.numExperts = c.localExperts, .topK = c.expertsPerToken}, "num_local_experts");
  r.checkRange("sliding_window", c.slidingWindow, 1, INT32_MAX);
  if (c.layerTypes && c.layerTypes->size() < static_cast<size_t>(c.hiddenLayers))
    r.invalid("layer_types", "names " + std::to_string(c.layerTypes->size()) + " kinds for " + std::to_string(c.hiddenLayers) +
                                 " layers");
  return c;
}

Json GPTOSSConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_local_experts", localExperts)
      .add("num_experts_per_tok", expertsPerToken)
      .add("vocab_size", vocabularySize)
      .add("rms_norm_eps", rmsNormEps)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("head_dim", headDim)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("sliding_window", slidingWindow)
      .add("rope_theta", ropeTheta)
      .add("rope_scaling", ropeScaling)
      .add("layer_types", layerTypes)
      .json();
}

bool GPTOSSConfiguration::sliding(int layer) const {
  if (layerTypes) return (*layerTypes)[static_cast<size_t>(layer)] != "full_attention";
  return layer % 2 == 0;
}

Array clampedSwiglu(const Array& gate, const Array& up) {
  constexpr float kAlpha = 1.702f, kLimit = 7.0f;
  const Array g = mlx::minimum(gate, Array(kLimit));
  const Array u = mlx::clip(up, Array(-kLimit), Array(kLimit));
  return mlx::multiply(mlx::multiply(g, mlx::sigmoid(mlx::multiply(g, Array(kAlpha)))), mlx::add(u, Array(1.0f)));
}

Array unpackMxfp4Blocks(const Array& blocks, const Array& scales) {
  mlx::Shape lead(blocks.shape().begin(), blocks.shape().end() - (blocks.ndim() > 0 ? 1 : 0));
  if (blocks.ndim() < 2 || blocks.dtype() != mlx::uint8 || scales.dtype() != mlx::uint8 || lead != scales.shape())
    throw LLMError(LLMErrc::malformedCheckpoint, "packed experts " + mlx::toString(blocks.shape()) + " with scales " +
                                                     mlx::toString(scales.shape()));
  const auto bytes = blocks.toVector<uint8_t>();
  const auto exponents = scales.toVector<uint8_t>();
  const size_t perBlock = static_cast<size_t>(blocks.shape(-1));
  std::vector<float> values(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const float factor = std::ldexp(1.0f, static_cast<int>(exponents[i / perBlock]) - 127);
    values[2 * i] = mlx::decodeE2M1(bytes[i] & 15) * factor;
    values[2 * i + 1] = mlx::decodeE2M1(bytes[i] >> 4) * factor;
  }
  mlx::Shape shape(blocks.shape().begin(), blocks.shape().end() - 2);
  shape.push_back(blocks.shape(-2) * blocks.shape(-1) * 2);
  return Array::fromVector(values, shape);
}

namespace {

std::shared_ptr<RotaryEmbedding> yarnOf(const GPTOSSConfiguration& c) {
  float factor = 1.0f, betaFast = 32.0f, betaSlow = 1.0f;
  int64_t original = 4096;
  if (c.ropeScaling) {
    auto number = [&](const char* key, float fallback) {
      auto it = c.ropeScaling->find(key);
      return it == c.ropeScaling->end() ? fallback : it->second.asFloat().value_or(fallback);
    };
    factor = number("factor", 32.0f);
    betaFast = number("beta_fast", 32.0f);
    betaSlow = number("beta_slow", 1.0f);
    original = static_cast<int64_t>(number("original_max_position_embeddings", 4096.0f));
  }
  return std::make_shared<YarnRoPE>(static_cast<int>(c.headDim), false, 2048, c.ropeTheta, factor, static_cast<int>(original),
                                    betaFast, betaSlow, 1.0f, 0.0f);
}

DecoderRecipe recipeOf(const GPTOSSConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = true;
  r.attention.sinks = r.attention.sinksWhenNonZero = true;
  r.attention.rope->layer = yarnOf(c);
  MoESpec moe;
  moe.dims = c.hiddenSize;
  moe.hiddenDims = c.intermediateSize;
  // The softmax over the k best logits equals the softmax over all, renormalised over those k.
  moe.router.numExperts = c.localExperts;
  moe.router.topK = c.expertsPerToken;
  moe.combine = clampedSwiglu;
  moe.expertBias = true;
  moe.gateKey = "router";
  moe.gateBias = true;
  moe.expertsKey = "experts";
  r.moe = moe;
  r.layerKind = [c](int i) { return LayerKind{MixerKind::attention, c.sliding(i) ? std::optional(c.slidingWindow) : std::nullopt}; };
  r.cacheFollowsMaxKVSize = false;
  return r;
}

}  // namespace

GPTOSSModel::GPTOSSModel(const GPTOSSConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap GPTOSSModel::sanitize(WeightMap weights) const {
  if (anyKeyContains(weights, "gate_proj.weight")) return weights;
  if (anyKeyContains(weights, "gate_up_proj_scales")) {
    WeightMap unpacked;
    for (auto& [key, a] : weights) {
      if (key.ends_with("_scales")) continue;
      if (key.ends_with("_blocks")) {
        const std::string stem = key.substr(0, key.size() - 7);
        if (auto s = weights.find(stem + "_scales"); s != weights.end()) unpacked.insert_or_assign(stem, unpackMxfp4Blocks(a, s->second));
        continue;
      }
      unpacked.insert_or_assign(key, a);
    }
    weights = std::move(unpacked);
  }
  WeightMap out;
  auto replaced = [](std::string key, const std::string& from, const std::string& to) {
    return key.replace(key.find(from), from.size(), to);
  };
  for (auto& [key, a] : weights) {
    if (key.find("gate_up_proj_bias") != std::string::npos) {
      const int64_t n = a.shape(-1);
      out.insert_or_assign(replaced(key, "gate_up_proj_bias", "gate_proj.bias"), mlx::contiguous(mlx::slice(a, -1, 0, n, 2)));
      out.insert_or_assign(replaced(key, "gate_up_proj_bias", "up_proj.bias"), mlx::contiguous(mlx::slice(a, -1, 1, n, 2)));
    } else if (key.find("gate_up_proj") != std::string::npos && key.find("bias") == std::string::npos) {
      const int64_t n = a.shape(-2);
      out.insert_or_assign(replaced(key, "gate_up_proj", "gate_proj.weight"), mlx::contiguous(mlx::slice(a, -2, 0, n, 2)));
      out.insert_or_assign(replaced(key, "gate_up_proj", "up_proj.weight"), mlx::contiguous(mlx::slice(a, -2, 1, n, 2)));
    } else if (key.find("down_proj_bias") != std::string::npos) {
      out.insert_or_assign(replaced(key, "down_proj_bias", "down_proj.bias"), a);
    } else if (key.find("down_proj") != std::string::npos && key.find("bias") == std::string::npos) {
      out.insert_or_assign(replaced(key, "down_proj", "down_proj.weight"), a);
    } else {
      out.insert_or_assign(key, a);
    }
  }
  return out;
}

}  // namespace parlance
