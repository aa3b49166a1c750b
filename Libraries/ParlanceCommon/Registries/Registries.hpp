#pragma once
// Registries that keep the loading code apart from the concrete models: known configurations by
// name, model creators by "model_type", input-processor creators by processor type.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ParlanceCommon/LanguageModel.hpp"
#include "ParlanceCommon/Load/Configuration.hpp"
#include "ParlanceCommon/UserInput.hpp"

namespace parlance {

class AbstractModelRegistry {
 public:
  AbstractModelRegistry() = default;
  explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
  virtual ~AbstractModelRegistry() = default;

  using Registry = std::map<std::string, ModelConfiguration>;

  // The registered configurations by name: a copy, a replacement, or a change made in place under
  // the lock (`change` must not call back into this registry).
  Registry registry() const;
  void setRegistry(Registry registry);
  void modifyRegistry(const std::function<void(Registry&)>& change);

  void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
  // The registered configuration, or a new hub configuration for `id` with every default.
  ModelConfiguration configuration(const std::string& id) const;
  bool contains(const std::string& id) const;
  std::vector<ModelConfiguration> models() const;

 private:
  mutable std::mutex lock_;
  Registry registry_;
};

// Creators take the bytes of "config.json". Operations run one at a time.
class ModelTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<LanguageModel>(const std::string& configuration)>;
  ModelTypeRegistry() = default;
  explicit ModelTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}

  // The registered creators by model type, as they stand now.
  std::map<std::string, Creator> creators();

  void registerModelType(const std::string& type, Creator creator);
  // Throws ModelFactoryError::unsupportedModelType, or what the creator throws.
  std::shared_ptr<LanguageModel> createModel(const std::string& configuration, const std::string& modelType);

 private:
  std::mutex actor_;
  std::map<std::string, Creator> creators_;
};

class ProcessorTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<UserInputProcessor>(const std::string& configuration, TokenizerRef tokenizer)>;
  ProcessorTypeRegistry() = default;
  explicit ProcessorTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}

  // The registered creators by processor type, as they stand now.
  std::map<std::string, Creator> creators();

  void registerProcessorType(const std::string& type, Creator creator);
  std::shared_ptr<UserInputProcessor> createModel(const std::string& configuration, const std::string& processorType,
                                                  TokenizerRef tokenizer);

 private:
  std::mutex actor_;
  std::map<std::string, Creator> creators_;
};

// Parameters of a module, with quantized layers counted at their unquantized size.
int64_t numParameters(mlx::nn::Module& module);

}  // namespace parlance
