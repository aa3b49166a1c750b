#pragma once
// Bitnet ("bitnet"): the Llama layout whose seven projections per layer are BitLinear layers
// (ternary weights packed four to a byte, one scale per layer, multiplied without unpacking), with
// an RMS norm of the attention output before o_proj ("attn_sub_norm") and of the MLP's inner
// activations before down_proj ("ffn_sub_norm"), and a squared-ReLU gate. Tied by default; rotary
// "inv_freq" tensors and a tied checkpoint's head are dropped.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// "weight" uint8 [ceil(outputs / 4), inputs] (see MLX/BitLinear.hpp for the layout), "weight_scale"
// (its dtype is the output's), optional float32 "bias". Inputs and outputs must be multiples of 4.
class BitLinear : public mlx::nn::Linear {
 public:
  BitLinear(int64_t inputs, int64_t outputs, bool bias, bool invertWeightScales = false);
  std::string typeName() const override { return "BitLinear"; }
  mlx::Array operator()(const mlx::Array& x) const override;
  std::pair<int64_t, int64_t> shape() const override { return {outFeatures, inFeatures}; }
  int64_t inFeatures, outFeatures;
  bool invertWeightScales;
  mlx::Array weightScale;
};

// "model_type", the opening sizes (DecoderCore.hpp), then "head_dim", "max_position_embeddings",
// "num_key_value_heads", the two biases, "rope_theta", "rope_traditional", "rope_scaling" and
// "tie_word_embeddings", with Llama's defaults.
struct BitnetConfiguration : DecoderCore {
  std::string modelType = "bitnet";

  static BitnetConfiguration decode(const ConfigReader& r);
  // The keys in order; "head_dim", "max_position_embeddings" and "rope_scaling" only when set.
  Json encode() const;
};

class BitnetModel : public DecoderModel {
 public:
  explicit BitnetModel(const BitnetConfiguration& c);
  std::string typeName() const override { return "BitnetModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  BitnetConfiguration configuration;
};

}  // namespace parlance
