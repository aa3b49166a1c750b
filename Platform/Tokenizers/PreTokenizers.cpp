// Pre-tokenizers: split the normalized text into the words the model sees.

#include <array>

#include "Platform/Tokenizers/Components.hpp"
#include "Platform/Tokenizers/Regex.hpp"
#include "Platform/Tokenizers/Unicode.hpp"

namespace platform::tokenizers {

namespace {

struct ByteTable {
  std::array<std::string, 256> chars;
  std::array<int, 512> bytes{};  // indexed by code point, which is below 512 for this table
  ByteTable() {
    bytes.fill(-1);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      unicode::append(chars[static_cast<std::size_t>(b)], c);
      bytes[c] = b;
    }
  }
};
const ByteTable& byteTable() {
  static const ByteTable table;
  return table;
}

enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

Behavior parseBehavior(const Json& j, Behavior fallback) {
  if (!j.contains("behavior")) return fallback;
  const std::string b = stringField(j, "behavior");
  if (b == "Removed") return Behavior::removed;
  if (b == "Isolated") return Behavior::isolated;
  if (b == "MergedWithPrevious") return Behavior::mergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::mergedWithNext;
  if (b == "Contiguous") return Behavior::contiguous;
  throw TokenizerError(TokenizerErrc::unsupported, "split behavior " + b);
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Splits `piece` around `matches` (sorted, disjoint, non-empty) as `behavior` says.
void splitPiece(Piece&& piece, const Ranges& matches, Behavior behavior, bool invert, std::vector<Piece>& out) {
  struct Part {
    std::size_t begin, end;
    bool match;
  };
  std::vector<Part> parts;
  parts.reserve(matches.size() * 2 + 1);
  std::size_t at = 0;
  for (const auto& [b, e] : matches) {
    if (b > at) parts.push_back({at, b, invert});
    parts.push_back({b, e, !invert});
    at = e;
  }
  if (at < piece.text.size()) parts.push_back({at, piece.text.size(), invert});

  std::vector<Part> merged;
  merged.reserve(parts.size());
  switch (behavior) {
    case Behavior::removed:
      for (const auto& p : parts)
        if (!p.match) merged.push_back(p);
      break;
    case Behavior::isolated:
      merged = parts;
      break;
    case Behavior::mergedWithPrevious: {
      bool previousMatch = false;
      for (const auto& p : parts) {
        if (p.match && !previousMatch && !merged.empty()) {
          merged.back().end = p.end;
        } else {
          merged.push_back(p);
        }
        previousMatch = p.match;
      }
      break;
    }
    case Behavior::mergedWithNext: {
      bool previousMatch = false;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->match && !previousMatch && !merged.empty()) {
          merged.back().begin = it->begin;
        } else {
          merged.push_back(*it);
        }
        previousMatch = it->match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    }
    case Behavior::contiguous: {
      bool previousMatch = false;
      for (const auto& p : parts) {
        if (p.match == previousMatch && !merged.empty()) {
          merged.back().end = p.end;
        } else {
          merged.push_back(p);
        }
        previousMatch = p.match;
      }
      break;
    }
  }
  if (merged.size() == 1 && merged[0].begin == 0 && merged[0].end == piece.text.size()) {
    out.push_back(std::move(piece));
    return;
  }
  for (const auto& p : merged)
    out.push_back({piece.text.substr(p.begin, p.end - p.begin), piece.first && p.begin == 0});
}

template <class Predicate>
Ranges charMatches(std::string_view text, Predicate predicate) {
  Ranges r;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (predicate(unicode::next(text, i))) r.emplace_back(at, i);
  }
  return r;
}

Ranges stringMatches(std::string_view text, std::string_view needle) {
  Ranges r;
  if (needle.empty()) return r;
  for (std::size_t at = 0, hit; (hit = text.find(needle, at)) != std::string_view::npos; at = hit + needle.size())
    r.emplace_back(hit, hit + needle.size());
  return r;
}

// Applies `split` to every piece; `split` returns the matches in one piece's text.
template <class Finder>
void splitAll(std::vector<Piece>& pieces, Finder finder, Behavior behavior, bool invert) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (auto& p : pieces) {
    const Ranges m = finder(std::string_view(p.text));
    splitPiece(std::move(p), m, behavior, invert, out);
  }
  pieces = std::move(out);
}

