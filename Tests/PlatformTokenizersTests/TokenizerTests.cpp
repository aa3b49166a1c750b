// Unit tables for the tokenizer engine: hand-worked cases of the format's rules, malformed and
// hostile files, and the hand-written split matcher against the regex engine.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <random>
#include <thread>

#include "Platform/Tokenizers/Components.hpp"
#include "Platform/Tokenizers/Regex.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

using nlohmann::json;
using platform::tokenizers::Tokenizer;
using platform::tokenizers::TokenizerErrc;
using platform::tokenizers::TokenizerError;

json bpe(json vocab, json merges = json::array(), json extras = json::object()) {
  json model = {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}};
  model.update(extras);
  return model;
}

std::shared_ptr<const Tokenizer> make(json model, json preTokenizer = nullptr, json decoder = nullptr,
                                      json normalizer = nullptr, json added = json::array(),
                                      json postProcessor = nullptr, json config = nullptr) {
  return Tokenizer::load({{"model", std::move(model)},
                          {"pre_tokenizer", std::move(preTokenizer)},
                          {"decoder", std::move(decoder)},
                          {"normalizer", std::move(normalizer)},
                          {"post_processor", std::move(postProcessor)},
                          {"added_tokens", std::move(added)}},
                         config);
}

// ---- the hand-written matcher gives what the regex engine gives

TEST(TokenizerWordScanner, MatchesTheRegexEngineOnRandomText) {
  const std::vector<std::string> patterns = {
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
  };
  // Letters, digits, other numbers, every kind of space and line break, contraction pieces in
  // both cases (and the long s that folds to s), marks, punctuation, symbols and emoji.
  const std::vector<std::string> alphabet = {
      "a", "Z", "é", "ß", "я", "中", "ア", "0", "9", "²", "①", "٣", " ", "  ", "\t", "\n", "\r", "\r\n", "\x0b",
      "\x0c", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "'", "s", "S", "t", "T", "re", "RE", "ve", "m",
      "ll", "LL", "d", "D", "ſ", "\xcc\x81", "!", "?", ".", ",", "-", "_", "$", "€", "😀", "\xe2\x80\x8b"};
  std::mt19937 rng(42);
  for (const auto& pattern : patterns) {
    const platform::tokenizers::Regex fast(pattern, true), engine(pattern, false);
    for (int n = 0; n < 3000; ++n) {
      std::string text;
      const int length = static_cast<int>(rng() % 24);
      for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
      ASSERT_EQ(fast.find(text), engine.find(text)) << "pattern " << pattern << "\ntext [" << text << "]";
    }
  }
}

// ---- pre-tokenizer rules

std::vector<std::string> split(const json& preTokenizer, const std::string& text, bool first = true) {
  auto p = platform::tokenizers::makePreTokenizer(preTokenizer);
  std::vector<platform::tokenizers::Piece> pieces{{text, first}};
  p->split(pieces);
  std::vector<std::string> out;
  for (const auto& piece : pieces) out.push_back(piece.text);
  return out;
}

TEST(TokenizerPreTokenizers, SplitBehaviours) {
  using V = std::vector<std::string>;
  const struct {
    const char* behavior;
    bool invert;
    V expected;
  } cases[] = {
      {"Removed", false, V{"a", "b", "c"}},
      {"Isolated", false, V{"a", "-", "b", "-", "-", "c"}},
      {"MergedWithPrevious", false, V{"a-", "b-", "-", "c"}},
      {"MergedWithNext", false, V{"a", "-b", "-", "-c"}},
      {"Contiguous", false, V{"a", "-", "b", "--", "c"}},
      {"Removed", true, V{"-", "-", "-"}},
  };
  for (const auto& c : cases) {
    const json p = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
    EXPECT_EQ(split(p, "a-b--c"), c.expected) << c.behavior << " invert " << c.invert;
    const json r = {{"type", "Split"}, {"pattern", {{"Regex", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
    EXPECT_EQ(split(r, "a-b--c"), c.expected) << c.behavior << " invert " << c.invert << " (regex)";
  }
}

TEST(TokenizerPreTokenizers, MetaspaceDigitsAndPunctuation) {
  using V = std::vector<std::string>;
  const json always = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}};
  const json first = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", false}};
  const json never = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "never"}, {"split", true}};
  EXPECT_EQ(split(always, "Hey  friend"), (V{"▁Hey", "▁", "▁friend"}));
  EXPECT_EQ(split(always, "▁x"), (V{"▁x"}));  // no second marker
  EXPECT_EQ(split(first, "Hey friend", true), (V{"▁Hey▁friend"}));
  EXPECT_EQ(split(first, "Hey friend", false), (V{"Hey▁friend"}));  // after an added token
  EXPECT_EQ(split(never, "Hey friend"), (V{"Hey", "▁friend"}));
  EXPECT_EQ(split({{"type", "Digits"}, {"individual_digits", false}}, "ab123c4"), (V{"ab", "123", "c", "4"}));
  EXPECT_EQ(split({{"type", "Digits"}, {"individual_digits", true}}, "ab12"), (V{"ab", "1", "2"}));
  EXPECT_EQ(split({{"type", "Punctuation"}, {"behavior", "MergedWithPrevious"}}, "hi!! yo."), (V{"hi!", "!", " yo."}));
  EXPECT_EQ(split({{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}}, "Hi  there"),
            (V{"ĠHi", "Ġ", "Ġthere"}));
}

