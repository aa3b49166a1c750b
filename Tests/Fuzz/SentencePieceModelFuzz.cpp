// "tokenizer.model" comes with the downloaded synthesiser. Every input is a vocabulary or a
// ParseError, and a vocabulary encodes any text into ids of its own pieces. The input's first
// half is the model, the second half a text to encode.

#include <cstdint>
#include <string>

#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string model = bytes.substr(0, size / 2);
  const std::string text = bytes.substr(size / 2);
  try {
    const corvane::SentencePieceTokenizer tokenizer(model);
    check(tokenizer.maxPieceLength <= static_cast<std::int64_t>(model.size()), "a piece longer than the file");
    for (const std::string& input : {text, model, std::string("hello world"), std::string()}) {
      const std::vector<std::int64_t> ids = tokenizer.encode(input);
      check(ids.size() <= input.size() + 1, "more ids than characters");
      for (const std::int64_t id : ids)
        check(id >= 0 && id < static_cast<std::int64_t>(tokenizer.pieces.size()), "an id outside the vocabulary");
    }
  } catch (const corvane::SentencePieceProto::ParseError&) {
  }
  return 0;
}
