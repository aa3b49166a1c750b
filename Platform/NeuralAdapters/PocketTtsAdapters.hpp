#pragma once
// The speech synthesiser's model contract as the adapters over its published ONNX export keep it,
// shared with the synthesiser so that each name is written once.
//
// - "pocket-tts-flow-lm" (option "step": "conditioning" for cond_step, "latent" for flowlm_step;
//   "positions": the export's cache length): the one flow-LM graph (`sequence` [1, S, 32],
//   `text_embeddings` [1, T, 1024] and its states "state_<i>" -> `conditioning`, `eos_logit` and
//   "out_state_<i>") behind both single-step models, keeping the real cache itself.
// - "pocket-tts-mimi-decoder" (option "graphStates": the graph's state inputs in the order of
//   kMimiStates, default "state_0" ... "state_25"): the streaming Mimi decoder (`latent`
//   [1, S, 32] and its states -> `audio_frame` and "out_state_<i>") behind the named states.
// Both derive their features from their graphs, so their descriptors list none.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::nn::pockettts {

// The Mimi decoder's streaming states by name, each with the output that carries its next value,
// in the order the decoder's modules run (upsampling, two attention layers, the convolutions).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kMimiStates = {{
    {"upsample_partial", "var_82"},
    {"attn0_cache", "var_262"},
    {"attn0_offset", "var_840"},
    {"attn0_end_offset", "new_end_offset_1"},
    {"attn1_cache", "var_479"},
    {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"},
    {"conv0_prev", "var_607"},
    {"conv0_first", "conv0_first"},
    {"convtr0_partial", "var_634"},
    {"res0_conv0_prev", "var_660"},
    {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"},
    {"res0_conv1_first", "res0_conv1_first"},
    {"convtr1_partial", "var_700"},
    {"res1_conv0_prev", "var_726"},
    {"res1_conv0_first", "res1_conv0_first"},
    {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"},
    {"convtr2_partial", "var_766"},
    {"res2_conv0_prev", "var_792"},
    {"res2_conv0_first", "res2_conv0_first"},
    {"res2_conv1_prev", "res2_conv1_prev"},
    {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},
    {"conv_final_first", "conv_final_first"},
}};
inline constexpr std::string_view kMimiAudioOutput = "var_821";

// The flow-LM steps' outputs, layer by layer: the new caches (the same names for both steps) and
// the new positions of each step.
inline constexpr std::array<std::string_view, 6> kCacheOutputs = {
    "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
    "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
    "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
inline constexpr std::array<std::string_view, 6> kCondStepPositionOutputs = {"var_445",  "var_864",  "var_1283",
                                                                            "var_1702", "var_2121", "var_2365"};
inline constexpr std::array<std::string_view, 6> kFlowStepPositionOutputs = {"var_458",  "var_877",  "var_1296",
                                                                            "var_1715", "var_2134", "var_2553"};

// The metadata key under which a flow-LM model says how many positions its cache holds (prompt,
// text and generated frames together); a model without it holds the synthesiser's own 512.
inline constexpr const char* kCachePositionsMetadata = "cachePositions";

// The start latent of a flow-LM graph: the constant it puts where its input `sequence` is NaN
// (a Where over IsNaN of it), or else its initializer "bos_emb" (or "<prefix>.bos_emb"), of
// `width` float32 values. `graphBytes` is a serialised ONNX model, from outside; the file form
// maps the file rather than reading it. Throws std::runtime_error saying what is missing.
struct StartLatent {
  std::vector<float> values;
  bool replacesNaN = false;  // the graph puts it in place of a NaN sequence itself
};
StartLatent readStartLatent(std::string_view graphBytes, const std::string& sequenceInput, std::size_t width);
StartLatent readStartLatent(const std::filesystem::path& graphFile, const std::string& sequenceInput, std::size_t width);

}  // namespace platform::nn::pockettts
