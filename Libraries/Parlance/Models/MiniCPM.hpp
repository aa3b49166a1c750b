#pragma once
// MiniCPM ("minicpm"): the Llama layout without biases, with three scalings from its
// configuration: embeddings times "scale_emb", each residual branch times scale_depth /
// sqrt(num_hidden_layers), and the final hidden states divided by hidden_size / dim_model_base
// before the head (applied to the logits, which the linear head makes the same). Untied by
// default; a tied checkpoint's head and rotary "inv_freq" tensors are dropped.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// "model_type", the opening sizes (DecoderCore.hpp), then "num_key_value_heads", "rope_theta",
// "rope_scaling", "max_position_embeddings" (required), the scalings and "tie_word_embeddings".
struct MiniCPMConfiguration : DecoderCore {
  MiniCPMConfiguration() : DecoderCore{.tieWordEmbeddings = false} {}
  std::string modelType = "minicpm";
  int64_t dimModelBase = 0;
  float scaleDepth = 1.0f, scaleEmb = 1.0f;

  float residualScale() const { return scaleDepth / std::sqrt(static_cast<float>(hiddenLayers)); }
  float logitDivisor() const { return static_cast<float>(hiddenSize) / static_cast<float>(dimModelBase); }
  static MiniCPMConfiguration decode(const ConfigReader& r);
  // The fifteen keys in order, "rope_scaling" only when present.
  Json encode() const;
};

class MiniCPMModel : public DecoderModel {
 public:
  explicit MiniCPMModel(const MiniCPMConfiguration& c);
  std::string typeName() const override { return "MiniCPMModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  MiniCPMConfiguration configuration;
};

}  // namespace parlance
