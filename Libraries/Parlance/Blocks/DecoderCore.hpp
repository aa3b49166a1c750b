#pragma once
// The "config.json" keys the Llama-style dense decoders share, held by one record that theirs
// extend. Most read and write them in this order:
//   "hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "head_dim",
//   "rms_norm_eps", "vocab_size", "num_key_value_heads", "max_position_embeddings", "rope_theta",
//   "rope_traditional", "rope_scaling", "tie_word_embeddings", "attention_bias", "mlp_bias".
// Which of "head_dim", "max_position_embeddings" and the two biases a record has, and whether its
// key-value heads are required, is its DecoderCoreKeys; the values it holds before decoding are its
// defaults; a key it does not have is neither read nor written. A record whose later keys stand
// in another order shares only the opening sizes (decodeSizes) and reads the rest itself. Range
// checks come after all of a record's keys are read: checkSizes for the sizes, the rest its own.
//
//   struct MyConfiguration : DecoderCore {
//     MyConfiguration() : DecoderCore{.ropeTheta = 1000000.0f} {}
//   };
//   c.decodeCore(r, {.kvHeadsRequired = true});  // then the record's own keys and checks

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/ConfigReader.hpp"

namespace parlance {

struct DecoderCoreKeys {
  enum class Use { absent, optional, required, defaulted };
  bool headDim = false;          // "head_dim", optional
  bool kvHeadsRequired = false;  // else num_attention_heads when absent
  Use maxPositionEmbeddings = Use::absent;  // defaulted: the record's value when absent
  bool biases = false;           // "attention_bias" and "mlp_bias", with the record's values when absent
};

// All fifteen keys, as Llama reads them.
inline constexpr DecoderCoreKeys kLlamaCoreKeys{
    .headDim = true, .maxPositionEmbeddings = DecoderCoreKeys::Use::optional, .biases = true};

struct DecoderCore {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  std::optional<int64_t> headDimensions = std::nullopt;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings = std::nullopt;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingMap> ropeScaling = std::nullopt;
  bool tieWordEmbeddings = true, attentionBias = false, mlpBias = false;

  // "head_dim" when given, else hidden_size / num_attention_heads (0 without heads).
  int64_t headDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
  DecoderSizes sizes() const {
    return {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim(), vocabularySize};
  }
  // checkDecoderSizes, with headDimOf's error for a zero head count without "head_dim".
  void checkSizes(const ConfigReader& r) const;

  void decodeCore(const ConfigReader& r, const DecoderCoreKeys& keys);
  // The keys `keys` names; "head_dim", "max_position_embeddings" and "rope_scaling" only when set.
  ConfigWriter& encodeCore(ConfigWriter& w, const DecoderCoreKeys& keys) const;

  // The opening sizes alone: "hidden_size" to "num_attention_heads", "head_dim" when keys.headDim,
  // "rms_norm_eps" and "vocab_size".
  void decodeSizes(const ConfigReader& r, const DecoderCoreKeys& keys = {});
  ConfigWriter& encodeSizes(ConfigWriter& w, const DecoderCoreKeys& keys = {}) const;
};

}  // namespace parlance
