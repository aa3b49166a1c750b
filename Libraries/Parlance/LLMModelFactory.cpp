#include "Parlance/LLMModelFactory.hpp"

#include <future>
#include <stop_token>

#include "Parlance/LLMModel.hpp"
#include "Parlance/LLMRegistry.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "Parlance/LLMUserInputProcessor.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"

namespace parlance {

namespace {

// "generation_config.json"'s ids replace those of "config.json" when the file reads, decodes and
// names any; every failure of that optional file is ignored.
std::set<int64_t> endOfSequenceIds(const std::filesystem::path& folder, const BaseConfiguration& base) {
  std::set<int64_t> ids;
  if (base.eosTokenIds) ids.insert(base.eosTokenIds->values.begin(), base.eosTokenIds->values.end());
  try {
    auto file = GenerationConfigFile::decode(parseConfigurationText(readBoundedFile(folder / "generation_config.json")));
    if (file.eosTokenIds) ids = std::set<int64_t>(file.eosTokenIds->values.begin(), file.eosTokenIds->values.end());
  } catch (const std::exception&) {
  }
  return ids;
}

// Registered with the factory registry when this file is linked in, that is whenever the
// program uses the factory.
const bool kTrampolineRegistered = [] {
  registerTrampolineModelFactory(TrampolineModelFactory::kName, &TrampolineModelFactory::modelFactory);
  return true;
}();

}  // namespace

const std::shared_ptr<LLMModelFactory>& LLMModelFactory::shared() {
  static const std::shared_ptr<LLMModelFactory> factory = [] {
    auto& types = LLMTypeRegistry::shared();
    auto& presets = LLMRegistry::shared();
    return std::make_shared<LLMModelFactory>(types, presets);
  }();
  return factory;
}

std::shared_ptr<ModelFactory> TrampolineModelFactory::modelFactory() { return LLMModelFactory::shared(); }

ModelContext LLMModelFactory::_load(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                                    const ProgressHandler& progressHandler) {
  (void)kTrampolineRegistered;
  const auto folder = downloadModel(hub, configuration, progressHandler);
  std::string bytes;
  const BaseConfiguration base = loadBaseConfiguration(folder, configuration.name(), &bytes);

  std::shared_ptr<LanguageModel> model;
  try {
    model = typeRegistry_.createModel(bytes, base.modelType);
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError("config.json", configuration.name(), e.detail());
  }

  ModelConfiguration adjusted = configuration;
  adjusted.eosTokenIds = endOfSequenceIds(folder, base);
  if (!adjusted.toolCallFormat) adjusted.toolCallFormat = inferToolCallFormat(base.modelType);

  // The tokenizer loads beside the weights; it is always awaited before _load returns or throws
  // (it borrows `hub`). A weight failure stops its download first, so a slow hub does not hold
  // the error back.
  std::stop_source stopTokenizer;
  auto tokenizer = std::async(std::launch::async, [&configuration, &hub, stop = stopTokenizer.get_token()] {
    return loadTokenizer(configuration, hub, stop);
  });
  try {
    loadWeights(folder, *model, std::nullopt, base.perLayerQuantization());
  } catch (...) {
    stopTokenizer.request_stop();
    tokenizer.wait();
    throw;
  }
  TokenizerRef loadedTokenizer = tokenizer.get();

  std::shared_ptr<const MessageGenerator> generator;
  if (auto llm = std::dynamic_pointer_cast<LLMModel>(model)) generator = llm->messageGenerator(loadedTokenizer);
  else generator = std::make_shared<DefaultMessageGenerator>();
  auto processor = std::make_shared<LLMUserInputProcessor>(loadedTokenizer, adjusted, std::move(generator));
  return ModelContext(adjusted, std::move(model), std::move(processor), std::move(loadedTokenizer));
}

}  // namespace parlance
