#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "PocketTtsTestSupport.hpp"

namespace corvane {
namespace {

using ttstest::sentencePieceModel;
using Ids = std::vector<std::int64_t>;
using ParseKind = SentencePieceProto::ParseError::Kind;

// ▁ (-1), ▁a (-2), a (-0.5), b (-3), ab (-3.5): ids 0 to 4.
SentencePieceTokenizer smallVocabulary() {
  return SentencePieceTokenizer(
      sentencePieceModel({{"\u2581", -1.0f}, {"\u2581a", -2.0f}, {"a", -0.5f}, {"b", -3.0f}, {"ab", -3.5f}}));
}

TEST(SentencePieceTokenizer, SegmentsByBestScoreAndKeepsTheFirstOfEqualCandidates) {
  const SentencePieceTokenizer tokenizer = smallVocabulary();
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {0, 2}},      // ▁ + a (-1.5) beats ▁a (-2)
      {"ab", {0, 4}},     // ▁ + ab and ▁ + a + b both -4.5: ab (start 1) is met before b (start 2)
      {" ", {0, 0}},      // "▁▁"
      {"a c", {0, 2, 0}}, // "c" has no piece and is dropped
      // One uncovered character costs only itself: the rest segments as it would without it.
      {"ab c", {0, 4, 0}},
      {"c ab", {0, 0, 4}},
      {"a\tb", {0, 2, 3}},  // a tab is an ordinary, here uncovered, character
      {"\xFF" "a", {0, 2}},  // ill-formed bytes count as U+FFFD, which has no piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenizer.encode(c.text), c.ids);
  }
  EXPECT_EQ(tokenizer.maxPieceLength, 2);
}

TEST(SentencePieceTokenizer, LaterDuplicatesWinAndLengthsCountScalars) {
  const SentencePieceTokenizer tokenizer(
      sentencePieceModel({{"\u2581", -1.0f}, {"x", -1.0f}, {"x", -2.0f}, {"\u2581\u00E9t\u00E9", -0.5f}}));
  EXPECT_EQ(tokenizer.pieceToId.at("x"), 2);
  EXPECT_EQ(tokenizer.encode("x"), (Ids{0, 2}));
  EXPECT_EQ(tokenizer.maxPieceLength, 4);  // ▁été: four scalars, seven bytes
  EXPECT_EQ(tokenizer.encode("\u00E9t\u00E9"), (Ids{3}));
}

TEST(SentencePieceTokenizer, TokensEndWhereTheirPiecesEndInTheText) {
  using Token = SentencePieceTokenizer::Token;
  const SentencePieceTokenizer tokenizer = smallVocabulary();
  struct Case {
    const char* text;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {{0, 0}, {4, 2}}},                   // the leading "▁" covers no character
      {"c ab", {{0, 0}, {0, 2}, {4, 4}}},         // the dropped "c" goes with the next piece
      {"ab c", {{0, 0}, {4, 2}, {0, 3}}},         // and after the last one, with none
      {"\u00E9 a", {{0, 0}, {0, 3}, {2, 4}}},    // offsets count bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Token> tokens = tokenizer.tokenize(c.text);
    EXPECT_EQ(tokens, c.tokens);
    Ids ids;
    for (const Token& t : tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, tokenizer.encode(c.text));
  }
}

TEST(SentencePieceTokenizer, AGrowingSegmentationEqualsTheWholeTextsAfterEveryAppendAndRewind) {
  // Pieces that span the joins of the appended parts ("ab", "▁a", "b▁"), a character no piece
  // covers ("c") and a two-byte one.
  const SentencePieceTokenizer tokenizer(sentencePieceModel({{"\u2581", -1.0f},
                                                             {"\u2581a", -2.0f},
                                                             {"a", -0.5f},
                                                             {"b", -3.0f},
                                                             {"ab", -3.5f},
                                                             {"b\u2581", -2.5f},
                                                             {"\u00E9", -1.0f},
                                                             {"\u00E9a\u2581b", -1.0f}}));
  const std::vector<std::string> parts = {"a", "b", " ", "c", "\u00E9", "ab", " a", "b b"};
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    SentencePieceTokenizer::Segmentation growing(tokenizer);
    std::string text;
    for (int step = 0; step < 12; ++step) {
      const std::string& part = parts[rng() % parts.size()];
      if (rng() % 4 == 0) {  // an append that is taken back
        const auto mark = growing.mark();
        growing.append(part + "ab c");
        growing.rewind(mark);
      }
      growing.append(part);
      text += part;
      ASSERT_EQ(growing.tokens(), tokenizer.tokenize(text)) << text;
      ASSERT_EQ(growing.tokenCount(), static_cast<std::int64_t>(tokenizer.encode(text).size())) << text;
    }
    growing.clear();
    EXPECT_EQ(growing.tokenCount(), 0);
    growing.append("ab");
    EXPECT_EQ(growing.tokens(), tokenizer.tokenize("ab"));
  }
}

