#pragma once
// The adapters that let the published Whisper exports stand in for our three Whisper bundles
// (ModelAdapter.hpp declares their makers), and what they share. They derive their features from
// their files, so their descriptors list none. Included by this layer's sources only.
//
// - "whisper-log-mel": Whisper's front end, which the exports lack, as a model: "audio" [480000]
//   -> "melspectrogram_features" [1, n, 1, 3000], n from the export's feature-extractor
//   configuration (the descriptor's "graph").
// - "whisper-encoder" (option "melBands"): "input_features" [1, n, 3000] -> "last_hidden_state"
//   [1, 1500, d], turned into "encoder_output_embeds" [1, d, 1, 1500].
// - "whisper-decoder" (option "alignmentHeads", [layer, head] pairs for word timing): the merged
//   decoder (one graph for the first step and the steps with a cache, chosen by its boolean
//   "use_cache_branch") behind our single-step contract; see WhisperDecoderShim.cpp.

#include <cstdint>

namespace platform::nn::detail {

inline constexpr int64_t kWhisperWindowSamples = 480000;
inline constexpr int64_t kWhisperMelFrames = 3000;
inline constexpr int64_t kWhisperEncoderFrames = 1500;

}  // namespace platform::nn::detail
