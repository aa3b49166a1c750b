#include <gtest/gtest.h>

#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "PocketTtsTestSupport.hpp"

namespace corvane {
namespace {

using S = PocketTtsSynthesizer;
using Strings = std::vector<std::string>;

// One piece per printable ASCII character, and "▁": a text costs one token per character plus one.
SentencePieceTokenizer characterTokenizer() {
  std::vector<std::pair<std::string, float>> pieces = {{"\u2581", -1.0f}};
  for (char c = 33; c < 127; ++c) pieces.push_back({std::string(1, c), -1.0f});
  return SentencePieceTokenizer(ttstest::sentencePieceModel(pieces));
}

TEST(PocketTtsText, NormalisesForSpeaking) {
  struct Case {
    std::string text;
    std::string spoken;
    std::int64_t framesAfterEos;
  };
  const std::string pad(8, ' ');
  const Case cases[] = {
      {"hello world, ", pad + "Hello world.", 3},
      {"The quick brown fox jumps", "The quick brown fox jumps.", 1},
      {"  a\n\nb;;", pad + "A b.", 3},
      {"123 apples are here now", "123 apples are here now.", 1},
      {"", pad, 3},
      {" \t\n ", pad, 3},
      {"wait\u2026", pad + "Wait\u2026.", 3},
      {"\u00DFtra\u00DFe", pad + "SStra\u00DFe.", 3},  // the first letter's upper case is two letters
      {"why?", pad + "Why?", 3},
      {"one\ttwo\u2003three   four five", "One two three four five.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(S::normalizeText(c.text), std::make_pair(c.spoken, c.framesAfterEos));
  }
}

TEST(PocketTtsText, SplitsSentencesAndClauses) {
  struct Case {
    std::string text;
    Strings sentences;
  };
  const Case sentences[] = {
      {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
      {"J. R. Tolkien wrote it.", {"J. R. Tolkien wrote it."}},
      {"Pi is 3.14 today.", {"Pi is 3.14 today."}},
      {"Wait...", {"Wait.", ".", "."}},
      {"Really?!", {"Really?", "!"}},
      {"  Ask MR. X. Then go  ", {"Ask MR. X. Then go"}},
      {"no end", {"no end"}},
      {"a.\n b.", {"a.", "\n b."}},  // line breaks are not trimmed here
  };
  for (const Case& c : sentences) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(S::splitSentences(c.text), c.sentences);
  }
  const Case clauses[] = {
      {"It costs 1,000 dollars, more or less", {"It costs 1,000 dollars,", "more or less"}},
      {"Meet at 10:30", {"Meet at 10:", "30"}},
      {"a;b , c", {"a;", "b ,", "c"}},
  };
  for (const Case& c : clauses) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(S::splitAtClauseBoundaries(c.text), c.sentences);
  }
}

TEST(PocketTtsText, ChunksAtSentenceClauseAndWordBreaksWithinTheLimit) {
  const SentencePieceTokenizer tokenizer = characterTokenizer();
  // At most 10 tokens: "▁" plus 9 characters (spaces count, as "▁").
  struct Case {
    std::string text;
    Strings chunks;
  };
  const Case cases[] = {
      {"  Hi. Yo.\n", {"Hi. Yo."}},                                // within the limit: one chunk, trimmed
      {"Wait... Go now.", {"Wait. . .", "Go now."}},                // sentences merged greedily
      {"aa bb, cc dd, ee", {"aa bb,", "cc dd, ee"}},                // clauses
      {"aaa bbb ccc ddd", {"aaa bbb", "ccc ddd"}},                  // words
      // A run without spaces over the limit is cut between its tokens; a piece after the first
      // costs a "▁" of its own. Characters no piece covers stay in the text.
      {"abcdefghijklmnop", {"abcdefghi", "jklmnop"}},
      {"x abcdefghijklmnop y", {"x", "abcdefghi", "jklmnop y"}},
      {"abcdefgh\u00E9ijklmnop", {"abcdefgh\u00E9i", "jklmnop"}},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {"aaaaaaaaa", "aaaaaaaaa", "aaaaaaaaa", "aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(S::chunkText(c.text, tokenizer, 10), c.chunks);
  }
  EXPECT_EQ(S::chunkText(" \n", tokenizer, 10), Strings{""});
  EXPECT_EQ(S::splitAtWordBoundaries("abcdefghijklmnop", tokenizer, 10), (Strings{"abcdefghi", "jklmnop"}));
}

TEST(PocketTtsText, LongRunsOfPeriodsSplitInLinearTime) {
  // Initials and decimals keep one sentence going; each period must not rescan the sentence.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "3.";
  text += "5 end.";
  const Strings sentences = S::splitSentences(text);
  ASSERT_EQ(sentences.size(), 1u);
  EXPECT_EQ(sentences[0].size(), text.size());
}

TEST(PocketTtsText, FrameBudgetFollowsTheWordCount) {
  EXPECT_EQ(S::estimateMaxFrames(""), 25);
  EXPECT_EQ(S::estimateMaxFrames("   "), 25);
  EXPECT_EQ(S::estimateMaxFrames("one"), 37);
  EXPECT_EQ(S::estimateMaxFrames("a b c d e f g h i j"), 150);
  EXPECT_EQ(S::estimateMaxFrames("  a  b "), 50);
}

}  // namespace
}  // namespace corvane
