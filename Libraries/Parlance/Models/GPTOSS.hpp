#pragma once
// GPT-OSS ("gpt_oss"): layers alternate sliding-window and full attention ("layer_types", or by
// parity: even layers slide); every attention layer has biases, a learned sink logit per head
// ("self_attn.sinks", used once any is non-zero) and a YaRN rotation; every layer routes over
// biased "mlp.experts" (a clamped SwiGLU) with the biased router "mlp.router", weighing the k best
// logits by their softmax. The head is never tied; caches follow the layer kinds whatever the
// generation parameters say. sanitize() unpacks experts stored as 4-bit E2M1 blocks with
// power-of-two scales ("*_blocks", "*_scales") and splits the interleaved "gate_up_proj". The
// inner model (`model`, DecoderBody) also runs with input embeddings in place of the embedded
// tokens, or with one given mask for every layer (DecoderInputs).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct GPTOSSConfiguration {
  std::string modelType = "gpt_oss";
  int64_t hiddenLayers = 36, localExperts = 128, expertsPerToken = 4, vocabularySize = 201088;
  float rmsNormEps = 1e-5f;
  int64_t hiddenSize = 2880, intermediateSize = 2880, headDim = 64, attentionHeads = 64, kvHeads = 8, slidingWindow = 128;
  float ropeTheta = 150000.0f;
  std::optional<RoPEScalingMap> ropeScaling;
  std::optional<std::vector<std::string>> layerTypes;

  // Layer i slides unless its "layer_types" entry is "full_attention"; without the list, even
  // layers slide and odd layers attend fully.
  bool sliding(int layer) const;
  static GPTOSSConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class GPTOSSModel : public DecoderModel {
 public:
  explicit GPTOSSModel(const GPTOSSConfiguration& c);
  std::string typeName() const override { return "GPTOSSModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  GPTOSSConfiguration configuration;
};

// The clamped SwiGLU of the experts: clip(gate, max 7) * sigmoid(1.702 * clip(gate, max 7)) *
// (clip(up, -7, 7) + 1).
mlx::Array clampedSwiglu(const mlx::Array& gate, const mlx::Array& up);

// Experts stored as 4-bit E2M1 values, two per byte (low nibble first), blocks [..., G, B] with one
// exponent byte (biased by 127) per block, scales [..., G]: the values [..., G * B * 2]. Throws
// LLMError(malformedCheckpoint) when the shapes do not pair.
mlx::Array unpackMxfp4Blocks(const mlx::Array& blocks, const mlx::Array& scales);

}  // namespace parlance
