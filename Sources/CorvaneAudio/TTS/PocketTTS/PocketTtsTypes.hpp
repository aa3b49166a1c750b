#pragma once
// The synthesiser's loaded data: the constants bundle and voice prompts.

#include <cstdint>
#include <vector>

#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace corvane {

struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // latentDim (32) values: the start-of-sequence latent
  std::vector<float> textEmbedTable;  // vocabSize rows of embeddingDim values, row after row
  SentencePieceTokenizer tokenizer;
};

// A voice prompt: `promptLength` frames of embeddingDim (1024) values, frame after frame.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;
  std::int64_t promptLength = 0;
  bool operator==(const PocketTtsVoiceData&) const = default;
};

}  // namespace corvane
