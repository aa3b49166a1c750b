#include "Parlance/LLMRegistry.hpp"

#include "ParlanceCommon/Load/Load.hpp"

namespace parlance {

namespace {

// A hub preset: revision "main", no tokenizer id, no end-of-sequence ids of its own.
ModelConfiguration preset(const char* id, const char* prompt, std::set<std::string> extraEOS = {}, bool genericTokenizer = false,
                          std::optional<ToolCallFormat> toolCallFormat = std::nullopt) {
  return ModelConfiguration(id, "main", std::nullopt, genericTokenizer ? std::optional<std::string>(kGenericTokenizerClass) : std::nullopt,
                            prompt, std::move(extraEOS), toolCallFormat);
}

}  // namespace

// Each preset is built on first use.
#define PRESET(name, ...)                                            \
  const ModelConfiguration& LLMRegistry::name() {                    \
    static const ModelConfiguration configuration = preset(__VA_ARGS__); \
    return configuration;                                            \
  }

PRESET(codeLlama13b4bit, "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX", "std::string describe(const std::vector<int>& values) { <FILL_ME> }", {}, true)
PRESET(deepSeekR1_7B_4bit, "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "Is 9.9 greater or 9.11?")
PRESET(gemma2bQuantized, "mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?", {}, true)
PRESET(gemma_2_2b_it_4bit, "mlx-community/gemma-2-2b-it-4bit", "What is the difference between lettuce and cabbage?", {}, true)
PRESET(gemma_2_9b_it_4bit, "mlx-community/gemma-2-9b-it-4bit", "What is the difference between lettuce and cabbage?", {}, true)
PRESET(gemma3_1B_qat_4bit, "mlx-community/gemma-3-1b-it-qat-4bit", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"})
PRESET(gemma3n_E4B_it_lm_bf16, "mlx-community/gemma-3n-E4B-it-lm-bf16", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"})
PRESET(gemma3n_E2B_it_lm_bf16, "mlx-community/gemma-3n-E2B-it-lm-bf16", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"})
PRESET(gemma3n_E4B_it_lm_4bit, "mlx-community/gemma-3n-E4B-it-lm-4bit", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"})
PRESET(gemma3n_E2B_it_lm_4bit, "mlx-community/gemma-3n-E2B-it-lm-4bit", "What is the difference between a fruit and a vegetable?", {"<end_of_turn>"})
PRESET(granite3_3_2b_4bit, "mlx-community/granite-3.3-2b-instruct-4bit", "")
PRESET(granite_4_0_h_tiny_4bit_dwq, "mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", "")
PRESET(llama3_1_8B_4bit, "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "What is the difference between a fruit and a vegetable?")
PRESET(llama3_2_1B_4bit, "mlx-community/Llama-3.2-1B-Instruct-4bit", "What is the difference between a fruit and a vegetable?")
PRESET(llama3_2_3B_4bit, "mlx-community/Llama-3.2-3B-Instruct-4bit", "What is the difference between a fruit and a vegetable?")
PRESET(llama3_8B_4bit, "mlx-community/Meta-Llama-3-8B-Instruct-4bit", "What is the difference between a fruit and a vegetable?")
PRESET(mistral7B4bit, "mlx-community/Mistral-7B-Instruct-v0.3-4bit", "Describe the C++ programming language in one sentence.")
PRESET(mistralNeMo4bit, "mlx-community/Mistral-Nemo-Instruct-2407-4bit", "Explain quaternions.")
PRESET(openelm270m4bit, "mlx-community/OpenELM-270M-Instruct", "Once upon a time there was")
PRESET(phi3_5MoE, "mlx-community/Phi-3.5-MoE-instruct-4bit", "What is the gravity on Mars and the moon?", {"<|end|>"})
PRESET(phi3_5_4bit, "mlx-community/Phi-3.5-mini-instruct-4bit", "What is the gravity on Mars and the moon?", {"<|end|>"})
PRESET(phi4bit, "mlx-community/phi-2-hf-4bit-mlx", "Why is the sky blue?")
PRESET(qwen205b4bit, "mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", {}, true)
PRESET(qwen2_5_7b, "mlx-community/Qwen2.5-7B-Instruct-4bit", "Why is the sky blue?")
PRESET(qwen2_5_1_5b, "mlx-community/Qwen2.5-1.5B-Instruct-4bit", "Why is the sky blue?")
PRESET(qwen3_0_6b_4bit, "mlx-community/Qwen3-0.6B-4bit", "Why is the sky blue?")
PRESET(qwen3_1_7b_4bit, "mlx-community/Qwen3-1.7B-4bit", "Why is the sky blue?")
PRESET(qwen3_4b_4bit, "mlx-community/Qwen3-4B-4bit", "Why is the sky blue?")
PRESET(qwen3_8b_4bit, "mlx-community/Qwen3-8B-4bit", "Why is the sky blue?")
PRESET(qwen3MoE_30b_a3b_4bit, "mlx-community/Qwen3-30B-A3B-4bit", "Why is the sky blue?")
PRESET(smolLM_135M_4bit, "mlx-community/SmolLM-135M-Instruct-4bit", "Tell me about the history of Spain.")
PRESET(deepseek_r1_4bit, "mlx-community/DeepSeek-R1-4bit", "Tell me about the history of Spain.")
PRESET(mimo_7b_sft_4bit, "mlx-community/MiMo-7B-SFT-4bit", "Why is the sky blue?")
PRESET(glm4_9b_4bit, "mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", {}, false, ToolCallFormat::glm4)
PRESET(acereason_7b_4bit, "mlx-community/AceReason-Nemotron-7B-4bit", "")
PRESET(bitnet_b1_58_2b_4t_4bit, "mlx-community/bitnet-b1.58-2B-4T-4bit", "Why is the sky blue?")
PRESET(smollm3_3b_4bit, "mlx-community/SmolLM3-3B-4bit", "Why is the sky blue?")
PRESET(ernie_45_0_3BPT_bf16_ft, "mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", "Why is the sky blue?")
PRESET(lfm2_1_2b_4bit, "mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", {}, false, ToolCallFormat::lfm2)
PRESET(baichuan_m1_14b_instruct_4bit, "mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", "Why is the sky blue?")
PRESET(exaone_4_0_1_2b_4bit, "mlx-community/exaone-4.0-1.2b-4bit", "Why is the sky blue?")
PRESET(lille_130m_bf16, "mlx-community/lille-130m-instruct-bf16", "Why is the sky blue?")
PRESET(olmoe_1b_7b_0125_instruct_4bit, "mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", "Why is the sky blue?")
PRESET(olmo_2_1124_7B_Instruct_4bit, "mlx-community/OLMo-2-1124-7B-Instruct-4bit", "Why is the sky blue?")
PRESET(ling_mini_2_2bit, "mlx-community/Ling-mini-2.0-2bit-DWQ", "Why is the sky blue?")
PRESET(lfm2_8b_a1b_3bit_mlx, "mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, false, ToolCallFormat::lfm2)
PRESET(nanochat_d20_mlx, "verbatrix-models/nanochat-d20-mlx", "")
PRESET(gpt_oss_20b_MXFP4_Q8, "mlx-community/gpt-oss-20b-MXFP4-Q8", "Why is the sky blue?")
PRESET(jamba_3b, "mlx-community/AI21-Jamba-Reasoning-3B-bf16", "")
#undef PRESET

std::vector<ModelConfiguration> LLMRegistry::all() {
  return {
      codeLlama13b4bit(),
      deepSeekR1_7B_4bit(),
      gemma2bQuantized(),
      gemma_2_2b_it_4bit(),
      gemma_2_9b_it_4bit(),
      gemma3_1B_qat_4bit(),
      gemma3n_E4B_it_lm_bf16(),
      gemma3n_E2B_it_lm_bf16(),
      gemma3n_E4B_it_lm_4bit(),
      gemma3n_E2B_it_lm_4bit(),
      granite3_3_2b_4bit(),
      granite_4_0_h_tiny_4bit_dwq(),
      llama3_1_8B_4bit(),
      llama3_2_1B_4bit(),
      llama3_2_3B_4bit(),
      llama3_8B_4bit(),
      mistral7B4bit(),
      mistralNeMo4bit(),
      openelm270m4bit(),
      phi3_5MoE(),
      phi3_5_4bit(),
      phi4bit(),
      qwen205b4bit(),
      qwen2_5_7b(),
      qwen2_5_1_5b(),
      qwen3_0_6b_4bit(),
      qwen3_1_7b_4bit(),
      qwen3_4b_4bit(),
      qwen3_8b_4bit(),
      qwen3MoE_30b_a3b_4bit(),
      smolLM_135M_4bit(),
      deepseek_r1_4bit(),
      mimo_7b_sft_4bit(),
      glm4_9b_4bit(),
      acereason_7b_4bit(),
      bitnet_b1_58_2b_4t_4bit(),
      smollm3_3b_4bit(),
      ernie_45_0_3BPT_bf16_ft(),
      lfm2_1_2b_4bit(),
      baichuan_m1_14b_instruct_4bit(),
      exaone_4_0_1_2b_4bit(),
      lille_130m_bf16(),
      olmoe_1b_7b_0125_instruct_4bit(),
      olmo_2_1124_7B_Instruct_4bit(),
      ling_mini_2_2bit(),
      lfm2_8b_a1b_3bit_mlx(),
      nanochat_d20_mlx(),
      gpt_oss_20b_MXFP4_Q8(),
      jamba_3b(),
  };
}

LLMRegistry& LLMRegistry::shared() {
  static LLMRegistry registry(all());
  return registry;
}

}  // namespace parlance
