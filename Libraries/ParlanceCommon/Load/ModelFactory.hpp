#pragma once
// The factory interface every model package implements, the registry through which code that
// does not know the packages finds one, the free loading functions on top, and the process-wide
// hub client.

#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ParlanceCommon/Load/Load.hpp"
#include "ParlanceCommon/Load/ModelContainer.hpp"
#include "ParlanceCommon/Registries/Registries.hpp"

namespace platform::modelhub {
class HubClient;
}

namespace parlance {

class ModelFactory {
 public:
  virtual ~ModelFactory() = default;
  virtual AbstractModelRegistry& modelRegistry() = 0;
  virtual ModelContext _load(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                             const ProgressHandler& progressHandler) = 0;
  // Default: wraps _load's context in a new container.
  virtual std::shared_ptr<ModelContainer> _loadContainer(platform::modelhub::HubClient& hub,
                                                         const ModelConfiguration& configuration,
                                                         const ProgressHandler& progressHandler);

  ModelConfiguration configuration(const std::string& id) { return modelRegistry().configuration(id); }
  bool contains(const std::string& id) { return modelRegistry().contains(id); }
  ModelContext load(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                    const ProgressHandler& progressHandler = {}) {
    return _load(hub, configuration, progressHandler);
  }
  std::shared_ptr<ModelContainer> loadContainer(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                                                const ProgressHandler& progressHandler = {}) {
    return _loadContainer(hub, configuration, progressHandler);
  }
};

// Packages announce their factory under a module-qualified name at start-up; the registry's
// trampolines look the names up in that table.
using FactoryProvider = std::function<std::shared_ptr<ModelFactory>()>;
void registerTrampolineModelFactory(const std::string& qualifiedName, FactoryProvider provider);

class ModelFactoryRegistry {
 public:
  using Trampoline = std::function<std::shared_ptr<ModelFactory>()>;
  static ModelFactoryRegistry& shared();
  ModelFactoryRegistry();  // tries "ParlanceVision.TrampolineModelFactory", then "Parlance.TrampolineModelFactory"
  explicit ModelFactoryRegistry(std::vector<Trampoline> trampolines) : trampolines_(std::move(trampolines)) {}

  std::vector<std::shared_ptr<ModelFactory>> modelFactories();
  void addTrampoline(Trampoline trampoline);

 private:
  std::mutex lock_;
  std::vector<Trampoline> trampolines_;
};

// Tries every factory in turn; the last failure is reported, or noModelFactoryAvailable.
ModelContext loadModel(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                       const ProgressHandler& progressHandler = {}, ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
std::shared_ptr<ModelContainer> loadModelContainer(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                                                   const ProgressHandler& progressHandler = {},
                                                   ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
// The same for a hub id at a revision, and for a model folder, each with all other settings at
// their defaults. Only a path names a folder: text, a literal included, is a hub id.
ModelContext loadModel(platform::modelhub::HubClient& hub, const std::string& id, const std::string& revision = "main",
                       const ProgressHandler& progressHandler = {}, ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
std::shared_ptr<ModelContainer> loadModelContainer(platform::modelhub::HubClient& hub, const std::string& id,
                                                   const std::string& revision = "main", const ProgressHandler& progressHandler = {},
                                                   ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
template <std::same_as<std::filesystem::path> Directory>
ModelContext loadModel(platform::modelhub::HubClient& hub, const Directory& directory, const ProgressHandler& progressHandler = {},
                       ModelFactoryRegistry& registry = ModelFactoryRegistry::shared()) {
  return loadModel(hub, ModelConfiguration::directory(directory), progressHandler, registry);
}
template <std::same_as<std::filesystem::path> Directory>
std::shared_ptr<ModelContainer> loadModelContainer(platform::modelhub::HubClient& hub, const Directory& directory,
                                                   const ProgressHandler& progressHandler = {},
                                                   ModelFactoryRegistry& registry = ModelFactoryRegistry::shared()) {
  return loadModelContainer(hub, ModelConfiguration::directory(directory), progressHandler, registry);
}

// The process-wide client, downloading under the user's cache folder.
platform::modelhub::HubClient& defaultHubClient();

}  // namespace parlance
