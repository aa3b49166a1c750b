// "parakeet_vocab.json" comes with the downloaded recognizer. Every input gives a vocabulary or an
// AsrModelsError, and token ids parse only as plain signed decimals.

#include <cstdint>
#include <string>

#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"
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
  try {
    const auto vocabulary = asr::loadVocabulary(root, version);
    check(vocabulary.size() <= size, "more tokens than bytes");
  } catch (const corvane::AsrModelsError&) {
  }
  return 0;
}
