// The CTC exports' tokenizer.json, config.json and tokens.txt come with the downloaded models and
// become vocab.json and a tokenizer. Every input gives a vocabulary object of strings (and, from
// tokens.txt, a tokenizer our engine loads and runs, or refuses) or a HubError. The first byte splits the rest
// into the tokenizer and the configuration.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/CustomVocabulary/CtcPublishedFiles.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

namespace {

void checkVocabulary(const std::string& json) {
  const auto vocabulary = nlohmann::json::parse(json, nullptr, false);
  check(vocabulary.is_object(), "a vocabulary that is not an object");
  for (const auto& piece : vocabulary) check(piece.is_string(), "a vocabulary entry that is not text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] * rest.size() / 255, rest.size());
  try {
    checkVocabulary(corvane::ctcVocabularyFromTokenizerText(rest.substr(0, split), rest.substr(split)));
  } catch (const platform::modelhub::HubError&) {
  }
  try {
    checkVocabulary(corvane::ctcVocabularyFromTokensText(rest));
  } catch (const platform::modelhub::HubError&) {
  }
  try {
    const auto tokenizer = platform::tokenizers::Tokenizer::load(
        nlohmann::json::parse(corvane::sentencePieceTokenizerFromTokensText(rest)), nlohmann::ordered_json());
    for (const int id : tokenizer->encode("w17x Name", false)) check(id >= 0, "a negative piece id");
  } catch (const platform::modelhub::HubError&) {
  } catch (const platform::tokenizers::TokenizerError&) {
    // The engine's refusal, which the CTC tokenizer reports as such.
  }
  return 0;
}
