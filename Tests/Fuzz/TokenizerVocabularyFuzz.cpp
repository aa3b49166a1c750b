// A published tokenizer.json made into the id-to-piece vocabulary the end-of-utterance recognizer
// reads: any bytes give a vocabulary or a HubError, never a crash, and what is written reads back
// as a vocabulary of the ids the tokenizer knows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CorvaneAudio/ASR/Streaming/RnntDecoder.hpp"
#include "CorvaneAudio/ModelManagement/TokenizerVocabulary.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = fuzzsupport::scratch() / "vocabulary" / "tokenizer.json";
  fuzzsupport::writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  std::string written;
  try {
    written = corvane::idVocabularyFromTokenizer({file});
  } catch (const platform::modelhub::HubError&) {
    return 0;
  }
  try {
    for (const auto& [key, piece] : corvane::parseIdVocabulary(written))
      fuzzsupport::check(!key.empty() && key.find_first_not_of("0123456789") == std::string::npos, "a key that is no id");
  } catch (const std::runtime_error&) {
    fuzzsupport::fail("the written vocabulary does not read back");
  }
  return 0;
}