// Isolated split: the matches and the text between them, in order, none empty.
template <class Sink>
void isolated(const Regex& regex, std::string_view text, Sink&& sink) {
  std::size_t at = 0;
  regex.forEach(text, [&](std::size_t b, std::size_t e) {
    if (b > at) sink(text.substr(at, b - at));
    sink(text.substr(b, e - b));
    at = e;
  });
  if (at < text.size()) sink(text.substr(at));
}

constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  explicit ByteLevel(const Json& j) : prefixSpace_(boolField(j, "add_prefix_space", true)) {
    if (boolField(j, "use_regex", true)) regex_ = std::make_unique<Regex>(kGpt2Pattern);
  }
  void split(std::vector<Piece>& pieces) const override {
    if (prefixSpace_)
      for (auto& p : pieces)
        if (p.text.empty() || p.text[0] != ' ') p.text.insert(0, 1, ' ');
    if (regex_) splitAll(pieces, [this](std::string_view t) { return regex_->find(t); }, Behavior::isolated, false);
    for (auto& p : pieces) {
      std::string mapped;
      mapped.reserve(p.text.size() * 2);
      for (unsigned char b : p.text) mapped += byteToChars(b);
      p.text = std::move(mapped);
    }
  }
  bool byteLevelOnly() const override { return !regex_ && !prefixSpace_; }
  bool stream(std::string_view text, const WordSink& sink) const override {
    std::string spaced;
    if (prefixSpace_ && (text.empty() || text[0] != ' ')) {
      spaced = " ";
      spaced.append(text);
      text = spaced;
    }
    std::string mapped;
    auto emit = [&](std::string_view word) {
      mapped.clear();
      for (unsigned char b : word) mapped += byteToChars(b);
      sink(mapped);
    };
    if (!regex_) {
      if (!text.empty()) emit(text);
      return true;
    }
    isolated(*regex_, text, emit);
    return true;
  }

 private:
  bool prefixSpace_;
  std::unique_ptr<Regex> regex_;
};

class Split final : public PreTokenizer {
 public:
  explicit Split(const Json& j)
      : behavior_(parseBehavior(j, Behavior::isolated)), invert_(boolField(j, "invert", false)) {
    const Json& pattern = j.at("pattern");
    if (pattern.contains("String")) {
      literal_ = pattern.at("String").get<std::string>();
    } else if (pattern.contains("Regex")) {
      regex_ = std::make_unique<Regex>(pattern.at("Regex").get<std::string>());
    } else {
      invalid("Split pattern is neither String nor Regex");
    }
  }
  bool stream(std::string_view text, const WordSink& sink) const override {
    if (!regex_ || behavior_ != Behavior::isolated || invert_) return false;
    isolated(*regex_, text, sink);
    return true;
  }
  void split(std::vector<Piece>& pieces) const override {
    if (regex_) {
      splitAll(pieces, [this](std::string_view t) { return regex_->find(t); }, behavior_, invert_);
    } else {
      splitAll(pieces, [this](std::string_view t) { return stringMatches(t, literal_); }, behavior_, invert_);
    }
  }

 private:
  Behavior behavior_;
  bool invert_;
  std::string literal_;
  std::unique_ptr<Regex> regex_;
};

class Metaspace final : public PreTokenizer {
 public:
  enum class Scheme { always, first, never };
  explicit Metaspace(const Json& j) : split_(boolField(j, "split", true)) {
    std::string r = stringField(j, "replacement", "\xE2\x96\x81");
    if (unicode::countChars(r) != 1) invalid("Metaspace replacement must be one character");
    replacement_ = std::move(r);
    if (j.contains("prepend_scheme") && !j["prepend_scheme"].is_null()) {
      const std::string s = stringField(j, "prepend_scheme");
      scheme_ = s == "always" ? Scheme::always : s == "first" ? Scheme::first : s == "never" ? Scheme::never
                                                                                          : throw TokenizerError(TokenizerErrc::unsupported, "prepend_scheme " + s);
    } else {
      scheme_ = boolField(j, "add_prefix_space", true) ? Scheme::always : Scheme::never;
    }
  }
  void split(std::vector<Piece>& pieces) const override {
    for (auto& p : pieces) {
      std::string t;
      t.reserve(p.text.size() + 3);
      for (char c : p.text) {
        if (c == ' ') {
          t += replacement_;
        } else {
          t.push_back(c);
        }
      }
      const bool prepend = scheme_ == Scheme::always || (scheme_ == Scheme::first && p.first);
      if (prepend && t.rfind(replacement_, 0) != 0) t.insert(0, replacement_);
      p.text = std::move(t);
    }
    if (split_)
      splitAll(pieces, [this](std::string_view t) { return stringMatches(t, replacement_); }, Behavior::mergedWithNext,
               false);
  }

