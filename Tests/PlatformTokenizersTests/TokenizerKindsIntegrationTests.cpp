// Small inline tokenizer files, one per family of models, normalizers, pre-tokenizers,
// post-processors and decoders that the real files do not use, each checked against the
// JavaScript implementation of the format run under node. Where that implementation departs from
// the format (Unigram byte fallback, BPE subword prefixes, unknown tokens fused across words, the
// CTC decoder) TokenizerTests.cpp checks hand-worked cases instead.

#include <gtest/gtest.h>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/PlatformTokenizersTests/Oracle.hpp"

namespace {

using nlohmann::json;
using platform::tokenizers::Tokenizer;

const std::vector<std::string> kTexts = {
    "Hello world, hello WORLD!",
    "  The   quick brown\tfox\njumps  ",
    "don't stop: it's 2024-05-06, 3.5 kg",
    "Café naïve résumé Ångström",
    "我们 讨论 東京",
    "mixed123numbers and 4567 digits",
    "[CLS] tokens <mask> inside [SEP] text",
    "a<mask>b <mask> c",
    "ﬁ ① ² Ｆ",
    "",
};

json addedToken(int id, const std::string& content, bool special, bool lstrip = false, bool rstrip = false,
                bool singleWord = false, bool normalized = false) {
  return {{"id", id},         {"content", content}, {"special", special},        {"lstrip", lstrip},
          {"rstrip", rstrip}, {"single_word", singleWord}, {"normalized", normalized}};
}

std::vector<std::string> letters() {
  std::vector<std::string> out;
  for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
  for (const char* s : {"!", ",", ".", ":", "-", "'", "?", "é", "ï", "Å", "ö", "我", "们", "東", "京", "f", "i", "1", "2"})
    out.emplace_back(s);
  return out;
}

json wordPieceTokenizer(const json& normalizer, const json& preTokenizer) {
  json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"<mask>", 4}};
  auto add = [&](const std::string& t) {
    if (!vocab.contains(t)) vocab[t] = vocab.size();
  };
  for (const auto& l : letters()) {
    add(l);
    add("##" + l);
  }
  for (const char* w : {"hello", "world", "the", "quick", "brown", "fox", "jump", "##s", "don", "stop", "it", "cafe",
                        "caf", "##e", "naive", "resume", "digit", "##ed", "number", "mixed", "and", "text", "inside"})
    add(w);
  return {{"version", "1.0"},
          {"added_tokens", {addedToken(0, "[PAD]", true), addedToken(1, "[UNK]", true), addedToken(2, "[CLS]", true),
                            addedToken(3, "[SEP]", true), addedToken(4, "<mask>", true, true, false)}},
          {"normalizer", normalizer},
          {"pre_tokenizer", preTokenizer},
          {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
          {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
          {"model",
           {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100}, {"vocab", vocab}}}};
}

json unigramTokenizer(const json& normalizer, const json& preTokenizer, const json& decoder, bool byteFallback) {
  json vocab = json::array({json::array({"<unk>", 0.0}), json::array({"<s>", 0.0}), json::array({"</s>", 0.0})});
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab.push_back(json::array({name, 0.0}));
  }
  double score = -2.0;
  for (const char* w : {"▁the", "▁hello", "▁world", "▁", "hello", "world", "▁qu", "ick", "▁brown", "▁fox", "▁jump", "s",
                        "▁don", "'", "t", "▁stop", ":", "▁it", "▁20", "24", "-", "0", "5", "6", ",", "▁3", ".", "▁kg",
                        "▁caf", "é", "▁na", "ï", "ve", "▁r", "sum", "▁mix", "ed", "1", "2", "3", "4", "7", "▁and",
                        "▁digit", "▁number", "e", "a", "b", "c", "d", "f", "g", "h", "i", "k", "l", "m", "n", "o", "p",
                        "q", "r", "u", "v", "w", "x", "y", "z", "H", "W", "O", "R", "L", "D", "T", "!", "我", "们"}) {
    vocab.push_back(json::array({w, score}));
    score -= 0.25;
  }
  return {{"version", "1.0"},
          {"added_tokens", {addedToken(0, "<unk>", true), addedToken(1, "<s>", true), addedToken(2, "</s>", true)}},
          {"normalizer", normalizer},
          {"pre_tokenizer", preTokenizer},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single", json::array({json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                    json{{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
            {"pair", json::array()},
            {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}}},
          {"decoder", decoder},
          {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", byteFallback}}}};
}

json bpeTokenizer(const json& normalizer, const json& preTokenizer, const json& decoder, const json& modelExtras,
                  const json& added) {
  json vocab = {{"<unk>", 0}};
  json merges = json::array();
  auto add = [&](const std::string& t) {
    if (!vocab.contains(t)) vocab[t] = vocab.size();
  };
  const std::string prefix = modelExtras.value("continuing_subword_prefix", "");
  const std::string suffix = modelExtras.value("end_of_word_suffix", "");
  for (const auto& l : letters()) {
    add(l);
    if (!prefix.empty()) add(prefix + l);
    if (!suffix.empty()) add(l + suffix);
  }
  // "hello" and "world" merge letter by letter; with a suffix the word ends in it.
  for (const std::string word : {"hello", "world", "the"}) {
    std::string left(1, word[0]);
    for (std::size_t i = 1; i < word.size(); ++i) {
      std::string right = prefix + word.substr(i, 1);
      if (i + 1 == word.size()) right += suffix;
      merges.push_back(left + " " + right);
      left += word.substr(i, 1);
      if (i + 1 == word.size()) left += suffix;
      add(left);
    }
  }
  json model = {{"type", "BPE"}, {"unk_token", "<unk>"}, {"fuse_unk", false}, {"vocab", vocab}, {"merges", merges}};
  model.update(modelExtras);
  return {{"version", "1.0"},       {"added_tokens", added}, {"normalizer", normalizer},
          {"pre_tokenizer", preTokenizer}, {"post_processor", nullptr}, {"decoder", decoder},
          {"model", model}};
}

