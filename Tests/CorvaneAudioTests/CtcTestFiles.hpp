#pragma once
// The text files of the fixture CTC pair (Tests/Fixtures/fixtures_ctc.py): its head has 43
// classes, 0 "<unk>", 1..40 the pieces "▁w1".."▁w40" the Parakeet fixture's words are made of,
// 41 the piece "x", and 42 the blank. The tokenizer lower-cases and reads a word as a "▁w<k>"
// piece followed by "x" pieces, so "w17x" is [17, 41] and "W17" is [17].

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::ctc_test {

inline constexpr int kClasses = 43;
inline constexpr int kPieceX = 41;
inline constexpr int kBlank = 42;

inline std::string pieceOf(int id) {
  if (id == 0) return "<unk>";
  if (id == kPieceX) return "x";
  return "\u2581w" + std::to_string(id);
}

inline std::string vocabularyJson() {
  std::string json = "{";
  for (int id = 0; id < kBlank; ++id) json += (id ? ",\"" : "\"") + std::to_string(id) + "\":\"" + pieceOf(id) + "\"";
  return json + "}";
}

inline std::string tokenizerJson() {
  std::string vocab;
  for (int id = 0; id < kBlank; ++id) vocab += (id ? ",[\"" : "[\"") + pieceOf(id) + "\"," + (id ? "-2.0" : "0.0") + "]";
  return R"({"version":"1.0","truncation":null,"padding":null,
    "added_tokens":[{"id":0,"content":"<unk>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
    "normalizer":{"type":"Lowercase"},
    "pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true},
    "post_processor":null,"decoder":null,
    "model":{"type":"Unigram","unk_id":0,"byte_fallback":false,"vocab":[)" +
         vocab + "]}}";
}

inline std::string tokenizerConfigJson() { return R"({"tokenizer_class":"PreTrainedTokenizerFast","unk_token":"<unk>"})"; }

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// "vocab.json", "tokenizer.json" and "tokenizer_config.json" in `folder`.
inline void writeTextFiles(const std::filesystem::path& folder) {
  writeFile(folder / "vocab.json", vocabularyJson());
  writeFile(folder / "tokenizer.json", tokenizerJson());
  writeFile(folder / "tokenizer_config.json", tokenizerConfigJson());
}

// A log-probability row in which `id` has probability p and the rest share 1 - p evenly.
inline std::vector<float> rowFavouring(int id, double p) {
  std::vector<float> row(kClasses, static_cast<float>(std::log((1 - p) / (kClasses - 1))));
  row[static_cast<std::size_t>(id)] = static_cast<float>(std::log(p));
  return row;
}

}  // namespace corvane::ctc_test
