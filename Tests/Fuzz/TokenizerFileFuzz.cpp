// Loads arbitrary bytes as "tokenizer.json" (and, when loading works, encodes and decodes a
// little text): any outcome but TokenizerError, a crash, a hang or runaway memory is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/Tokenizers/Tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (json.is_discarded()) return 0;
  try {
    const auto tokenizer = platform::tokenizers::Tokenizer::load(json, nullptr);
    const auto ids = tokenizer->encode("Hello wörld 123 <s> 你好\n  ");
    (void)tokenizer->decode(ids);
    (void)tokenizer->decode(ids, true);
  } catch (const platform::tokenizers::TokenizerError&) {
  }
  return 0;
}
