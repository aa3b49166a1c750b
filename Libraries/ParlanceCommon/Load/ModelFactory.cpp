#include "ParlanceCommon/Load/ModelFactory.hpp"

#include <exception>
#include <map>

#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "Platform/ModelHub/HubClient.hpp"

namespace parlance {

namespace {

std::mutex& tableLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, FactoryProvider>& table() {
  static std::map<std::string, FactoryProvider> t;
  return t;
}

ModelFactoryRegistry::Trampoline lookUp(std::string name) {
  return [name = std::move(name)]() -> std::shared_ptr<ModelFactory> {
    FactoryProvider provider;
    {
      std::lock_guard guard(tableLock());
      auto it = table().find(name);
      if (it == table().end()) return nullptr;
      provider = it->second;
    }
    return provider();
  };
}

template <class Result, class Operation>
Result tryFactories(ModelFactoryRegistry& registry, Operation operation) {
  auto factories = registry.modelFactories();
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  std::exception_ptr last;
  for (auto& factory : factories) {
    try {
      return operation(*factory);
    } catch (...) {
      last = std::current_exception();
    }
  }
  std::rethrow_exception(last);
}

}  // namespace

std::shared_ptr<ModelContainer> ModelFactory::_loadContainer(platform::modelhub::HubClient& hub,
                                                             const ModelConfiguration& configuration,
                                                             const ProgressHandler& progressHandler) {
  return std::make_shared<ModelContainer>(_load(hub, configuration, progressHandler));
}

void registerTrampolineModelFactory(const std::string& qualifiedName, FactoryProvider provider) {
  std::lock_guard guard(tableLock());
  table()[qualifiedName] = std::move(provider);
}

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  static ModelFactoryRegistry registry;
  return registry;
}

ModelFactoryRegistry::ModelFactoryRegistry() {
  trampolines_.push_back(lookUp("ParlanceVision.TrampolineModelFactory"));
  trampolines_.push_back(lookUp("Parlance.TrampolineModelFactory"));
}

std::vector<std::shared_ptr<ModelFactory>> ModelFactoryRegistry::modelFactories() {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<ModelFactory>> out;
  for (auto& t : trampolines_)
    if (auto f = t()) out.push_back(std::move(f));
  return out;
}

void ModelFactoryRegistry::addTrampoline(Trampoline trampoline) {
  std::lock_guard guard(lock_);
  trampolines_.push_back(std::move(trampoline));
}

ModelContext loadModel(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                       const ProgressHandler& progressHandler, ModelFactoryRegistry& registry) {
  return tryFactories<ModelContext>(registry, [&](ModelFactory& f) { return f.load(hub, configuration, progressHandler); });
}

std::shared_ptr<ModelContainer> loadModelContainer(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                                                   const ProgressHandler& progressHandler, ModelFactoryRegistry& registry) {
  return tryFactories<std::shared_ptr<ModelContainer>>(
      registry, [&](ModelFactory& f) { return f.loadContainer(hub, configuration, progressHandler); });
}

ModelContext loadModel(platform::modelhub::HubClient& hub, const std::string& id, const std::string& revision,
                       const ProgressHandler& progressHandler, ModelFactoryRegistry& registry) {
  return loadModel(hub, ModelConfiguration(id, revision), progressHandler, registry);
}

std::shared_ptr<ModelContainer> loadModelContainer(platform::modelhub::HubClient& hub, const std::string& id,
                                                   const std::string& revision, const ProgressHandler& progressHandler,
                                                   ModelFactoryRegistry& registry) {
  return loadModelContainer(hub, ModelConfiguration(id, revision), progressHandler, registry);
}

platform::modelhub::HubClient& defaultHubClient() {
  static platform::modelhub::HubClient client(platform::modelhub::HubOptions::fromEnvironment());
  return client;
}

}  // namespace parlance
