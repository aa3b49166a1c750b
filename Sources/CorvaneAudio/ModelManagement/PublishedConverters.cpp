#include "CorvaneAudio/ModelManagement/PublishedConverters.hpp"

#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcPublishedFiles.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsPublishedConstants.hpp"
#include "CorvaneAudio/ModelManagement/TokenizerVocabulary.hpp"

namespace corvane {

const platform::modelhub::PublishedConverters& publishedConverters() {
  static const platform::modelhub::PublishedConverters converters = [] {
    platform::modelhub::PublishedConverters all = platform::modelhub::builtinConverters();
    // A family whose published files need converting adds {"<name>", &convert...} here.
    all.emplace("plda-psi", &pldaParametersFromPublished);
    all.emplace("qwen3-embeddings", &qwen3EmbeddingsFromPublished);
    all.emplace("pocket-tts-constants", &PocketTtsPublishedConstants::makeConstants);
    all.emplace("pocket-tts-voice-prompt", &PocketTtsPublishedConstants::makeVoicePrompt);
    all.emplace("tokenizer-vocabulary-json", &idVocabularyFromTokenizer);
    all.emplace("ctc-vocabulary-from-tokenizer", &ctcVocabularyFromTokenizer);
    all.emplace("ctc-vocabulary-from-tokens", &ctcVocabularyFromTokens);
    all.emplace("sentencepiece-tokenizer-from-tokens", &sentencePieceTokenizerFromTokens);
    all.emplace("ctc-tokenizer-config", &ctcTokenizerConfig);
    return all;
  }();
  return converters;
}

}  // namespace corvane
