// "parakeet_vocab.json" comes with the downloaded recognizer, and the CTC pair's "vocab.json" of
// the same form with vocabulary boosting. Every input gives a vocabulary or an AsrModelsError,
// and token ids parse only as plain signed decimals.

#include <cstdint>
#include <optional>
#include <string>

#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcModels.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;
namespace asr = corvane::asr_models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto id = asr::parseTokenId(text)) {
    const std::string digits = text[0] == '+' || text[0] == '-' ? text.substr(1) : text;
    check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos, "a token id that is no number");
  }

  const auto root = fuzzsupport::scratch() / "models";
  const auto version = corvane::AsrModelVersion::v3;
  fuzzsupport::writeFile(root / std::string(asr::folderName(version)) / "parakeet_vocab.json", text);
  std::optional<corvane::TokenVocabulary> parakeet;
  try {
    parakeet = asr::loadVocabulary(root, version);
    check(parakeet->size() <= size, "more tokens than bytes");
  } catch (const corvane::AsrModelsError&) {
  }

  const auto ctcFolder = fuzzsupport::scratch() / "ctc";
  fuzzsupport::writeFile(ctcFolder / "vocab.json", text);
  try {
    const auto vocabulary = corvane::CtcModels::loadVocabulary(ctcFolder);
    // Both read ids alike; the CTC table only refuses what is not an object of texts.
    check(parakeet && parakeet->size() == vocabulary.size(), "the CTC table differs from the recognizer's");
    for (const auto& [id, token] : vocabulary) {
      const auto it = parakeet->find(id);
      check(it != parakeet->end() && it->second == token, "the CTC table differs from the recognizer's");
    }
  } catch (const corvane::AsrModelsError&) {
  }
  return 0;
}
