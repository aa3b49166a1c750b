#pragma once
// Low-rank adapters around a model's linear layers (LoRA and DoRA, over plain and quantized
// weights; LoRA also around layers with a forward pass of their own, such as ternary ones), their
// configuration and container, and the adapter registry and factory.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/LanguageModel.hpp"
#include "ParlanceCommon/Load/Load.hpp"

namespace parlance {

// A model whose blocks adapters may modify.
class LoRAModel {
 public:
  virtual ~LoRAModel() = default;
  virtual std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() = 0;
  // Paths of the linear layers inside the blocks, each once.
  virtual std::vector<std::string> loraDefaultKeys();
};

class LoRALayer {
 public:
  virtual ~LoRALayer() = default;
  // A new plain (or quantized) layer with the adapter merged in. Throws ModelAdapterError where
  // the wrapped layer's weights cannot take the update exactly.
  virtual std::shared_ptr<mlx::nn::Module> fused() const = 0;
  // A new layer equal to the wrapped one, without the adapter (the wrapped layer itself where the
  // adapter keeps it).
  virtual std::shared_ptr<mlx::nn::Module> reverted() const = 0;
};

// Around a plain linear layer the adapter takes over its weight and bias. Around a linear layer
// with a forward pass of its own (packed ternary weights, say) it keeps that layer, shows its
// parameters under their own keys and computes the base output through it; such an adapter
// cannot be fused.
class LoRALinear : public mlx::nn::Linear, public LoRALayer {
 public:
  LoRALinear(const mlx::nn::Linear& linear, int rank, float scale);
  // A QLoRALinear for a quantized layer.
  static std::shared_ptr<mlx::nn::Linear> from(const mlx::nn::Linear& linear, int rank, float scale);
  std::string typeName() const override { return "LoRALinear"; }
  mlx::Array operator()(const mlx::Array& x) const override;
  std::pair<int64_t, int64_t> shape() const override;
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  std::shared_ptr<mlx::nn::Module> fused() const override;
  std::shared_ptr<mlx::nn::Module> reverted() const override;
  float scale;
  mlx::Array loraA, loraB;

 private:
  std::shared_ptr<mlx::nn::Linear> wrapped_;  // null around a plain linear layer
};

class QLoRALinear : public mlx::nn::QuantizedLinear, public LoRALayer {
 public:
  QLoRALinear(const mlx::nn::QuantizedLinear& linear, int rank, float scale);
  std::string typeName() const override { return "QLoRALinear"; }
  mlx::Array operator()(const mlx::Array& x) const override;
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  std::shared_ptr<mlx::nn::Module> fused() const override;
  std::shared_ptr<mlx::nn::Module> reverted() const override;
  float scale;
  mlx::Array loraA, loraB;
};

// DoRA rescales the rows of a dense weight: it wraps plain (and, as QDoRALinear, quantized)
// linear layers only and refuses any other kind with ModelAdapterError.
class DoRALinear : public mlx::nn::Linear, public LoRALayer {
 public:
  DoRALinear(const mlx::nn::Linear& linear, int rank, float scale);
  // A QDoRALinear for a quantized layer.
  static std::shared_ptr<mlx::nn::Linear> from(const mlx::nn::Linear& linear, int rank, float scale);
  std::string typeName() const override { return "DoRALinear"; }
  mlx::Array operator()(const mlx::Array& x) const override;
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  std::shared_ptr<mlx::nn::Module> fused() const override;
  std::shared_ptr<mlx::nn::Module> reverted() const override;
  float scale;
  mlx::Array loraA, loraB, magnitude;
};

class QDoRALinear : public mlx::nn::QuantizedLinear, public LoRALayer {
 public:
  QDoRALinear(const mlx::nn::QuantizedLinear& linear, int rank, float scale);
  std::string typeName() const override { return "QDoRALinear"; }
  mlx::Array operator()(const mlx::Array& x) const override;
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  std::shared_ptr<mlx::nn::Module> fused() const override;
  std::shared_ptr<mlx::nn::Module> reverted() const override;
  float scale;
  mlx::Array loraA, loraB, magnitude;

 private:
  mlx::Array dequantized() const;
};

// ---- configuration and container

struct LoRAConfiguration {
  enum class FineTuneType { lora, dora };
  struct LoRAParameters {
    int rank = 8;
    float scale = 20.0f;
    std::optional<std::vector<std::string>> keys;
  };
  int numLayers = 16;
  FineTuneType fineTuneType = FineTuneType::lora;
  LoRAParameters loraParameters;

  static LoRAConfiguration decode(const Json& json);  // throws DecodingError
  Json encode() const;
};

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  virtual void load(LanguageModel& model) = 0;
  virtual void fuse(LanguageModel& model) = 0;
  virtual void unload(LanguageModel& model) = 0;
};

class ModelAdapterError : public std::runtime_error {
 public:
  enum class Kind { unsupportedAdapterType, incompatibleModelType, unsupportedLayer };
  static ModelAdapterError unsupportedAdapterType(const std::string& type) {
    return {Kind::unsupportedAdapterType, type, "Unsupported adapter type: " + type};
  }
  static ModelAdapterError incompatibleModelType() {
    return {Kind::incompatibleModelType, {}, "The model cannot take adapters"};
  }
  // An adapter step that a layer of `layerType` cannot take.
  static ModelAdapterError unsupportedLayer(const std::string& layerType, const std::string& message) {
    return {Kind::unsupportedLayer, layerType, message};
  }
  Kind kind;
  std::string type;  // the adapter type, or the layer type for unsupportedLayer

 private:
  ModelAdapterError(Kind kind, std::string type, const std::string& message)
      : std::runtime_error(message), kind(kind), type(std::move(type)) {}
};

class LoRAContainer : public ModelAdapter {
 public:
  LoRAContainer(LoRAConfiguration configuration, mlx::nn::ParameterMap parameters);
  // Reads "adapter_config.json" and "adapters.safetensors" of a folder.
  static std::shared_ptr<LoRAContainer> from(const std::filesystem::path& folder);
  // Freezes the model, inserts new adapter layers and returns their parameters (for training).
  static std::shared_ptr<LoRAContainer> from(LanguageModel& model, const LoRAConfiguration& configuration);

  void load(LanguageModel& model) override;
  void fuse(LanguageModel& model) override;
  void unload(LanguageModel& model) override;

  LoRAConfiguration configuration;
  mlx::nn::ParameterMap parameters;  // flattened keys from the model's root
};

class ModelAdapterTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<ModelAdapter>(const std::filesystem::path& folder)>;
  ModelAdapterTypeRegistry() = default;
  explicit ModelAdapterTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}
  void registerAdapterType(const std::string& type, Creator creator);
  std::shared_ptr<ModelAdapter> createAdapter(const std::filesystem::path& folder, const std::string& type);

 private:
  std::mutex lock_;
  std::map<std::string, Creator> creators_;
};

class ModelAdapterFactory {
 public:
  explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry) : registry_(std::move(registry)) {}
  static ModelAdapterFactory& shared();  // "lora" and "dora"
  ModelAdapterTypeRegistry& registry() { return *registry_; }
  std::shared_ptr<ModelAdapter> load(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                                     const ProgressHandler& progressHandler = {});

 private:
  std::shared_ptr<ModelAdapterTypeRegistry> registry_;
};

}  // namespace parlance
