#pragma once
// The fixed numbers and names the PocketTTS synthesiser is built around.

#include <cstdint>
#include <string_view>

namespace corvane::PocketTtsConstants {

inline constexpr std::int64_t audioSampleRate = 24000;   // Hz of the synthesised audio
inline constexpr std::int64_t samplesPerFrame = 1920;    // 80 ms at 24 kHz
inline constexpr std::int64_t latentDim = 32;            // values in one latent frame and the BOS latent
inline constexpr std::int64_t transformerDim = 1024;     // width of the flow-LM output
inline constexpr std::int64_t vocabSize = 4001;          // tokenizer vocabulary, rows of the embedding table
inline constexpr std::int64_t embeddingDim = 1024;       // one text embedding, one voice-prompt frame
inline constexpr std::int64_t numLsdSteps = 8;           // integration steps of the flow decoder
inline constexpr float temperature = 0.7f;               // default sampling temperature
inline constexpr float eosThreshold = -4.0f;             // end-of-speech logit above which speech ends
inline constexpr std::int64_t shortTextPadFrames = 3;    // frames after EOS for a short chunk
inline constexpr std::int64_t longTextExtraFrames = 1;   // frames after EOS for any other chunk
inline constexpr std::int64_t extraFramesAfterDetection = 2;
inline constexpr std::int64_t shortTextWordThreshold = 5;  // fewer words than this: a short chunk
inline constexpr std::int64_t maxTokensPerChunk = 50;
inline constexpr std::int64_t kvCacheLayers = 6;
inline constexpr std::int64_t kvCacheMaxLen = 512;       // positions per layer of the flow-LM cache
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::int64_t voicePromptLength = 125;   // frames of a built-in voice prompt
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace corvane::PocketTtsConstants
