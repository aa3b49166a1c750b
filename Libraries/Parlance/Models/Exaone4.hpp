#pragma once
// Exaone4 ("exaone4"): a decoder with norms after the sublayers (h = x + norm(attention(x)),
// out = h + norm(mlp(h)); no pre-norms), per-head query and key RMS norms, its own "head_dim",
// and local and global layers from "sliding_window_pattern" (character i mod length; "L" is
// local, anything else global). Local layers rotate and, with "sliding_window", keep a rotating
// cache of that many positions; global layers of a pattern have no positional encoding; without
// a pattern every layer is global and rotates. Caches ignore the generation parameters. A tied
// checkpoint's head is dropped.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// The opening sizes (DecoderCore.hpp), then "num_key_value_heads", "max_position_embeddings",
// "rope_theta", "head_dim" and "tie_word_embeddings", all required, and "rope_scaling".
struct Exaone4Configuration : DecoderCore {
  std::optional<int64_t> slidingWindow;
  std::optional<std::string> slidingWindowPattern;

  // Unset without a pattern; else whether the layer's pattern character is "L".
  std::optional<bool> isLocal(int layer) const;
  static Exaone4Configuration decode(const ConfigReader& r);
  // The keys in order, the three optional ones only when set.
  Json encode() const;
};

class Exaone4Model : public DecoderModel {
 public:
  explicit Exaone4Model(const Exaone4Configuration& c);
  std::string typeName() const override { return "Exaone4Model"; }
  WeightMap sanitize(WeightMap weights) const override;
  Exaone4Configuration configuration;
};

}  // namespace parlance