json type(const char* t) { return {{"type", t}}; }

struct Kind {
  std::string name;
  json tokenizer;
};

std::vector<Kind> kinds() {
  const json metaspaceAlways = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}};
  const json metaspaceFirst = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", false}};
  const json metaspaceDecoder = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}};
  const json bertNormalizer = {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                               {"strip_accents", nullptr}, {"lowercase", true}};
  const json seq = {{"type", "Sequence"},
                    {"normalizers", {type("NFD"), type("StripAccents"), type("Lowercase"),
                                     {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}}}};
  const json mask = json::array({addedToken(1000, "<mask>", true, true, true)});
  const json fuseStrip = {{"type", "Sequence"},
                          {"decoders", {type("Fuse"), {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 1}}}}};
  return {
      {"wordpiece_bert", wordPieceTokenizer(bertNormalizer, type("BertPreTokenizer"))},
      {"wordpiece_whitespace_nfd", wordPieceTokenizer(seq, type("Whitespace"))},
      {"wordpiece_split_punct_digits",
       wordPieceTokenizer(type("NFKC"), {{"type", "Sequence"},
                                         {"pretokenizers", {type("WhitespaceSplit"), {{"type", "Punctuation"}, {"behavior", "Isolated"}},
                                                            {{"type", "Digits"}, {"individual_digits", true}}}}})},
      {"wordpiece_digits_grouped",
       wordPieceTokenizer(type("NFKD"), {{"type", "Sequence"},
                                         {"pretokenizers", {type("WhitespaceSplit"), {{"type", "Digits"}, {"individual_digits", false}}}}})},
      {"unigram_metaspace", unigramTokenizer(nullptr, metaspaceAlways, metaspaceDecoder, false)},
      {"unigram_nfkc_decoder_sequence",
       unigramTokenizer(type("NFKC"), metaspaceAlways,
                        {{"type", "Sequence"}, {"decoders", {metaspaceDecoder, type("ByteFallback"), type("Fuse")}}}, false)},
      {"unigram_metaspace_first", unigramTokenizer(nullptr, metaspaceFirst, metaspaceDecoder, false)},
      {"bpe_regex_split_removed",
       bpeTokenizer(type("Lowercase"),
                    {{"type", "Split"}, {"pattern", {{"Regex", "\\s+"}}}, {"behavior", "Removed"}, {"invert", false}},
                    fuseStrip, json::object(), mask)},
      {"bpe_regex_split_inverted",
       bpeTokenizer(nullptr,
                    {{"type", "Split"}, {"pattern", {{"Regex", "\\p{L}+|\\p{N}+"}}}, {"behavior", "Removed"}, {"invert", true}},
                    type("Fuse"), json::object(), mask)},
      {"bpe_word_suffix",
       bpeTokenizer(type("Lowercase"), type("WhitespaceSplit"), {{"type", "BPEDecoder"}, {"suffix", "</w>"}},
                    {{"end_of_word_suffix", "</w>"}}, mask)},
      {"bpe_ignore_merges_replace",
       bpeTokenizer({{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]+"}}}, {"content", "#"}}, type("WhitespaceSplit"),
                    {{"type", "Sequence"}, {"decoders", {{{"type", "Replace"}, {"pattern", {{"String", "l"}}}, {"content", "L"}}, type("Fuse")}}},
                    {{"ignore_merges", true}}, mask)},
      {"bpe_added_token_flags",
       bpeTokenizer(type("Lowercase"), type("WhitespaceSplit"), type("Fuse"), json::object(),
                    json::array({addedToken(1000, "<mask>", true, true, false), addedToken(1001, "hello", false, false, false, true, true),
                                 addedToken(1002, "[sep]", true, false, true, false, true)}))},
  };
}

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class KindsTest : public testing::TestWithParam<Kind> {};

TEST_P(KindsTest, MatchesTheReference) {
  const Kind& kind = GetParam();
  const auto tokenizer = Tokenizer::fromJson(kind.tokenizer, nullptr);
  std::vector<std::vector<int>> encoded, plain;
  for (const auto& text : kTexts) {
    encoded.push_back(tokenizer->encode(text));
    plain.push_back(tokenizer->encode(text, false));
  }
  std::vector<std::vector<int>> ids = encoded;
  ids.insert(ids.end(), plain.begin(), plain.end());
  const auto oracle = tokenizertests::runOracle(kind.tokenizer, json::object(), kTexts, ids);
  ASSERT_EQ(oracle.encode.size(), kTexts.size());
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    EXPECT_EQ(encoded[i], oracle.encode[i]) << "encode: " << kTexts[i];
    EXPECT_EQ(plain[i], oracle.encodePlain[i]) << "encode without specials: " << kTexts[i];
  }
  ASSERT_EQ(oracle.decode.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(tokenizer->decode(ids[i]), oracle.decode[i]) << "decode " << testing::PrintToString(ids[i]);
    EXPECT_EQ(tokenizer->decode(ids[i], true), oracle.decodeSkip[i]) << "decode skipping specials";
  }
}

INSTANTIATE_TEST_SUITE_P(TokenizerInline, KindsTest, testing::ValuesIn(kinds()), [](const auto& info) { return info.param.name; });

}  // namespace
