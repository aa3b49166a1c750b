#include "Parlance/LLMTypeRegistry.hpp"

#include <map>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Models/FalconH1.hpp"
#include "Parlance/Models/Gemma.hpp"
#include "Parlance/Models/Gemma3Text.hpp"
#include "Parlance/Models/Gemma3nText.hpp"
#include "Parlance/Models/GraniteMoeHybrid.hpp"
#include "Parlance/Models/Jamba.hpp"
#include "Parlance/Models/LFM2.hpp"
#include "Parlance/Models/LFM2MoE.hpp"
#include "Parlance/Models/NemotronH.hpp"
#include "Parlance/Models/Qwen35MoE.hpp"
#include "Parlance/Models/Qwen3Next.hpp"

namespace parlance {

namespace {

// A creator: a fresh decode of the configuration from the whole file, then a new model.
template <class Configuration, class Model>
ModelTypeRegistry::Creator create() {
  return [](const std::string& bytes) -> std::shared_ptr<LanguageModel> {
    return std::make_shared<Model>(Configuration::decode(ConfigReader::parse(bytes)));
  };
}

const std::vector<ModelTypeRow>& table() {
  static const std::vector<ModelTypeRow> rows = {
      {"mistral", {}},
      {"llama", {}},
      {"phi", {}},
      {"phi3", {}},
      {"phimoe", {}},
      {"gemma", create<GemmaConfiguration, GemmaModel>()},
      {"gemma2",
       [](const std::string& bytes) -> std::shared_ptr<LanguageModel> {
         return std::make_shared<GemmaModel>(GemmaConfiguration::decodeGemma2(ConfigReader::parse(bytes)));
       }},
      {"gemma3", create<Gemma3TextConfiguration, Gemma3TextModel>()},
      {"gemma3_text", create<Gemma3TextConfiguration, Gemma3TextModel>()},
      {"gemma3n", create<Gemma3nTextConfiguration, Gemma3nTextModel>()},
      {"qwen2", {}},
      {"qwen3", {}},
      {"qwen3_moe", {}},
      {"qwen3_next", create<Qwen3NextConfiguration, Qwen3NextModel>()},
      {"qwen3_5", create<Qwen35Configuration, Qwen35Model>()},
      {"qwen3_5_moe", create<Qwen35Configuration, Qwen35MoEModel>()},
      {"minicpm", {}},
      {"starcoder2", {}},
      {"cohere", {}},
      {"openelm", {}},
      {"internlm2", {}},
      {"deepseek_v3", {}},
      {"granite", {}},
      {"granitemoehybrid", create<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>()},
      {"mimo", {}},
      {"mimo_v2_flash", {}},
      {"minimax", {}},
      {"glm4", {}},
      {"glm4_moe", {}},
      {"glm4_moe_lite", {}},
      {"acereason", {}},
      {"falcon_h1", create<FalconH1Configuration, FalconH1Model>()},
      {"bitnet", {}},
      {"smollm3", {}},
      {"ernie4_5", {}},
      {"lfm2", create<LFM2Configuration, LFM2Model>()},
      {"baichuan_m1", {}},
      {"exaone4", {}},
      {"gpt_oss", {}},
      {"lille-130m", {}},
      {"olmoe", {}},
      {"olmo2", {}},
      {"olmo3", {}},
      {"bailing_moe", {}},
      {"lfm2_moe", create<LFM2MoEConfiguration, LFM2MoEModel>()},
      {"nanochat", {}},
      {"nemotron_h", create<NemotronHConfiguration, NemotronHModel>()},
      {"afmoe", {}},
      {"jamba_3b", create<JambaConfiguration, JambaModel>()},
      {"mistral3", {}},
      {"apertus", {}},
  };
  return rows;
}

}  // namespace

std::span<const ModelTypeRow> LLMTypeRegistry::rows() { return table(); }

ModelTypeRegistry& LLMTypeRegistry::shared() {
  static ModelTypeRegistry registry([] {
    std::map<std::string, ModelTypeRegistry::Creator> creators;
    for (const auto& row : table())
      if (row.creator) creators.emplace(row.modelType, row.creator);
    return creators;
  }());
  return registry;
}

}  // namespace parlance
