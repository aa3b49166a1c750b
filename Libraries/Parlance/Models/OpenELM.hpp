#pragma once
// OpenELM ("openelm"): a pre-norm decoder with layer-wise scaling. Each layer's
// query heads, key-value heads (a quarter of the query heads) and MLP width
// come from multipliers spread linearly over the layers (attention 0.5 to 1.0,
// MLP 0.5 to 4.0) and rounded to multiples of fixed divisors; "ffn_multipliers"
// and per-layer counts in the file are not read. Attention has one fused
// "qkv_proj" and optional per-head q/k RMS norms; the MLP is always gated, over
// one fused "proj_1". By default the head is the embedding table.
//
// Tensors: "transformer.token_embeddings.weight",
// "transformer.layers.<i>.{attn_norm,ffn_norm}.weight",
// "transformer.layers.<i>.attn.{qkv_proj,out_proj}.weight",
// "transformer.layers.<i>.attn.{q_norm,k_norm}.weight" (with
// normalize_qk_projections),
// "transformer.layers.<i>.ffn.{proj_1,proj_2}.weight",
// "transformer.norm.weight", "lm_head.weight" unless share_input_output_layers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct OpenElmConfiguration {
  std::string modelType;
  int64_t headDimensions = 0, numTransformerLayers = 0, modelDim = 0, vocabularySize = 0, ffnDimDivisor = 0;
  std::vector<int64_t> numQueryHeads, kvHeads;  // derived per layer
  bool ffnWithGlu = true;                       // kept: the MLP is gated whatever it says
  bool normalizeQkProjections = true, shareInputOutputLayers = true;
  float rmsNormEps = 1e-6f, ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  int64_t numGqaGroups = 4;
  std::vector<float> ffnMultipliers;  // derived per layer
  std::vector<float> qkvMultiplier = {0.5f, 1.0f};
  int64_t ffnWidth(size_t layer) const;
  static OpenElmConfiguration decode(const ConfigReader& reader);
  // The ten keys, "ffn_multipliers" as derived (decoding ignores it and derives it again).
  Json encode() const;
};

// The multipliers lo, lo + step, ... up to hi over `layers` layers (step (hi -
// lo) / (layers - 1), each fused multiply-added in float32), rounded half away
// from zero to two decimals.
std::vector<float> openElmMultipliers(float lo, float hi, int64_t layers);
// v rounded to a multiple of `divisor` (to nearest, at least `divisor`, never
// below 0.9 v).
int64_t makeDivisible(float v, int64_t divisor);

class OpenELMModel : public DecoderModel {
 public:
  explicit OpenELMModel(const OpenElmConfiguration& c);
  std::string typeName() const override { return "OpenELMModel"; }
  OpenElmConfiguration configuration;
};

}  // namespace parlance
