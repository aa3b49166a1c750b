#include "Parlance/LLMTypeRegistry.hpp"

#include <map>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Models/AfMoE.hpp"
#include "Parlance/Models/Apertus.hpp"
#include "Parlance/Models/BaichuanM1.hpp"
#include "Parlance/Models/BailingMoE.hpp"
#include "Parlance/Models/Bitnet.hpp"
#include "Parlance/Models/Cohere.hpp"
#include "Parlance/Models/DeepseekV3.hpp"
#include "Parlance/Models/Ernie4_5.hpp"
#include "Parlance/Models/Exaone4.hpp"
#include "Parlance/Models/FalconH1.hpp"
#include "Parlance/Models/GLM4.hpp"
#include "Parlance/Models/GLM4MoE.hpp"
#include "Parlance/Models/GLM4MoELite.hpp"
#include "Parlance/Models/GPTOSS.hpp"
#include "Parlance/Models/Gemma.hpp"
#include "Parlance/Models/Gemma3Text.hpp"
#include "Parlance/Models/Gemma3nText.hpp"
#include "Parlance/Models/Granite.hpp"
#include "Parlance/Models/GraniteMoeHybrid.hpp"
#include "Parlance/Models/Internlm2.hpp"
#include "Parlance/Models/Jamba.hpp"
#include "Parlance/Models/LFM2.hpp"
#include "Parlance/Models/LFM2MoE.hpp"
#include "Parlance/Models/Lille130m.hpp"
#include "Parlance/Models/Llama.hpp"
#include "Parlance/Models/MiMo.hpp"
#include "Parlance/Models/MiMoV2Flash.hpp"
#include "Parlance/Models/MiniCPM.hpp"
#include "Parlance/Models/MiniMax.hpp"
#include "Parlance/Models/Mistral3.hpp"
#include "Parlance/Models/NanoChat.hpp"
#include "Parlance/Models/NemotronH.hpp"
#include "Parlance/Models/Olmo2.hpp"
#include "Parlance/Models/Olmo3.hpp"
#include "Parlance/Models/OlmoE.hpp"
#include "Parlance/Models/OpenELM.hpp"
#include "Parlance/Models/Phi.hpp"
#include "Parlance/Models/Phi3.hpp"
#include "Parlance/Models/PhiMoE.hpp"
#include "Parlance/Models/Qwen2.hpp"
#include "Parlance/Models/Qwen3.hpp"
#include "Parlance/Models/Qwen35MoE.hpp"
#include "Parlance/Models/Qwen3MoE.hpp"
#include "Parlance/Models/Qwen3Next.hpp"
#include "Parlance/Models/SmolLM3.hpp"
#include "Parlance/Models/Starcoder2.hpp"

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
      {"mistral", create<LlamaConfiguration, LlamaModel>()},
      {"llama", create<LlamaConfiguration, LlamaModel>()},
      {"phi", create<PhiConfiguration, PhiModel>()},
      {"phi3", create<Phi3Configuration, Phi3Model>()},
      {"phimoe", create<PhiMoEConfiguration, PhiMoEModel>()},
      {"gemma", create<GemmaConfiguration, GemmaModel>()},
      {"gemma2",
       [](const std::string& bytes) -> std::shared_ptr<LanguageModel> {
         return std::make_shared<GemmaModel>(GemmaConfiguration::decodeGemma2(ConfigReader::parse(bytes)));
       }},
      {"gemma3", create<Gemma3TextConfiguration, Gemma3TextModel>()},
      {"gemma3_text", create<Gemma3TextConfiguration, Gemma3TextModel>()},
      {"gemma3n", create<Gemma3nTextConfiguration, Gemma3nTextModel>()},
      {"qwen2", create<Qwen2Configuration, Qwen2Model>()},
      {"qwen3", create<Qwen3Configuration, Qwen3Model>()},
      {"qwen3_moe", create<Qwen3MoEConfiguration, Qwen3MoEModel>()},
      {"qwen3_next", create<Qwen3NextConfiguration, Qwen3NextModel>()},
      {"qwen3_5", create<Qwen35Configuration, Qwen35Model>()},
      {"qwen3_5_moe", create<Qwen35Configuration, Qwen35MoEModel>()},
      {"minicpm", create<MiniCPMConfiguration, MiniCPMModel>()},
      {"starcoder2", create<Starcoder2Configuration, Starcoder2Model>()},
      {"cohere", create<CohereConfiguration, CohereModel>()},
      {"openelm", create<OpenElmConfiguration, OpenELMModel>()},
      {"internlm2", create<InternLM2Configuration, InternLM2Model>()},
      {"deepseek_v3", create<DeepseekV3Configuration, DeepseekV3Model>()},
      {"granite", create<GraniteConfiguration, GraniteModel>()},
      {"granitemoehybrid", create<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>()},
      {"mimo", create<MiMoConfiguration, MiMoModel>()},
      {"mimo_v2_flash", create<MiMoV2FlashConfiguration, MiMoV2FlashModel>()},
      {"minimax", create<MiniMaxConfiguration, MiniMaxModel>()},
      {"glm4", create<GLM4Configuration, GLM4Model>()},
      {"glm4_moe", create<GLM4MoEConfiguration, GLM4MoEModel>()},
      {"glm4_moe_lite", create<GLM4MoELiteConfiguration, GLM4MoELiteModel>()},
      {"acereason", create<Qwen2Configuration, Qwen2Model>()},
      {"falcon_h1", create<FalconH1Configuration, FalconH1Model>()},
      {"bitnet", create<BitnetConfiguration, BitnetModel>()},
      {"smollm3", create<SmolLM3Configuration, SmolLM3Model>()},
      {"ernie4_5", create<Ernie45Configuration, Ernie45Model>()},
      {"lfm2", create<LFM2Configuration, LFM2Model>()},
      {"baichuan_m1", create<BaichuanM1Configuration, BaichuanM1Model>()},
      {"exaone4", create<Exaone4Configuration, Exaone4Model>()},
      {"gpt_oss", create<GPTOSSConfiguration, GPTOSSModel>()},
      {"lille-130m", create<Lille130mConfiguration, Lille130mModel>()},
      {"olmoe", create<OlmoEConfiguration, OlmoEModel>()},
      {"olmo2", create<Olmo2Configuration, Olmo2Model>()},
      {"olmo3", create<Olmo3Configuration, Olmo3Model>()},
      {"bailing_moe", create<BailingMoEConfiguration, BailingMoEModel>()},
      {"lfm2_moe", create<LFM2MoEConfiguration, LFM2MoEModel>()},
      {"nanochat", create<NanoChatConfiguration, NanoChatModel>()},
      {"nemotron_h", create<NemotronHConfiguration, NemotronHModel>()},
      {"afmoe", create<AfMoEConfiguration, AfMoEModel>()},
      {"jamba_3b", create<JambaConfiguration, JambaModel>()},
      {"mistral3", create<Mistral3TextConfiguration, Mistral3TextModel>()},
      {"apertus", create<ApertusConfiguration, ApertusModel>()},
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
