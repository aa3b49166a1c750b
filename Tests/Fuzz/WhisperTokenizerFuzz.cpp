// A downloaded tokenizer.json: parsed, then every id decoded and split into words.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Murmeln/Text/TokenizerBackend.hpp"
#include "Murmeln/Text/WhisperTokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  try {
    auto backend = murmeln::makeTokenizerBackend(json);
    murmeln::WhisperTokenizerWrapper tokenizer(backend);
    std::vector<int> ids;
    for (int id = 0; id < 64; ++id) ids.push_back(id);
    ids.push_back(tokenizer.specialTokens().endToken);
    (void)tokenizer.decode(ids);
    (void)tokenizer.splitToWordTokens(ids);
    (void)tokenizer.encode(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)));
  } catch (const std::exception&) {
  }
  return 0;
}
