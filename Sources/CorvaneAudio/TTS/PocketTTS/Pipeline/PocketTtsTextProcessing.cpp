// Chunking and normalisation of the synthesiser's text. Text is handled as a sequence of
// characters (extended grapheme clusters, through ICU); token counts come from the tokenizer.

#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace corvane {

namespace {

using Characters = std::vector<std::string>;

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The text's characters, each as UTF-8. Ill-formed bytes become U+FFFD.
Characters characters(std::string_view text) {
  Characters out;
  const icu::UnicodeString unicode = toUnicode(text);
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  if (!iterator) {  // without break data, one character per scalar
    for (std::int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1))
      out.push_back(toUtf8(unicode.tempSubStringBetween(i, unicode.moveIndex32(i, 1))));
    return out;
  }
  iterator->setText(unicode);
  for (std::int32_t start = iterator->first(), end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next())
    out.push_back(toUtf8(unicode.tempSubStringBetween(start, end)));
  return out;
}

std::string join(const Characters& chars, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += chars[i];
  return out;
}

UChar32 firstScalar(std::string_view character) {
  if (character.empty()) return 0;
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(character.data()), i, static_cast<std::int32_t>(character.size()), c);
  return c < 0 ? 0xFFFD : c;
}

bool isNumber(std::string_view character) {
  return u_getIntPropertyValue(firstScalar(character), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(std::string_view character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_ALPHABETIC); }

// Uppercase: a lone scalar by its Unicode property; a longer character when upper-casing keeps
// it and lower-casing changes it.
bool isUppercase(std::string_view character) {
  const icu::UnicodeString unicode = toUnicode(character);
  if (unicode.countChar32() == 1) return u_hasBinaryProperty(unicode.char32At(0), UCHAR_UPPERCASE);
  icu::UnicodeString upper(unicode), lower(unicode);
  upper.toUpper(icu::Locale::getRoot());
  lower.toLower(icu::Locale::getRoot());
  return upper == unicode && lower != unicode;
}

bool isHorizontalWhitespace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
bool isWhitespaceOrNewline(UChar32 c) {
  return isHorizontalWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

// Drops the scalars of the set at both ends.
template <class InSet>
std::string trimmed(std::string_view text, InSet inSet) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !inSet(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !inSet(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string trimHorizontal(std::string_view text) { return trimmed(text, isHorizontalWhitespace); }
std::string trimAll(std::string_view text) { return trimmed(text, isWhitespaceOrNewline); }

// Splits on the space character, dropping empty pieces.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::int64_t tokenCount(const SentencePieceTokenizer& tokenizer, const std::string& text) {
  return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

std::string lowercase(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  unicode.toLower(icu::Locale::getRoot());
  return toUtf8(unicode);
}

std::string uppercase(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return toUtf8(unicode);
}

// Every run of whitespace ("\s+": tab, line breaks, form feed and the Z categories) as one space.
std::string collapseWhitespace(const std::string& text) {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(u"\\s+", 0, status));
    return U_SUCCESS(status) ? std::move(compiled) : nullptr;
  }();
  if (!pattern) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = toUnicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString output = matcher->replaceAll(u" ", status);
  return U_SUCCESS(status) ? toUtf8(output) : text;
}

bool isClauseDelimiter(std::string_view c) { return c == "," || c == ";" || c == ":"; }
bool isTerminator(std::string_view c) { return c == "." || c == "!" || c == "?"; }

// Whether the period at `period` leaves the sentence open: the last word before it (split on
// spaces, within the sentence) is an abbreviation or a single upper-case initial, or a number
// follows it. Only the few characters an abbreviation can have are looked at, so a long run of
// periods costs no more than its length.
bool keepsSentenceGoing(const Characters& chars, std::size_t sentenceStart, std::size_t period) {
  constexpr std::size_t kLongestWord = 8;  // longer than any abbreviation, in any case form
  std::size_t end = period;
  while (end > sentenceStart && chars[end - 1] == " ") --end;
  std::size_t begin = end;
  while (begin > sentenceStart && chars[begin - 1] != " " && end - begin <= kLongestWord) --begin;
  const bool wordComplete = begin == sentenceStart || chars[begin - 1] == " ";
  if (begin == sentenceStart) {  // the sentence's leading blanks are no part of its first word
    while (begin < end && trimHorizontal(chars[begin]).empty()) ++begin;
  }
  if (wordComplete && end - begin <= kLongestWord) {
    const std::string word = join(chars, begin, end);
    if (PocketTtsSynthesizer::abbreviations().contains(lowercase(word))) return true;
    if (end - begin == 1 && isUppercase(chars[begin])) return true;
  }
  return period + 1 < chars.size() && isNumber(chars[period + 1]);
}

}  // namespace

const std::set<std::string, std::less<>>& PocketTtsSynthesizer::abbreviations() {
  static const std::set<std::string, std::less<>> set = {
      "dr",   "mr",  "mrs", "ms",  "prof", "sr",  "jr",  "st",   "vs",  "etc",  "inc", "ltd",
      "co",   "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
      "cpl",  "pvt", "capt", "lt",  "col",  "maj", "cmdr", "adm", "rev", "sen", "rep"};
  return set;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(const std::string& text) {
  const Characters chars = characters(text);
  std::vector<std::string> sentences;
  std::string current;
  std::size_t sentenceStart = 0;  // index of the current sentence's first character
  const auto finish = [&](std::size_t next) {
    std::string sentence = trimHorizontal(current);
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
    current.clear();
    sentenceStart = next;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::string& c = chars[i];
    current += c;
    if (!isTerminator(c)) continue;
    if (c == "." && keepsSentenceGoing(chars, sentenceStart, i)) continue;
    finish(i + 1);
  }
  finish(chars.size());
  return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(const std::string& text) {
  const Characters chars = characters(text);
  std::vector<std::string> clauses;
  std::string current;
  const auto finish = [&] {
    std::string clause = trimHorizontal(current);
    if (!clause.empty()) clauses.push_back(std::move(clause));
    current.clear();
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    current += chars[i];
    if (!isClauseDelimiter(chars[i])) continue;
    // A comma between digits groups them ("1,000").
    const bool digitGroup =
        chars[i] == "," && i > 0 && i + 1 < chars.size() && isNumber(chars[i - 1]) && isNumber(chars[i + 1]);
    if (!digitGroup) finish();
  }
  finish();
  return clauses;
}

namespace {

// A piece of text with its token count, so that no piece is encoded twice.
struct Counted {
  std::string text;
  std::int64_t tokens = 0;
};

std::vector<std::string> texts(std::vector<Counted> pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (Counted& piece : pieces) out.push_back(std::move(piece.text));
  return out;
}

// A run without spaces (of `tokens`) cut between its tokens, each piece as long as it can grow
// within the limit when encoded on its own (it then starts with a "▁" of its own).
std::vector<Counted> splitAtTokenBoundaries(const std::string& run, const std::vector<SentencePieceTokenizer::Token>& tokens,
                                            const SentencePieceTokenizer& tokenizer, std::int64_t maxTokens) {
  const std::string_view text(run);
  std::vector<Counted> pieces;
  SentencePieceTokenizer::Segmentation piece(tokenizer);
  std::size_t from = 0;  // where the piece starts
  std::size_t at = 0;    // where it ends so far
  for (const SentencePieceTokenizer::Token& token : tokens) {
    if (token.end <= at) continue;  // the leading "▁" alone
    const auto mark = piece.mark();
    piece.append(text.substr(at, token.end - at));
    if (piece.tokenCount() > maxTokens && at > from) {
      piece.rewind(mark);
      pieces.push_back({run.substr(from, at - from), piece.tokenCount()});
      piece.clear();
      from = at;
      piece.append(text.substr(at, token.end - at));
    }
    at = token.end;
  }
  piece.append(text.substr(at));  // characters no piece covers
  pieces.push_back({run.substr(from), piece.tokenCount()});
  return pieces;
}

// A chunk that grows by pieces joined with one space. Its segmentation grows with it, so a
// candidate costs the tokenizer only the piece it adds, and a refused one is cut off again.
class GrowingChunk {
 public:
  explicit GrowingChunk(const SentencePieceTokenizer& tokenizer) : segmentation_(tokenizer) {}
  bool empty() const { return text_.empty(); }
  std::int64_t tokens() const { return segmentation_.tokenCount(); }
  std::vector<SentencePieceTokenizer::Token> tokenList() const { return segmentation_.tokens(); }

  void start(const std::string& piece) {
    segmentation_.clear();
    segmentation_.append(piece);
    text_ = piece;
  }
  // Joins `piece` when the chunk stays within the limit.
  bool tryAppend(const std::string& piece, std::int64_t maxTokens) {
    const auto mark = segmentation_.mark();
    segmentation_.append(" ");
    segmentation_.append(piece);
    if (segmentation_.tokenCount() > maxTokens) {
      segmentation_.rewind(mark);
      return false;
    }
    text_ += ' ';
    text_ += piece;
    return true;
  }
  Counted take() {
    Counted out{std::move(text_), tokens()};
    text_.clear();
    segmentation_.clear();
    return out;
  }

 private:
  SentencePieceTokenizer::Segmentation segmentation_;
  std::string text_;
};

// Words of `text` (of `count` tokens) joined greedily within the limit; a word over it alone is
// cut between its tokens.
std::vector<Counted> wordPieces(const std::string& text, std::int64_t count, const SentencePieceTokenizer& tokenizer,
                                std::int64_t maxTokens) {
  const std::vector<std::string> all = words(text);
  if (all.empty() || (all.size() == 1 && count <= maxTokens)) return {{text, count}};
  std::vector<Counted> pieces;
  GrowingChunk current(tokenizer);
  for (const std::string& word : all) {
    if (!current.empty()) {
      if (current.tryAppend(word, maxTokens)) continue;
      pieces.push_back(current.take());
    }
    current.start(word);
    if (current.tokens() > maxTokens) {
      for (Counted& piece : splitAtTokenBoundaries(word, current.tokenList(), tokenizer, maxTokens))
        pieces.push_back(std::move(piece));
      current.take();
    }
  }
  if (!current.empty()) pieces.push_back(current.take());
  return pieces;
}

// Clauses of `sentence` (of `count` tokens) joined greedily within the limit.
std::vector<Counted> sentencePieces(const std::string& sentence, std::int64_t count,
                                    const SentencePieceTokenizer& tokenizer, std::int64_t maxTokens) {
  std::vector<Counted> pieces;
  GrowingChunk current(tokenizer);
  const auto addWordPieces = [&](const std::string& clause, std::int64_t tokens) {
    for (Counted& piece : wordPieces(clause, tokens, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
  };
  for (const std::string& clause : PocketTtsSynthesizer::splitAtClauseBoundaries(sentence)) {
    if (!current.empty()) {
      if (current.tryAppend(clause, maxTokens)) continue;
      pieces.push_back(current.take());
    }
    if (clause == sentence && count > maxTokens) {  // one clause: counted already
      addWordPieces(clause, count);
      continue;
    }
    current.start(clause);
    if (current.tokens() > maxTokens) addWordPieces(clause, current.take().tokens);
  }
  if (!current.empty()) pieces.push_back(current.take());
  if (pieces.empty()) pieces.push_back({sentence, count});
  return pieces;
}

}  // namespace

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(const std::string& text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     std::int64_t maxTokens) {
  return texts(wordPieces(text, tokenCount(tokenizer, text), tokenizer, maxTokens));
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(const std::string& sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      std::int64_t maxTokens) {
  return texts(sentencePieces(sentence, tokenCount(tokenizer, sentence), tokenizer, maxTokens));
}

std::vector<std::string> PocketTtsSynthesizer::chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                                         std::int64_t maxTokens) {
  const std::string whole = trimAll(text);
  const std::int64_t wholeTokens = tokenCount(tokenizer, whole);
  if (wholeTokens <= maxTokens) return {whole};

  std::vector<Counted> pieces;
  for (std::string& sentence : splitSentences(whole)) {
    const std::int64_t tokens = sentence == whole ? wholeTokens : tokenCount(tokenizer, sentence);
    if (tokens <= maxTokens) {
      pieces.push_back({std::move(sentence), tokens});
    } else {
      for (Counted& piece : sentencePieces(sentence, tokens, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
    }
  }

  std::vector<std::string> chunks;
  GrowingChunk current(tokenizer);
  for (const Counted& piece : pieces) {
    if (!current.empty()) {
      if (current.tryAppend(piece.text, maxTokens)) continue;
      chunks.push_back(current.take().text);
    }
    current.start(piece.text);
  }
  if (!current.empty()) chunks.push_back(current.take().text);
  if (chunks.empty()) chunks.push_back(whole);
  return chunks;
}

std::pair<std::string, std::int64_t> PocketTtsSynthesizer::normalizeText(const std::string& text) {
  std::string normalized = collapseWhitespace(trimAll(text));
  Characters chars = characters(normalized);
  while (!chars.empty() && isClauseDelimiter(chars.back())) chars.pop_back();
  chars = characters(trimHorizontal(join(chars, 0, chars.size())));
  if (!chars.empty() && isLetter(chars.front())) chars.front() = uppercase(chars.front());
  normalized = join(chars, 0, chars.size());
  if (!chars.empty() && !isTerminator(chars.back())) normalized += '.';
  if (static_cast<std::int64_t>(words(normalized).size()) < PocketTtsConstants::shortTextWordThreshold)
    return {std::string(8, ' ') + normalized, PocketTtsConstants::shortTextPadFrames};
  return {normalized, PocketTtsConstants::longTextExtraFrames};
}

}  // namespace corvane
