// The real tokenizers (and the Whisper-style fixture) against the JavaScript implementation of
// the same format, run under node in the same test: ids must be identical, text byte for byte.

#include <gtest/gtest.h>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/PlatformTokenizersTests/Oracle.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using platform::tokenizers::Tokenizer;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = {
      "Hello world! This is a test of the tokenizer.",
      "  leading spaces, trailing spaces   ",
      "Line one\nLine two\n\n\nLine five\r\nWindows line\ttab\t\ttabs",
      "I'm sure you've seen it; they'll say it's what we'd do. DON'T SHOUT",
      "Die Größe der Äpfel überrascht Müller: Straße, Fußgänger, Ärger.",
      "L'été dernier, nous étions à Besançon — où ça ? « Très bien » !",
      "我们今天讨论了项目的进度，下周再开会。",
      "東京は晴れです。カタカナとひらがな、漢字を混ぜた文章。",
      "Emoji: 😀👍🏽👨‍👩‍👧‍👦 🇩🇪 ❤️ and ✨sparkles✨",
      "def f(x):\n    return {\"a\": [1, 2, 3], 'b': x ** 2}  # comment\n\nint main() { return 0; }",
      "Numbers 1234567890 3.14159 1,000,000 and 2024-12-31T23:59:59Z",
      "     \n\n   \t  \n",
      "a  b   c    d     e",
      "",
      " ",
      "Mixed: English, Deutsch, français, 中文, 日本語, 한국어, русский, العربية, עברית, ελληνικά.",
      "Control \x01\x7f chars and zero\xe2\x80\x8bwidth and NBSP\xc2\xa0here and combining e\xcc\x81 vs \xc3\xa9",
      "https://example.com/path?query=1&b=%20x#frag user@example.org",
      "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n",
      "text <s> with </s> markers <unk> and <bos>x<eos> <start_of_turn>user\nhi<end_of_turn>",
      "<|endoftext|><|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello world.<|0.00|>",
      "repeated <|im_end|><|im_end|> specials and <|im_start |> near misses <|im_start",
      "ＦＵＬＬＷＩＤＴＨ ﬁ ligature ① ² ℌ",
      "The quick brown fox jumps over the lazy dog. THE QUICK BROWN FOX. tHe QuIcK.",
  };
  return texts;
}

struct Case {
  std::string name;
  std::filesystem::path folder;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class OracleTest : public testing::TestWithParam<Case> {};

TEST_P(OracleTest, EncodesAndDecodesTheCorpusLikeTheReference) {
  const Case& c = GetParam();
  ASSERT_TRUE(std::filesystem::exists(c.folder / "tokenizer.json")) << c.folder << " missing; run scripts/bootstrap";
  const auto tokenizer = Tokenizer::fromFolder(c.folder);

  std::vector<std::vector<int>> encoded, plain;
  for (const auto& text : corpus()) {
    encoded.push_back(tokenizer->encode(text));
    plain.push_back(tokenizer->encode(text, false));
  }
  // Decode every encoding, then cut ones whose ends split a character's bytes.
  std::vector<std::vector<int>> ids = encoded;
  for (const auto& e : plain)
    for (std::size_t n = 1; n < e.size() && n < 12; ++n) ids.emplace_back(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(n));
  ids.push_back({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 200, 201, 202});

  const auto config = c.folder / "tokenizer_config.json";
  const auto oracle = tokenizertests::runOracle((c.folder / "tokenizer.json").string(),
                                                std::filesystem::exists(config) ? nlohmann::json(config.string()) : nlohmann::json(),
                                                corpus(), ids);
  ASSERT_EQ(oracle.encode.size(), corpus().size());
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    EXPECT_EQ(encoded[i], oracle.encode[i]) << "encode: " << corpus()[i];
    EXPECT_EQ(plain[i], oracle.encodePlain[i]) << "encode without specials: " << corpus()[i];
  }
  ASSERT_EQ(oracle.decode.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(tokenizer->decode(ids[i]), oracle.decode[i]) << "decode #" << i << " " << testing::PrintToString(ids[i]);
    EXPECT_EQ(tokenizer->decode(ids[i], true), oracle.decodeSkip[i]) << "decode skipping specials #" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(TokenizerReal, OracleTest,
                         testing::Values(Case{"qwen3", testsupport::depsDir() / "tokenizers/qwen3"},
                                         Case{"gemma3", testsupport::depsDir() / "tokenizers/gemma3"},
                                         Case{"llama2", testsupport::depsDir() / "tokenizers/llama2"},
                                         Case{"whisper", testsupport::fixturesDir() / "whisper_tokenizer"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
