#include "ParlanceCommon/Registries/Registries.hpp"

#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"

namespace parlance {

AbstractModelRegistry::AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations) {
  for (const auto& c : modelConfigurations) registry_.insert_or_assign(c.name(), c);
}

AbstractModelRegistry::Registry AbstractModelRegistry::registry() const {
  std::lock_guard guard(lock_);
  return registry_;
}

void AbstractModelRegistry::setRegistry(Registry registry) {
  std::lock_guard guard(lock_);
  registry_ = std::move(registry);
}

void AbstractModelRegistry::modifyRegistry(const std::function<void(Registry&)>& change) {
  std::lock_guard guard(lock_);
  change(registry_);
}

void AbstractModelRegistry::registerConfigurations(const std::vector<ModelConfiguration>& configurations) {
  std::lock_guard guard(lock_);
  for (const auto& c : configurations) registry_.insert_or_assign(c.name(), c);
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
  std::lock_guard guard(lock_);
  if (auto it = registry_.find(id); it != registry_.end()) return it->second;
  return ModelConfiguration(id);
}

bool AbstractModelRegistry::contains(const std::string& id) const {
  std::lock_guard guard(lock_);
  return registry_.count(id) != 0;
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
  std::lock_guard guard(lock_);
  std::vector<ModelConfiguration> out;
  for (const auto& [_, c] : registry_) out.push_back(c);
  return out;
}

std::map<std::string, ModelTypeRegistry::Creator> ModelTypeRegistry::creators() {
  std::lock_guard guard(actor_);
  return creators_;
}

void ModelTypeRegistry::registerModelType(const std::string& type, Creator creator) {
  std::lock_guard guard(actor_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<LanguageModel> ModelTypeRegistry::createModel(const std::string& configuration, const std::string& modelType) {
  std::lock_guard guard(actor_);
  auto it = creators_.find(modelType);
  if (it == creators_.end()) throw ModelFactoryError::unsupportedModelType(modelType);
  return it->second(configuration);
}

std::map<std::string, ProcessorTypeRegistry::Creator> ProcessorTypeRegistry::creators() {
  std::lock_guard guard(actor_);
  return creators_;
}

void ProcessorTypeRegistry::registerProcessorType(const std::string& type, Creator creator) {
  std::lock_guard guard(actor_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<UserInputProcessor> ProcessorTypeRegistry::createModel(const std::string& configuration,
                                                                       const std::string& processorType, TokenizerRef tokenizer) {
  std::lock_guard guard(actor_);
  auto it = creators_.find(processorType);
  if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
  return it->second(configuration, std::move(tokenizer));
}

int64_t numParameters(mlx::nn::Module& module) {
  int64_t total = 0;
  for (auto& [path, leaf] : module.leafModules()) {
    if (auto q = std::dynamic_pointer_cast<mlx::nn::QuantizedLinear>(leaf)) {
      total += q->scales.size() * q->spec.groupSize;
    } else if (auto e = std::dynamic_pointer_cast<mlx::nn::QuantizedEmbedding>(leaf)) {
      total += e->scales.size() * e->spec.groupSize;
    } else {
      for (auto& [key, array] : leaf->flattenedParameters()) total += array.size();
    }
  }
  return total;
}

}  // namespace parlance