// A SentencePiece character map built by hand: a double-array trie with the one key "x", whose
// replacement is "yz", followed by the replacement strings.
std::string charsmapXtoYz() {
  std::vector<uint32_t> units(123, 0);
  units[0] = 1u << 10;                                // root: children at 0 ^ 1
  units[1 ^ 'x'] = (3u << 10) | (1u << 8) | 'x';      // node "x": has a leaf at 121 ^ 3
  units[(1 ^ 'x') ^ 3] = (1u << 31) | 0;              // leaf: replacement at offset 0
  std::string blob(4, '\0');
  const uint32_t trieBytes = static_cast<uint32_t>(units.size() * 4);
  std::memcpy(blob.data(), &trieBytes, 4);
  blob.append(reinterpret_cast<const char*>(units.data()), trieBytes);
  blob.append("yz", 3);  // with its NUL
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < blob.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(blob[i])) << 16;
    if (i + 1 < blob.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(blob[i + 1])) << 8;
    if (i + 2 < blob.size()) n |= static_cast<unsigned char>(blob[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < blob.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < blob.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

TEST(TokenizerNormalizers, PrecompiledCharsmapReplacesItsKeys) {
  const auto n = platform::tokenizers::makeNormalizer({{"type", "Precompiled"}, {"precompiled_charsmap", charsmapXtoYz()}});
  EXPECT_EQ(n->normalize("axbx"), "ayzbyz");
  EXPECT_EQ(n->normalize("x\xcc\x81"), "yz\xcc\x81");  // x + accent is no key: x maps alone, the accent stays
  EXPECT_EQ(n->normalize("\xe4\xbd\xa0x"), "\xe4\xbd\xa0yz");
  const auto empty = platform::tokenizers::makeNormalizer({{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}});
  EXPECT_EQ(empty->normalize("axb"), "axb");
}

// ---- models and decoders: cases worked by hand from the format's rules

TEST(TokenizerModels, UnigramPicksTheBestPathAndFallsBackToBytes) {
  json vocab = json::array({json::array({"<unk>", 0.0}), json::array({"a", -1.0}), json::array({"b", -2.0}),
                            json::array({"ab", -1.5})});
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab.push_back(json::array({name, -5.0}));
  }
  const auto withBytes = make({{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", true}});
  const auto plain = make({{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", false}});
  EXPECT_EQ(withBytes->encode("abab"), (std::vector<int>{3, 3}));  // -3.0 beats a+b twice (-6.0)
  EXPECT_EQ(withBytes->encode("aéé"), (std::vector<int>{1, 4 + 0xC3, 4 + 0xA9, 4 + 0xC3, 4 + 0xA9}));
  EXPECT_EQ(plain->encode("aééb"), (std::vector<int>{1, 0, 2}));  // one unknown for the run
  EXPECT_EQ(withBytes->decode(std::vector<int>{1, 4 + 0xC3, 4 + 0xA9}), "a <0xC3> <0xA9>");  // no decoder: joined
}

TEST(TokenizerModels, BpeUnknownsFuseWithinAWordOnly) {
  const json vocab = {{"<unk>", 0}, {"a", 1}, {"b", 2}};
  const json ws = {{"type", "WhitespaceSplit"}};
  EXPECT_EQ(make(bpe(vocab, json::array(), {{"unk_token", "<unk>"}, {"fuse_unk", true}}), ws)->encode("xx a yy xay"),
            (std::vector<int>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(make(bpe(vocab, json::array(), {{"unk_token", "<unk>"}, {"fuse_unk", false}}), ws)->encode("xxa"),
            (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(make(bpe(vocab), ws)->encode("xax"), (std::vector<int>{1}));  // no unknown token: dropped
}

TEST(TokenizerModels, BpeSubwordPrefixSuffixAndIgnoreMerges) {
  const json prefixed = {{"h", 1}, {"e", 2}, {"##e", 3}, {"he", 4}, {"##l", 5}, {"l", 6}, {"hel", 7}};
  const auto t = make(bpe(prefixed, json::array({json::array({"h", "##e"}), json::array({"he", "##l"})}),
                          {{"continuing_subword_prefix", "##"}}));
  EXPECT_EQ(t->encode("hel"), (std::vector<int>{7}));
  EXPECT_EQ(t->encode("hell"), (std::vector<int>{7, 5}));
  const json suffixed = {{"l", 1}, {"o</w>", 2}, {"lo</w>", 3}, {"o", 4}};
  const auto s = make(bpe(suffixed, json::array({"l o</w>"}), {{"end_of_word_suffix", "</w>"}}), {{"type", "WhitespaceSplit"}},
                      {{"type", "BPEDecoder"}, {"suffix", "</w>"}});
  EXPECT_EQ(s->encode("lo lo"), (std::vector<int>{3, 3}));
  EXPECT_EQ(s->decode(std::vector<int>{3, 3}), "lo lo");
  // A word in the vocabulary is taken whole, whatever the merges would make of it.
  const json v = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"abc", 4}};
  EXPECT_EQ(make(bpe(v, json::array({"a b"})))->encode("abc"), (std::vector<int>{3, 2}));
  EXPECT_EQ(make(bpe(v, json::array({"a b"}), {{"ignore_merges", true}}))->encode("abc"), (std::vector<int>{4}));
}

TEST(TokenizerModels, WordPieceLongestMatchAndUnknownWords) {
  const json model = {{"type", "WordPiece"},
                      {"unk_token", "[UNK]"},
                      {"max_input_chars_per_word", 9},
                      {"vocab", {{"[UNK]", 0}, {"un", 1}, {"##aff", 2}, {"##able", 3}, {"a", 4}}}};
  const auto t = make(model, {{"type", "WhitespaceSplit"}}, {{"type", "WordPiece"}, {"prefix", "##"}});
  EXPECT_EQ(t->encode("unaffable a unknown aaaaaaaaaa"), (std::vector<int>{1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(t->decode(std::vector<int>{1, 2, 3, 4}), "unaffable a");
}

TEST(TokenizerDecoders, CtcStripMetaspaceAndByteFallback) {
  const json vocab = {{"<pad>", 0}, {"h", 1}, {"e", 2}, {"l", 3}, {"o", 4}, {"|", 5}, {"w", 6}};
  const auto ctc = make(bpe(vocab), nullptr, {{"type", "CTC"}, {"pad_token", "<pad>"}, {"word_delimiter_token", "|"}, {"cleanup", true}});
  EXPECT_EQ(ctc->decode(std::vector<int>{0, 1, 1, 2, 0, 3, 3, 0, 3, 4, 5, 6, 6}), "hello w");

  const json marked = {{"▁Hello", 0}, {"▁world", 1}, {"!", 2}, {"<0xE2>", 3}, {"<0x82>", 4}, {"<0xAC>", 5}};
  const auto meta = [&](const char* scheme) {
    return make(bpe(marked), nullptr, {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", scheme}});
  };
  EXPECT_EQ(meta("always")->decode(std::vector<int>{0, 1, 2}), "Hello world!");
  EXPECT_EQ(meta("never")->decode(std::vector<int>{0, 1, 2}), " Hello world!");
  const json fallback = {{"type", "Sequence"},
                         {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}, {{"type", "Strip"}, {"content", "!"}, {"start", 0}, {"stop", 1}}}}};
  const auto bytes = make(bpe(marked), nullptr, fallback);
  EXPECT_EQ(bytes->decode(std::vector<int>{3, 4, 5, 2}), "€");
  EXPECT_EQ(bytes->decode(std::vector<int>{3, 4, 2, 2}), "\xEF\xBF\xBD!");  // a cut-off character
}

// ---- the tokenizer as a whole

TEST(Tokenizer, AddedTokensStripAndSingleWordRules) {
  const json vocab = {{"a", 0}, {"b", 1}, {" ", 2}};
  auto added = [](int id, const char* content, bool lstrip, bool rstrip, bool singleWord) {
    return json{{"id", id}, {"content", content}, {"lstrip", lstrip}, {"rstrip", rstrip}, {"single_word", singleWord},
                {"normalized", false}, {"special", true}};
  };
  const auto t = make(bpe(vocab), nullptr, nullptr, nullptr,
                      json::array({added(10, "<m>", true, false, false), added(11, "<r>", false, true, false),
                                   added(12, "ab", false, false, true)}));
  EXPECT_EQ(t->encode("a  <m> b"), (std::vector<int>{0, 10, 2, 1}));
  EXPECT_EQ(t->encode("a <r>  b"), (std::vector<int>{0, 2, 11, 1}));
  EXPECT_EQ(t->encode("ab aab ab"), (std::vector<int>{12, 2, 0, 0, 1, 2, 12}));
  EXPECT_EQ(t->tokenToId("<r>"), 11);
  EXPECT_EQ(t->idToToken(12), "ab");
  EXPECT_EQ(t->vocabularySize(), 13);
  EXPECT_EQ(t->decode(std::vector<int>{0, 10, 1}, true), "a b");
  EXPECT_EQ(t->decode(std::vector<int>{0, 999, -4, 1}), "a b");  // unknown ids are skipped
}

TEST(Tokenizer, ThreadsShareOneTokenizer) {
  // The word cache and the pool of regex matchers are shared; every thread must see its own words.
  json vocab = {{"<unk>", 0}};
  for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = vocab.size();
  vocab["ab"] = vocab.size();
  const auto t = make(bpe(vocab, json::array({"a b"}), {{"unk_token", "<unk>"}}),
                      {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]+|[^a-z]+"}}}, {"behavior", "Isolated"}, {"invert", false}});
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    std::string text;
    for (int w = 0; w < 20; ++w) text += std::string(1, static_cast<char>('a' + (i * 7 + w) % 26)) + "ab" + std::to_string(i * w) + " ";
    texts.push_back(text);
  }
  std::vector<std::vector<int>> expected;
  for (const auto& text : texts) expected.push_back(t->encode(text));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t j = (i + static_cast<std::size_t>(k) * 13) % texts.size();
          if (t->encode(texts[j]) != expected[j]) ++mismatches;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Tokenizer, TwoTextsWithOneIdBothEncode) {
  const auto t = make(bpe({{"a", 0}, {"b", 0}, {"c", 1}}), {{"type", "WhitespaceSplit"}});
  EXPECT_EQ(t->encode("a b c"), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(t->tokenToId("b"), 0);
  EXPECT_EQ(t->idToToken(0), "a");  // the first text keeps the id
}

TEST(Tokenizer, InvalidUtf8InputReadsAsReplacementCharacters) {
  const auto t = make(bpe({{"a", 0}, {"\xEF\xBF\xBD", 1}}));
  EXPECT_EQ(t->encode("a\xFF" "a\xE4\xBD"), (std::vector<int>{0, 1, 0, 1}));
}

TEST(Tokenizer, LlamaStyleConfigurationDecidesBosAndEos) {
  const json vocab = {{"<s>", 0}, {"</s>", 1}, {"a", 2}};
  const json template_ = {{"type", "TemplateProcessing"},
                          {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
                          {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {0}}, {"tokens", {"<s>"}}}}}}};
  const json added = json::array({{{"id", 0}, {"content", "<s>"}, {"special", true}}, {{"id", 1}, {"content", "</s>"}, {"special", true}}});
  auto withConfig = [&](json config) { return make(bpe(vocab), nullptr, nullptr, nullptr, added, template_, std::move(config)); };
  EXPECT_EQ(withConfig(nullptr)->encode("a"), (std::vector<int>{0, 2}));
  const json llama = {{"tokenizer_class", "LlamaTokenizer"}, {"bos_token", "<s>"}, {"eos_token", {{"content", "</s>"}}},
                      {"add_bos_token", false}, {"add_eos_token", true}};
  const auto t = withConfig(llama);
  EXPECT_EQ(t->encode("a"), (std::vector<int>{2, 1}));
  EXPECT_EQ(t->encode("a", false), (std::vector<int>{2}));
  EXPECT_EQ(t->bosTokenId(), 0);
  EXPECT_EQ(t->eosTokenId(), 1);
  EXPECT_EQ(t->eosToken(), "</s>");
  EXPECT_EQ(t->tokenizerClass(), "LlamaTokenizer");
}

TEST(Tokenizer, ChatTemplateChoiceAmongNamedTemplates) {
  const json model = bpe({{"a", 0}});
  const nlohmann::ordered_json named = {
      {"bos_token", {{"content", "<s>"}}},
      {"chat_template",
       nlohmann::ordered_json::array({{{"name", "default"}, {"template", "D{{ bos_token }}{{ messages|length }}{{ add_generation_prompt }}"}},
                                      {{"name", "tool_use"}, {"template", "T{{ tools[0].name }}{{ flag }}"}}})}};
  const auto t = Tokenizer::load({{"model", model}}, named);
  const nlohmann::ordered_json messages = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "hi"}}});
  const nlohmann::ordered_json tools = nlohmann::ordered_json::array({{{"name", "clock"}}});
  EXPECT_EQ(t->renderChatTemplate(messages), "D<s>1True");
  EXPECT_EQ(t->renderChatTemplate(messages, tools, {{"flag", 7}}), "Tclock7");
  EXPECT_EQ(t->renderChatTemplate(messages, tools, nullptr, "default"), "D<s>1True");
  EXPECT_EQ(t->renderChatTemplate(messages, nullptr, nullptr, "{{ 'own' }}"), "own");
  // Without tools, tools and documents are none, as the hub's renderer passes them, not undefined.
  const std::string noneTest = "{% if tools is not none %}T{% else %}N{% endif %}{% if documents is not none %}T{% else %}N{% endif %}"
                               "{{ tools is defined }}{{ documents is defined }}";
  EXPECT_EQ(t->renderChatTemplate(messages, nullptr, nullptr, noneTest), "NNTrueTrue");
  EXPECT_EQ(t->renderChatTemplate(messages, tools, nullptr, noneTest), "TNTrueTrue");
  EXPECT_EQ(t->renderChatTemplate(messages, nullptr, {{"documents", {"d"}}}, noneTest), "NTTrueTrue");

  const nlohmann::ordered_json toolOnly = {
      {"chat_template", nlohmann::ordered_json::array({{{"name", "tool_use"}, {"template", "T"}}})}};
  const nlohmann::ordered_json broken = {{"chat_template", "{% for %}"}};
  const struct {
    const char* name;
    nlohmann::ordered_json config;
    TokenizerErrc code;
  } failures[] = {{"no default", toolOnly, TokenizerErrc::missingChatTemplate},
                  {"no template", nullptr, TokenizerErrc::missingChatTemplate},
                  {"syntax error", broken, TokenizerErrc::template_}};
  for (const auto& f : failures) {
    try {
      Tokenizer::load({{"model", model}}, f.config)->applyChatTemplate(messages);
      ADD_FAILURE() << f.name << ": rendered";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.code(), f.code) << f.name << ": " << e.what();
    }
  }
}

// ---- malformed and hostile files fail with a clear error

TEST(Tokenizer, MalformedFilesAreRejected) {
  const json okModel = bpe({{"a", 0}});
  json deep = {{"type", "Lowercase"}};
  for (int i = 0; i < 40; ++i) deep = {{"type", "Sequence"}, {"normalizers", {deep}}};
  auto clsTemplate = [&](json id) {
    return json{{"model", okModel},
                {"post_processor",
                 {{"type", "TemplateProcessing"},
                  {"single", "[CLS] $A"},
                  {"special_tokens", {{"[CLS]", {{"id", "[CLS]"}, {"ids", {id}}, {"tokens", {"[CLS]"}}}}}}}}};
  };
  const struct {
    const char* name;
    json file;
    TokenizerErrc code;
  } cases[] = {
      {"not an object", json::array(), TokenizerErrc::invalidFile},
      {"no model", json::object(), TokenizerErrc::invalidFile},
      {"unknown model", {{"model", {{"type", "Mystery"}}}}, TokenizerErrc::unsupported},
      {"vocab is a list", {{"model", bpe(json::array())}}, TokenizerErrc::invalidFile},
      {"id is text", {{"model", bpe({{"a", "0"}})}}, TokenizerErrc::invalidFile},
      {"negative id", {{"model", bpe({{"a", -1}})}}, TokenizerErrc::invalidFile},
      {"huge id", {{"model", bpe({{"a", 1LL << 40}})}}, TokenizerErrc::invalidFile},
      {"one-token merge", {{"model", bpe({{"a", 0}}, json::array({"a"}))}}, TokenizerErrc::invalidFile},
      {"merge of numbers", {{"model", bpe({{"a", 0}}, json::array({json::array({1, 2})}))}}, TokenizerErrc::invalidFile},
      {"unigram entry", {{"model", {{"type", "Unigram"}, {"vocab", json::array({json::array({"a"})})}}}}, TokenizerErrc::invalidFile},
      {"unigram unk_id", {{"model", {{"type", "Unigram"}, {"unk_id", 5}, {"vocab", json::array()}}}}, TokenizerErrc::invalidFile},
      {"bad regex", {{"model", okModel}, {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}}}, TokenizerErrc::invalidFile},
      {"bad behaviour", {{"model", okModel}, {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}}}}, TokenizerErrc::unsupported},
      {"unknown normalizer", {{"model", okModel}, {"normalizer", {{"type", "Mystery"}}}}, TokenizerErrc::unsupported},
      {"nested too deeply", {{"model", okModel}, {"normalizer", deep}}, TokenizerErrc::limit},
      {"charsmap not base64", {{"model", okModel}, {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "!!!!"}}}}, TokenizerErrc::invalidFile},
      {"charsmap truncated", {{"model", okModel}, {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "/////w=="}}}}, TokenizerErrc::invalidFile},
      {"metaspace replacement", {{"model", okModel}, {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "ab"}}}}, TokenizerErrc::invalidFile},
      {"added token without text", {{"model", okModel}, {"added_tokens", {{{"id", 3}}}}}, TokenizerErrc::invalidFile},
      {"added token too long", {{"model", okModel}, {"added_tokens", {{{"id", 3}, {"content", std::string(70000, 'x')}}}}}, TokenizerErrc::limit},
      {"template names unknown token", {{"model", okModel}, {"post_processor", {{"type", "TemplateProcessing"}, {"single", "[CLS] $A"}}}}, TokenizerErrc::invalidFile},
      {"unknown decoder", {{"model", okModel}, {"decoder", {{"type", "Mystery"}}}}, TokenizerErrc::unsupported},
      {"template id is a float", clsTemplate(1e30), TokenizerErrc::invalidFile},
      {"template id past int", clsTemplate(1LL << 40), TokenizerErrc::invalidFile},
      {"bert id is a float", {{"model", okModel}, {"post_processor", {{"type", "BertProcessing"}, {"cls", {"[CLS]", 1.5}}, {"sep", {"[SEP]", 2}}}}}, TokenizerErrc::invalidFile},
  };
  for (const auto& c : cases) {
    try {
      Tokenizer::load(c.file, nullptr);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
    }
  }
}

TEST(Tokenizer, RunawayPatternEndsWithALimitError) {
  const auto t = make(bpe({{"a", 0}, {"!", 1}}),
                      {{"type", "Split"}, {"pattern", {{"Regex", "(a|aa)+$"}}}, {"behavior", "Isolated"}, {"invert", false}});
  try {
    t->encode(std::string(200, 'a') + "!");
    ADD_FAILURE() << "matched";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), TokenizerErrc::limit) << e.what();
  }
}

TEST(Tokenizer, FolderErrorsNameTheFile) {
  testsupport::ScratchDir dir("tokenizer-folder");
  EXPECT_THROW(Tokenizer::fromFolder(dir.path()), TokenizerError);
  {
    std::ofstream(dir / "tokenizer.json") << "{\"model\": ";
  }
  try {
    Tokenizer::fromFolder(dir.path());
    ADD_FAILURE() << "loaded";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), TokenizerErrc::invalidFile);
    EXPECT_NE(std::string(e.what()).find("tokenizer.json"), std::string::npos) << e.what();
  }
}

}  // namespace
