#pragma once
// Gemma ("gemma") and Gemma 2 ("gemma2"): pre-norm decoders with norms scaled by 1 + weight, a
// gated MLP with exact GELU, embeddings multiplied by sqrt(hidden_size) and a head tied to the
// embedding table (no "lm_head" tensor). Gemma 2 adds sandwich norms around both sublayers
// ("pre_feedforward_layernorm", "post_feedforward_layernorm"), the attention scale
// query_pre_attn_scalar^-0.5 and tanh soft-caps on the attention scores and the final logits.
// Both use the default caches (their attention takes quantized caches too) and chunked prefill,
// and leave system messages out of chats.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct GemmaConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, headDimensions = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  bool ropeThetaPresent = false, ropeTraditionalPresent = false;  // Gemma writes them back only then
  // Gemma 2 only (required there).
  std::optional<float> attnLogitSoftcapping, finalLogitSoftcapping, queryPreAttnScalar;

  static GemmaConfiguration decode(const ConfigReader& reader);
  static GemmaConfiguration decodeGemma2(const ConfigReader& reader);
  // Gemma: "model_type" and the eight sizes, "rope_theta" and "rope_traditional" when they were
  // present. Gemma 2 (no model type): the eight sizes, both rotary keys and the three Gemma 2 keys.
  Json encode() const;
};

class GemmaModel : public DecoderModel {
 public:
  explicit GemmaModel(const GemmaConfiguration& c);
  std::string typeName() const override { return "GemmaModel"; }
  std::shared_ptr<MessageGenerator> messageGenerator(const TokenizerRef& tokenizer) const override;
  GemmaConfiguration configuration;
};

// Gemma 2 under its own names: the shared record read by the Gemma 2 rules, and the shared model.
struct Gemma2Configuration : GemmaConfiguration {
  static Gemma2Configuration decode(const ConfigReader& reader) { return {GemmaConfiguration::decodeGemma2(reader)}; }
};

class Gemma2Model : public GemmaModel {
 public:
  explicit Gemma2Model(const Gemma2Configuration& c) : GemmaModel(c) {}
  std::string typeName() const override { return "Gemma2Model"; }
};

// The embedding scale sqrt(hiddenSize) in float32, taking the embeddings' dtype.
std::function<mlx::Array(const mlx::Array&)> scaledEmbedding(int64_t hiddenSize);

}  // namespace parlance
