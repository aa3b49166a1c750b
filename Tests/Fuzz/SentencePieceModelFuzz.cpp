// "tokenizer.model" comes with the downloaded synthesiser. Every input is a vocabulary or a
// ParseError, and a vocabulary encodes any text into ids of its own pieces, the same whether the
// text is segmented whole or grown piece by piece. The input's first half is the model, the
// second half a text to encode.

#include <algorithm>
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
    check(tokenizer.maxPieceLength <= corvane::SentencePieceTokenizer::maxAcceptedPieceLength, "an overlong piece loaded");
    for (const std::string& input : {text, model, std::string("hello world"), std::string()}) {
      const std::vector<std::int64_t> ids = tokenizer.encode(input);
      check(ids.size() <= input.size() + 1, "more ids than characters");
      for (const std::int64_t id : ids)
        check(id >= 0 && id < static_cast<std::int64_t>(tokenizer.pieces.size()), "an id outside the vocabulary");
      const auto tokens = tokenizer.tokenize(input);
      check(tokens.size() == ids.size(), "tokenize and encode disagree");
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        check(tokens[i].id == ids[i], "tokenize and encode disagree");
        check(tokens[i].end <= input.size() && (i == 0 || tokens[i - 1].end <= tokens[i].end), "a piece ends out of order");
      }
      // Grown word by word (a space never splits a character), with each word first tried and taken back.
      corvane::SentencePieceTokenizer::Segmentation growing(tokenizer);
      for (std::size_t from = 0; from < input.size();) {
        const std::size_t to = std::min(input.find(' ', from + 1), input.size());
        const auto mark = growing.mark();
        growing.append(input.substr(from, to - from) + " x");
        growing.rewind(mark);
        growing.append(input.substr(from, to - from));
        from = to;
      }
      check(growing.tokens() == tokens, "a grown segmentation differs from the whole text's");
    }
  } catch (const corvane::SentencePieceProto::ParseError&) {
  }
  return 0;
}
