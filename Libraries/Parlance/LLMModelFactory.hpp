#pragma once
// The text-model factory: turns a ModelConfiguration (a hub id or a folder) into a ready
// ModelContext. _load downloads the "*.safetensors" and "*.json" files, decodes "config.json",
// builds the architecture its "model_type" names through the model-type table, settles the
// end-of-sequence ids ("generation_config.json" replaces those of "config.json") and the tool-call
// format, loads the tokenizer on a second thread while the weights load and quantize, and hands
// back the model with an LLMUserInputProcessor. Errors pass through unchanged, except that a
// configuration that cannot be read or decoded becomes configurationFileError or
// configurationDecodingError naming "config.json" and the model.
//
// The application loads through LLMModelFactory::shared(). The factory registry of ParlanceCommon
// finds the same instance under the name "Parlance.TrampolineModelFactory".

#include <memory>

#include "ParlanceCommon/Load/ModelFactory.hpp"
#include "ParlanceCommon/Registries/Registries.hpp"

namespace parlance {

class LLMModelFactory final : public ModelFactory {
 public:
  LLMModelFactory(ModelTypeRegistry& typeRegistry, AbstractModelRegistry& modelRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}
  // LLMTypeRegistry::shared() and LLMRegistry::shared(), created in that order on first use.
  static const std::shared_ptr<LLMModelFactory>& shared();

  ModelTypeRegistry& typeRegistry() { return typeRegistry_; }
  AbstractModelRegistry& modelRegistry() override { return modelRegistry_; }
  ModelContext _load(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                     const ProgressHandler& progressHandler) override;

 private:
  ModelTypeRegistry& typeRegistry_;
  AbstractModelRegistry& modelRegistry_;
};

struct TrampolineModelFactory {
  static constexpr const char* kName = "Parlance.TrampolineModelFactory";
  // LLMModelFactory::shared(), every time.
  static std::shared_ptr<ModelFactory> modelFactory();
};

}  // namespace parlance
