#pragma once
// OlmoE ("olmoe"): every layer's feed-forward block is a softmax router "mlp.gate" over
// "mlp.switch_mlp" experts of width intermediate_size (biases per "mlp_bias"); the query and key
// RMS norms act on the whole projections before the split into heads; the rotation comes from
// initializeRope; projections carry biases per "attention_bias"; the head is tied unless the
// configuration says otherwise. sanitize() stacks an unconverted checkpoint's per-expert
// tensors, quantization tensors included.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// Llama's keys (DecoderCore.hpp) and defaults, then the router's.
struct OlmoEConfiguration : DecoderCore {
  int64_t numExperts = 0, numExpertsPerToken = 0;
  bool normTopkProb = false;

  static OlmoEConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class OlmoEModel : public DecoderModel {
 public:
  explicit OlmoEModel(const OlmoEConfiguration& c);
  std::string typeName() const override { return "OlmoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  OlmoEConfiguration configuration;
};

}  // namespace parlance
