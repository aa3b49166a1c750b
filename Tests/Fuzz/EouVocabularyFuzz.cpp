// The end-of-utterance recognizer's "vocab.json" comes with its downloaded models. Every input
// gives a tokenizer or an error, and decoded text never starts or ends with a space or a tab.

#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneAudio/ASR/Streaming/RnntDecoder.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto file = fuzzsupport::scratch() / "vocab.json";
  fuzzsupport::writeFile(file, text);
  try {
    const corvane::Tokenizer tokenizer(file);
    check(tokenizer.idToToken().size() <= tokenizer.vocab().size(), "more ids than entries");
    std::vector<int64_t> ids;
    for (const auto& [id, token] : tokenizer.idToToken()) ids.push_back(id);
    ids.push_back(-1);
    const std::string decoded = tokenizer.decode(ids);
    if (!decoded.empty()) {
      check(decoded.front() != ' ' && decoded.front() != '\t', "leading blank");
      check(decoded.back() != ' ' && decoded.back() != '\t', "trailing blank");
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
