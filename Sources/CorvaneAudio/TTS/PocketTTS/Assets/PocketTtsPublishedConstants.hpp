#pragma once
// The synthesiser's data folder ("constants_bin") made at fetch time from its maker's published
// ONNX export, as the published source's converters (PublishedFetch.hpp):
//
// - "pocket-tts-constants", a data folder, from the text conditioner graph, tokenizer.model and the
//   four synthesis bundles as laid out: text_embed_table.bin (the conditioner over ids 0 ... 4000),
//   bos_emb.bin (the flow graph's start latent), tokenizer.model (checked to fit the table),
//   manifest.json and mimi_init_state/<state>.bin (each Mimi decoder state in the shape its graph
//   gives, zero but the "first" flags, which start set). The bundles are loaded on the way, so a
//   graph that does not fit fails the fetch rather than every later load.
// - "pocket-tts-voice-prompt", <voice>_audio_prompt.bin, from a voice recording and the Mimi
//   encoder bundle: its first 125 frames (10 s), encoded as voice cloning encodes.
//
// Both throw platform::modelhub::HubError(badFile) saying what does not fit.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::PocketTtsPublishedConstants {

std::string makeConstants(const std::vector<std::filesystem::path>& sources);
std::string makeVoicePrompt(const std::vector<std::filesystem::path>& sources);

}  // namespace corvane::PocketTtsPublishedConstants
