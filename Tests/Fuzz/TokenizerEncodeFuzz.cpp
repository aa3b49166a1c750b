// Encodes arbitrary bytes (not always UTF-8) with small tokenizers of each model family, decodes
// the ids back, and decodes the input read as ids.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "Platform/Tokenizers/Tokenizer.hpp"

namespace {

using nlohmann::json;
using platform::tokenizers::Tokenizer;

std::vector<std::shared_ptr<const Tokenizer>> makeTokenizers() {
  json bytes = json::object();
  json pieces = json::array({json::array({"<unk>", 0.0})});
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    bytes[name] = b;
    pieces.push_back(json::array({name, -8.0}));
  }
  bytes["<unk>"] = 256;
  bytes["a"] = 257;
  bytes["b"] = 258;
  bytes["ab"] = 259;
  for (const char* p : {"▁a", "b", "ab", "▁"}) pieces.push_back(json::array({p, -1.0}));
  const json added = json::array({{{"id", 300}, {"content", "<s>"}, {"special", true}, {"lstrip", true}},
                                  {{"id", 301}, {"content", "ab"}, {"single_word", true}, {"normalized", true}}});
  const json gpt4 = {{"type", "Split"},
                     {"pattern", {{"Regex", R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}}},
                     {"behavior", "Isolated"}};
  std::vector<std::shared_ptr<const Tokenizer>> out;
  out.push_back(Tokenizer::load(
      {{"model", {{"type", "BPE"}, {"vocab", bytes}, {"merges", {"a b"}}, {"byte_fallback", true}, {"unk_token", "<unk>"}, {"fuse_unk", true}}},
       {"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}, {{"type", "Prepend"}, {"prepend", "▁"}}}}}},
       {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", {gpt4, {{"type", "Digits"}}}}}},
       {"decoder", {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}},
       {"added_tokens", added}},
      nullptr));
  out.push_back(Tokenizer::load(
      {{"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}, {"byte_fallback", true}}},
       {"normalizer", {{"type", "BertNormalizer"}}},
       {"pre_tokenizer", {{"type", "Metaspace"}, {"prepend_scheme", "first"}}},
       {"decoder", {{"type", "Metaspace"}}},
       {"added_tokens", added}},
      nullptr));
  out.push_back(Tokenizer::load(
      {{"model", {{"type", "WordPiece"}, {"vocab", {{"[UNK]", 0}, {"a", 1}, {"##b", 2}}}}},
       {"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}, {{"type", "Lowercase"}}}}}},
       {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
       {"decoder", {{"type", "WordPiece"}}}},
      nullptr));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto tokenizers = makeTokenizers();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<int> raw(size / sizeof(int));
  if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * sizeof(int));
  for (const auto& t : tokenizers) {
    try {
      const auto ids = t->encode(text);
      (void)t->decode(ids);
      (void)t->decode(raw, true);
    } catch (const platform::tokenizers::TokenizerError&) {
    }
  }
  return 0;
}
