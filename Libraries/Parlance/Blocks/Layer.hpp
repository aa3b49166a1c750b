#pragma once
// The two halves of a decoder layer as interfaces: the token mixer (attention, or a recurrent
// layer such as gated delta or a state-space scan) and the feed-forward block (a dense MLP or a
// mixture of experts). Every layer declares its kind, so the model builds each mask once per
// forward pass, from the cache of the first layer of that kind, and gives each layer its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "MLX/nn/Layers.hpp"
#include "MLX/nn/Module.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {

enum class MixerKind { attention, recurrent };

struct LayerKind {
  MixerKind mixer = MixerKind::attention;
  std::optional<int64_t> window;  // sliding-window attention: keys at most this far back
  bool operator==(const LayerKind&) const = default;
};

// The masks of one layer kind for the current call.
struct LayerMasks {
  AttentionMaskMode attention;         // attention layers: none, causal or an explicit array
  std::optional<mlx::Array> sequence;  // recurrent layers: [B, L] true where the token takes part
};

// Builds a projection (inputs, outputs, bias) of another kind than the plain Linear, such as a
// packed ternary layer; the blocks use Linear when none is given.
using LinearFactory = std::function<std::shared_ptr<mlx::nn::Linear>(int64_t inputs, int64_t outputs, bool bias)>;
std::shared_ptr<mlx::nn::Linear> makeLinear(const LinearFactory& factory, int64_t inputs, int64_t outputs, bool bias);

class TokenMixer : public mlx::nn::Module {
 public:
  // x [B, L, hidden] -> [B, L, hidden]; reads and updates its own cache entry (may be null).
  virtual mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const = 0;
};

class FeedForward : public mlx::nn::Module {
 public:
  virtual mlx::Array operator()(const mlx::Array& x) const = 0;
};

}  // namespace parlance
