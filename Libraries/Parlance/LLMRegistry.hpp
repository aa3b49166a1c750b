#pragma once
// The package's presets: 49 text models known by their hub id, each with a default prompt and,
// where a model needs them, extra end-of-sequence tokens, a tokenizer override or a tool-call
// format. The shared factory holds LLMRegistry::shared() as its model registry, so its
// configuration-by-id lookups answer from this list.

#include <vector>

#include "ParlanceCommon/Registries/Registries.hpp"

namespace parlance {

class LLMRegistry : public AbstractModelRegistry {
 public:
  using AbstractModelRegistry::AbstractModelRegistry;
  // Created on first use from all(), thread-safe.
  static LLMRegistry& shared();
  // The presets in list order.
  static std::vector<ModelConfiguration> all();
  static const ModelConfiguration& codeLlama13b4bit();
  static const ModelConfiguration& deepSeekR1_7B_4bit();
  static const ModelConfiguration& gemma2bQuantized();
  static const ModelConfiguration& gemma_2_2b_it_4bit();
  static const ModelConfiguration& gemma_2_9b_it_4bit();
  static const ModelConfiguration& gemma3_1B_qat_4bit();
  static const ModelConfiguration& gemma3n_E4B_it_lm_bf16();
  static const ModelConfiguration& gemma3n_E2B_it_lm_bf16();
  static const ModelConfiguration& gemma3n_E4B_it_lm_4bit();
  static const ModelConfiguration& gemma3n_E2B_it_lm_4bit();
  static const ModelConfiguration& granite3_3_2b_4bit();
  static const ModelConfiguration& granite_4_0_h_tiny_4bit_dwq();
  static const ModelConfiguration& llama3_1_8B_4bit();
  static const ModelConfiguration& llama3_2_1B_4bit();
  static const ModelConfiguration& llama3_2_3B_4bit();
  static const ModelConfiguration& llama3_8B_4bit();
  static const ModelConfiguration& mistral7B4bit();
  static const ModelConfiguration& mistralNeMo4bit();
  static const ModelConfiguration& openelm270m4bit();
  static const ModelConfiguration& phi3_5MoE();
  static const ModelConfiguration& phi3_5_4bit();
  static const ModelConfiguration& phi4bit();
  static const ModelConfiguration& qwen205b4bit();
  static const ModelConfiguration& qwen2_5_7b();
  static const ModelConfiguration& qwen2_5_1_5b();
  static const ModelConfiguration& qwen3_0_6b_4bit();
  static const ModelConfiguration& qwen3_1_7b_4bit();
  static const ModelConfiguration& qwen3_4b_4bit();
  static const ModelConfiguration& qwen3_8b_4bit();
  static const ModelConfiguration& qwen3MoE_30b_a3b_4bit();
  static const ModelConfiguration& smolLM_135M_4bit();
  static const ModelConfiguration& deepseek_r1_4bit();
  static const ModelConfiguration& mimo_7b_sft_4bit();
  static const ModelConfiguration& glm4_9b_4bit();
  static const ModelConfiguration& acereason_7b_4bit();
  static const ModelConfiguration& bitnet_b1_58_2b_4t_4bit();
  static const ModelConfiguration& smollm3_3b_4bit();
  static const ModelConfiguration& ernie_45_0_3BPT_bf16_ft();
  static const ModelConfiguration& lfm2_1_2b_4bit();
  static const ModelConfiguration& baichuan_m1_14b_instruct_4bit();
  static const ModelConfiguration& exaone_4_0_1_2b_4bit();
  static const ModelConfiguration& lille_130m_bf16();
  static const ModelConfiguration& olmoe_1b_7b_0125_instruct_4bit();
  static const ModelConfiguration& olmo_2_1124_7B_Instruct_4bit();
  static const ModelConfiguration& ling_mini_2_2bit();
  static const ModelConfiguration& lfm2_8b_a1b_3bit_mlx();
  static const ModelConfiguration& nanochat_d20_mlx();
  static const ModelConfiguration& gpt_oss_20b_MXFP4_Q8();
  static const ModelConfiguration& jamba_3b();
};

}  // namespace parlance