 private:
  std::string replacement_;
  Scheme scheme_ = Scheme::always;
  bool split_;
};

class Whitespace final : public PreTokenizer {
 public:
  Whitespace() : regex_(R"(\w+|[^\w\s]+)") {}
  void split(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [this](std::string_view t) { return regex_.find(t); }, Behavior::removed, true);
  }

 private:
  Regex regex_;
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  void split(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [](std::string_view t) { return charMatches(t, unicode::isWhitespace); }, Behavior::removed, false);
  }
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(const Json& j) : behavior_(parseBehavior(j, Behavior::isolated)) {}
  void split(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [](std::string_view t) { return charMatches(t, unicode::isPunctuation); }, behavior_, false);
  }

 private:
  Behavior behavior_;
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(const Json& j) : individual_(boolField(j, "individual_digits", false)) {}
  void split(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [](std::string_view t) { return charMatches(t, [](char32_t c) { return c >= '0' && c <= '9'; }); },
             individual_ ? Behavior::isolated : Behavior::contiguous, false);
  }

 private:
  bool individual_;
};

class CharDelimiterSplit final : public PreTokenizer {
 public:
  explicit CharDelimiterSplit(const Json& j) : delimiter_(stringField(j, "delimiter")) {
    if (unicode::countChars(delimiter_) != 1) invalid("CharDelimiterSplit delimiter must be one character");
  }
  void split(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [this](std::string_view t) { return stringMatches(t, delimiter_); }, Behavior::removed, false);
  }

 private:
  std::string delimiter_;
};

class BertPreTokenizer final : public PreTokenizer {
 public:
  void split(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [](std::string_view t) { return charMatches(t, unicode::isWhitespace); }, Behavior::removed, false);
    splitAll(pieces, [](std::string_view t) { return charMatches(t, unicode::isPunctuation); }, Behavior::isolated, false);
  }
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  bool stream(std::string_view text, const WordSink& sink) const override {
    if (parts_.size() == 1) return parts_[0]->stream(text, sink);
    if (parts_.size() != 2 || !parts_[1]->byteLevelOnly()) return false;
    std::string mapped;
    return parts_[0]->stream(text, [&](std::string_view word) {
      mapped.clear();
      for (unsigned char b : word) mapped += byteToChars(b);
      sink(mapped);
    });
  }
  void split(std::vector<Piece>& pieces) const override {
    for (const auto& p : parts_) p->split(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

const std::string& byteToChars(unsigned char b) { return byteTable().chars[b]; }

int charToByte(char32_t c) { return c < 512 ? byteTable().bytes[c] : -1; }

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& j, int depth) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) invalid("pre_tokenizer is not an object");
  if (depth > kMaxNesting) throw TokenizerError(TokenizerErrc::limit, "pre-tokenizers nested too deeply");
  const std::string type = stringField(j, "type");
  if (type == "ByteLevel") return std::make_unique<ByteLevel>(j);
  if (type == "Split") return std::make_unique<Split>(j);
  if (type == "Metaspace") return std::make_unique<Metaspace>(j);
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Punctuation") return std::make_unique<Punctuation>(j);
  if (type == "Digits") return std::make_unique<Digits>(j);
  if (type == "CharDelimiterSplit") return std::make_unique<CharDelimiterSplit>(j);
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& p : j.at("pretokenizers"))
      if (auto made = makePreTokenizer(p, depth + 1)) parts.push_back(std::move(made));
    return std::make_unique<Sequence>(std::move(parts));
  }
  throw TokenizerError(TokenizerErrc::unsupported, "pre-tokenizer type " + type);
}

}  // namespace platform::tokenizers
