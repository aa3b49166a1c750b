#pragma once
// Rotary position embeddings: the factory that reads a configuration's "rope_scaling" entries and
// the long-context variants (Llama 3 frequency bands, YaRN, per-frequency factor lists).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "MLX/Array.hpp"
#include "MLX/nn/Module.hpp"
#include "ParlanceCommon/Load/Configuration.hpp"

namespace parlance {

// A configuration a rotary layer cannot honour; the message names the problem.
class RoPEError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every rotary layer: rotates the first dims channels of the last axis, positions along axis -2.
class RotaryEmbedding : public mlx::nn::Module {
 public:
  virtual mlx::Array operator()(const mlx::Array& x, int offset = 0) const = 0;
  virtual mlx::Array operator()(const mlx::Array& x, const mlx::Array& offset) const = 0;
};

// The plain rotation with a base and a position scale.
class StandardRoPE final : public RotaryEmbedding {
 public:
  StandardRoPE(int dims, bool traditional, float base, float scale)
      : dims(dims), traditional(traditional), base(base), scale(scale) {}
  std::string typeName() const override { return "RoPE"; }
  mlx::Array operator()(const mlx::Array& x, int offset = 0) const override;
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& offset) const override;
  int dims;
  bool traditional;
  float base, scale;
};

using RoPEScaling = std::map<std::string, StringOrNumber>;

class Llama3RoPE final : public RotaryEmbedding {
 public:
  Llama3RoPE(int dims, int maxPositionEmbeddings = 2048, bool traditional = false, float base = 10000,
             const std::optional<RoPEScaling>& scalingConfig = std::nullopt);
  std::string typeName() const override { return "Llama3RoPE"; }
  mlx::Array operator()(const mlx::Array& x, int offset = 0) const override;
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& offset) const override;
  int dims;
  int maxPositionEmbeddings;
  bool traditional;
  mlx::Array freqs;
};

class YarnRoPE final : public RotaryEmbedding {
 public:
  YarnRoPE(int dimensions, bool traditional = false, int maxPositionEmbeddings = 2048, float base = 10000,
           float scalingFactor = 1.0f, int originalMaxPositionEmbeddings = 4096, float betaFast = 32, float betaSlow = 1,
           float mscale = 1, float mscaleAllDim = 0);
  std::string typeName() const override { return "YarnRoPE"; }
  mlx::Array operator()(const mlx::Array& x, int offset = 0) const override;
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& offset) const override;
  int dimensions;
  bool traditional;
  float mscale;
  mlx::Array freqs;

 private:
  mlx::Array scaled(const mlx::Array& x) const;
};

class SuScaledRoPE final : public RotaryEmbedding {
 public:
  SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
               const std::vector<float>& shortFactor, const std::vector<float>& longFactor,
               std::optional<float> shortMScale = std::nullopt, std::optional<float> longMScale = std::nullopt);
  std::string typeName() const override { return "SuScaledRoPE"; }
  mlx::Array operator()(const mlx::Array& x, int offset = 0) const override;
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& offset) const override;
  int dimensions;
  int originalMaxPositionEmbeddings;
  mlx::Array freqs;
  float scale;

 private:
  mlx::Array scaled(const mlx::Array& x) const;
};

const std::set<std::string>& yarnTypes();

// Builds the rotary layer that "rope_scaling" asks for; throws RoPEError.
std::shared_ptr<RotaryEmbedding> initializeRope(int dims, float base, bool traditional,
                                                const std::optional<RoPEScaling>& scalingConfig,
                                                std::optional<int> maxPositionEmbeddings);

}  // namespace parlance