TEST(SentencePieceTokenizer, RefusesAPieceLongerThanItAccepts) {
  // Counted in scalars: 512 two-byte characters are accepted, 513 are not.
  std::string longest;
  for (int i = 0; i < SentencePieceTokenizer::maxAcceptedPieceLength; ++i) longest += "\u00E9";
  const SentencePieceTokenizer accepted(sentencePieceModel({{"\u2581", -1.0f}, {longest, -1.0f}}));
  EXPECT_EQ(accepted.maxPieceLength, 512);
  EXPECT_EQ(accepted.encode(longest), (Ids{0, 1}));
  try {
    SentencePieceTokenizer(sentencePieceModel({{"\u2581", -1.0f}, {longest + "\u00E9", -1.0f}}));
    ADD_FAILURE() << "loaded";
  } catch (const SentencePieceProto::ParseError& e) {
    EXPECT_EQ(e.kind(), ParseKind::pieceTooLong);
  }
}

TEST(SentencePieceTokenizer, PiecesScoredNotANumberOrMinusInfinityAreNeverChosen) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float minusInf = -std::numeric_limits<float>::infinity();
  const SentencePieceTokenizer tokenizer(
      sentencePieceModel({{"\u2581", -1.0f}, {"a", -1.0f}, {"\u2581a", nan}, {"aa", minusInf}}));
  EXPECT_EQ(tokenizer.encode("aa"), (Ids{0, 1, 1}));
}

TEST(SentencePieceTokenizer, AModelWithoutPiecesEncodesNothing) {
  for (const std::string& data : {std::string(), sentencePieceModel({{"", 0.0f}})}) {
    const SentencePieceTokenizer tokenizer(data);
    EXPECT_EQ(tokenizer.maxPieceLength, 0);
    EXPECT_EQ(tokenizer.encode("abc"), Ids{});
  }
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

TEST(SentencePieceProtoParse, RefusesMalformedFilesByCase) {
  struct Case {
    const char* name;
    std::string data;
    ParseKind kind;
  };
  const std::string tenContinuations(10, '\xFF');
  const Case cases[] = {
      {"piece length past the end", bytes({0x0A, 0x05, 'a'}), ParseKind::unexpectedEnd},
      {"eleven-byte varint", bytes({0x08}) + tenContinuations + bytes({0x01}), ParseKind::invalidData},
      {"varint cut short", bytes({0x08, 0x80}), ParseKind::unexpectedEnd},
      {"length of 2^63", bytes({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), ParseKind::unexpectedEnd},
      {"eight bytes cut short", bytes({0x11, 1, 2, 3}), ParseKind::unexpectedEnd},
      {"four bytes cut short", bytes({0x15, 1, 2}), ParseKind::unexpectedEnd},
      {"wire type 3", bytes({0x0B}), ParseKind::invalidData},
      {"wire type 4", bytes({0x0C}), ParseKind::invalidData},
      {"wire type 6 in a piece", bytes({0x0A, 0x01, 0x0E}), ParseKind::invalidData},
      {"wire type 7", bytes({0x0F}), ParseKind::invalidData},
      {"piece text not UTF-8", bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}), ParseKind::invalidUtf8},
      {"surrogate in a piece text", bytes({0x0A, 0x05, 0x0A, 0x03, 0xED, 0xA0, 0x80}), ParseKind::invalidUtf8},
      // The score runs past its piece although the file goes on.
      {"score past its piece", bytes({0x0A, 0x03, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00}), ParseKind::unexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SentencePieceProto::parse(c.data);
      ADD_FAILURE() << "parsed";
    } catch (const SentencePieceProto::ParseError& e) {
      EXPECT_EQ(e, SentencePieceProto::ParseError(c.kind)) << e.what();
    }
  }
}

TEST(SentencePieceProtoParse, SkipsWhatItDoesNotReadAndLetsLaterFieldsWin) {
  std::string score(4, '\0');
  const float two = 2.0f;
  std::memcpy(score.data(), &two, 4);
  const std::string data =
      ttstest::lengthDelimited(2, "trainer") + bytes({0x18, 0x96, 0x01}) +  // a field 2 message and a varint
      bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8}) + bytes({0x2D, 1, 2, 3, 4}) +     // fixed64 and fixed32
      ttstest::lengthDelimited(1, ttstest::lengthDelimited(1, "a") + bytes({0x10, 0x05})) +  // score as a varint
      ttstest::lengthDelimited(1, ttstest::lengthDelimited(1, "b") + bytes({0x15}) + score +
                                      ttstest::lengthDelimited(1, "c") + bytes({0x18, 0x01})) +  // text twice, a type
      ttstest::lengthDelimited(1, "");
  const std::vector<SentencePieceProto::Piece> expected = {{"a", 0.0f}, {"c", 2.0f}, {"", 0.0f}};
  EXPECT_EQ(SentencePieceProto::parse(data), expected);
}

}  // namespace
}  // namespace corvane
