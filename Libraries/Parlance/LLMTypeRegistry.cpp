#include "Parlance/LLMTypeRegistry.hpp"

#include <map>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Models/AfMoE.hpp"
#include "Parlance/Models/Apertus.hpp"
#include "Parlance/Models/BaichuanM1.hpp"
#include "Parlance/Models/BailingMoe.hpp"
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

// A row: the creator decodes the configuration from the whole file, then builds a new model; the
// encoder writes the same decoded record back.
template <class Configuration, class Model, auto decode = &Configuration::decode>
ModelTypeRow row(const char* modelType) {
  return {modelType,
          [](const std::string& bytes) -> std::shared_ptr<LanguageModel> {
            return std::make_shared<Model>(decode(ConfigReader::parse(bytes)));
          },
          [](const std::string& bytes) { return decode(ConfigReader::parse(bytes)).encode(); }};
}

const std::vector<ModelTypeRow>& table() {
  static const std::vector<ModelTypeRow> rows = {
      row<LlamaConfiguration, LlamaModel>("mistral"),
      row<LlamaConfiguration, LlamaModel>("llama"),
      row<PhiConfiguration, PhiModel>("phi"),
      row<Phi3Configuration, Phi3Model>("phi3"),
      row<PhiMoEConfiguration, PhiMoEModel>("phimoe"),
      row<GemmaConfiguration, GemmaModel>("gemma"),
      row<Gemma2Configuration, Gemma2Model>("gemma2"),
      row<Gemma3TextConfiguration, Gemma3TextModel>("gemma3"),
      row<Gemma3TextConfiguration, Gemma3TextModel>("gemma3_text"),
      row<Gemma3nTextConfiguration, Gemma3nTextModel>("gemma3n"),
      row<Qwen2Configuration, Qwen2Model>("qwen2"),
      row<Qwen3Configuration, Qwen3Model>("qwen3"),
      row<Qwen3MoEConfiguration, Qwen3MoEModel>("qwen3_moe"),
      row<Qwen3NextConfiguration, Qwen3NextModel>("qwen3_next"),
      row<Qwen35Configuration, Qwen35Model>("qwen3_5"),
      row<Qwen35Configuration, Qwen35MoEModel>("qwen3_5_moe"),
      row<MiniCPMConfiguration, MiniCPMModel>("minicpm"),
      row<Starcoder2Configuration, Starcoder2Model>("starcoder2"),
      row<CohereConfiguration, CohereModel>("cohere"),
      row<OpenElmConfiguration, OpenELMModel>("openelm"),
      row<InternLM2Configuration, InternLM2Model>("internlm2"),
      row<DeepseekV3Configuration, DeepseekV3Model>("deepseek_v3"),
      row<GraniteConfiguration, GraniteModel>("granite"),
      row<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>("granitemoehybrid"),
      row<MiMoConfiguration, MiMoModel>("mimo"),
      row<MiMoV2FlashConfiguration, MiMoV2FlashModel>("mimo_v2_flash"),
      row<MiniMaxConfiguration, MiniMaxModel>("minimax"),
      row<GLM4Configuration, GLM4Model>("glm4"),
      row<GLM4MoEConfiguration, GLM4MoEModel>("glm4_moe"),
      row<GLM4MoELiteConfiguration, GLM4MoELiteModel>("glm4_moe_lite"),
      row<Qwen2Configuration, Qwen2Model>("acereason"),
      row<FalconH1Configuration, FalconH1Model>("falcon_h1"),
      row<BitnetConfiguration, BitnetModel>("bitnet"),
      row<SmolLM3Configuration, SmolLM3Model>("smollm3"),
      row<Ernie45Configuration, Ernie45Model>("ernie4_5"),
      row<LFM2Configuration, LFM2Model>("lfm2"),
      row<BaichuanM1Configuration, BaichuanM1Model>("baichuan_m1"),
      row<Exaone4Configuration, Exaone4Model>("exaone4"),
      row<GPTOSSConfiguration, GPTOSSModel>("gpt_oss"),
      row<Lille130mConfiguration, Lille130mModel>("lille-130m"),
      row<OlmoEConfiguration, OlmoEModel>("olmoe"),
      row<Olmo2Configuration, Olmo2Model>("olmo2"),
      row<Olmo3Configuration, Olmo3Model>("olmo3"),
      row<BailingMoeConfiguration, BailingMoeModel>("bailing_moe"),
      row<LFM2MoEConfiguration, LFM2MoEModel>("lfm2_moe"),
      row<NanoChatConfiguration, NanoChatModel>("nanochat"),
      row<NemotronHConfiguration, NemotronHModel>("nemotron_h"),
      row<AfMoEConfiguration, AfMoEModel>("afmoe"),
      row<JambaConfiguration, JambaModel>("jamba_3b"),
      row<Mistral3TextConfiguration, Mistral3TextModel>("mistral3"),
      row<ApertusConfiguration, ApertusModel>("apertus"),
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
