// Normalizers: rewrite the text before it is split.

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstring>

#include "Platform/Tokenizers/Components.hpp"
#include "Platform/Tokenizers/Regex.hpp"
#include "Platform/Tokenizers/Unicode.hpp"

namespace platform::tokenizers {

namespace {

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(unicode::Form form) : form_(form) {}
  std::string normalize(std::string text) const override { return unicode::normalize(text, form_); }

 private:
  unicode::Form form_;
};

class Lowercase final : public Normalizer {
 public:
  std::string normalize(std::string text) const override { return unicode::lowercase(text); }
};

std::string stripMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::next(text, i);
    if (!unicode::isMark(c)) out.append(text.substr(at, i - at));
  }
  return out;
}

class StripAccents final : public Normalizer {
 public:
  std::string normalize(std::string text) const override { return stripMarks(text); }
};

std::string_view trim(std::string_view text, bool left, bool right) {
  if (left) {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = i;
      if (!unicode::isWhitespace(unicode::next(text, j))) break;
      i = j;
    }
    text.remove_prefix(i);
  }
  if (right) {
    while (!text.empty()) {
      std::size_t start = text.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      std::size_t j = start;
      if (!unicode::isWhitespace(unicode::next(text, j))) break;
      text.remove_suffix(text.size() - start);
    }
  }
  return text;
}

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(std::string text) const override { return std::string(trim(text, left_, right_)); }

 private:
  bool left_, right_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string normalize(std::string text) const override { return text.empty() ? text : prefix_ + text; }

 private:
  std::string prefix_;
};

std::string replaceString(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

class Replace final : public Normalizer {
 public:
  Replace(const Json& j) {
    const Json& pattern = j.at("pattern");
    content_ = stringField(j, "content");
    if (pattern.contains("String")) {
      literal_ = pattern.at("String").get<std::string>();
    } else if (pattern.contains("Regex")) {
      regex_ = std::make_unique<Regex>(pattern.at("Regex").get<std::string>());
    } else {
      invalid("Replace pattern is neither String nor Regex");
    }
  }
  std::string normalize(std::string text) const override {
    return regex_ ? regex_->replaceAll(text, content_) : replaceString(text, literal_, content_);
  }

 private:
  std::string literal_, content_;
  std::unique_ptr<Regex> regex_;
};

class Bert final : public Normalizer {
 public:
  explicit Bert(const Json& j)
      : clean_(boolField(j, "clean_text", true)),
        chinese_(boolField(j, "handle_chinese_chars", true)),
        lowercase_(boolField(j, "lowercase", true)) {
    stripAccents_ = j.contains("strip_accents") && !j["strip_accents"].is_null() ? boolField(j, "strip_accents", false)
                                                                                   : lowercase_;
  }
  std::string normalize(std::string text) const override {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t at = i;
      const char32_t c = unicode::next(text, i);
      if (clean_) {
        if (c == 0 || c == unicode::kReplacement || unicode::isControl(c)) continue;
        if (unicode::isWhitespace(c)) {
          out.push_back(' ');
          continue;
        }
      }
      if (chinese_ && unicode::isCjk(c)) {
        out.push_back(' ');
        out.append(text, at, i - at);
        out.push_back(' ');
        continue;
      }
      out.append(text, at, i - at);
    }
    if (stripAccents_) out = stripMarks(unicode::normalize(out, unicode::Form::nfd));
    if (lowercase_) out = unicode::lowercase(out);
    return out;
  }

 private:
  bool clean_, chinese_, lowercase_, stripAccents_;
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char b : text) out += byteToChars(b);
    return out;
  }
};

// The SentencePiece character map: a double-array trie over UTF-8 followed by the replacement
// strings, each ending with NUL.
class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(const Json& j) {
    const Json& map = j.contains("precompiled_charsmap") ? j["precompiled_charsmap"] : Json();
    if (map.is_null()) return;
    const std::string blob = base64(map.get<std::string>());
    if (blob.empty()) return;
    if (blob.size() < 4) invalid("Precompiled charsmap is truncated");
    uint32_t trieBytes = 0;
    std::memcpy(&trieBytes, blob.data(), 4);
    if (trieBytes % 4 != 0 || trieBytes > blob.size() - 4) invalid("Precompiled charsmap has a bad trie size");
    units_.resize(trieBytes / 4);
    std::memcpy(units_.data(), blob.data() + 4, trieBytes);
    normalized_ = blob.substr(4 + trieBytes);
  }

  std::string normalize(std::string text) const override {
    if (units_.empty()) return text;
    std::string out;
    out.reserve(text.size());
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return text;
    it->setText(u);
    // Grapheme boundaries in UTF-16 units; walk the UTF-8 text alongside.
    std::size_t byte = 0;
    int32_t unit = 0;
    for (int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next()) {
      const std::size_t start = byte;
      while (unit < next) {
        const char32_t c = unicode::next(text, byte);
        unit += c >= 0x10000 ? 2 : 1;
      }
      const std::string_view grapheme(text.data() + start, byte - start);
      if (grapheme.size() < 6) {
        if (const auto hit = transform(grapheme)) {
          out.append(*hit);
          continue;
        }
      }
      for (std::size_t i = 0; i < grapheme.size();) {
        const std::size_t at = i;
        unicode::next(grapheme, i);
        const std::string_view ch = grapheme.substr(at, i - at);
        if (const auto hit = transform(ch)) {
          out.append(*hit);
        } else {
          out.append(ch);
        }
      }
    }
    return out;
  }

 private:
  static std::string base64(const std::string& in) {
    auto value = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+' || c == '-') return 62;
      if (c == '/' || c == '_') return 63;
      return -1;
    };
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
      if (c == '=' || c == '\n' || c == '\r') continue;
      const int v = value(c);
      if (v < 0) invalid("Precompiled charsmap is not base64");
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    return out;
  }

  // The replacement of `key` when the map holds exactly that key.
  std::optional<std::string_view> transform(std::string_view key) const {
    auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
    auto label = [](uint32_t unit) { return unit & ((1u << 31) | 0xFF); };
    auto hasLeaf = [](uint32_t unit) { return ((unit >> 8) & 1) == 1; };
    auto value = [](uint32_t unit) { return unit & ((1u << 31) - 1); };
    std::size_t pos = 0;
    uint32_t unit = units_[0];
    pos ^= offset(unit);
    for (unsigned char c : key) {
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
    }
    if (!hasLeaf(unit)) return std::nullopt;
    const std::size_t at = value(units_[pos]);
    if (at >= normalized_.size()) return std::nullopt;
    const std::size_t end = normalized_.find('\0', at);
    return std::string_view(normalized_).substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  std::vector<uint32_t> units_;
  std::string normalized_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  std::string normalize(std::string text) const override {
    for (const auto& p : parts_) text = p->normalize(std::move(text));
    return text;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const Json& j, int depth) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) invalid("normalizer is not an object");
  if (depth > kMaxNesting) throw TokenizerError(TokenizerErrc::limit, "normalizers nested too deeply");
  const std::string type = stringField(j, "type");
  if (type == "NFC") return std::make_unique<UnicodeForm>(unicode::Form::nfc);
  if (type == "NFD") return std::make_unique<UnicodeForm>(unicode::Form::nfd);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(unicode::Form::nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(unicode::Form::nfkd);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") return std::make_unique<Strip>(boolField(j, "strip_left", true), boolField(j, "strip_right", true));
  if (type == "Prepend") return std::make_unique<Prepend>(stringField(j, "prepend"));
  if (type == "Replace") return std::make_unique<Replace>(j);
  if (type == "BertNormalizer") return std::make_unique<Bert>(j);
  if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  if (type == "Precompiled") return std::make_unique<Precompiled>(j);
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& n : j.at("normalizers"))
      if (auto p = makeNormalizer(n, depth + 1)) parts.push_back(std::move(p));
    return std::make_unique<Sequence>(std::move(parts));
  }
  throw TokenizerError(TokenizerErrc::unsupported, "normalizer type " + type);
}

}  // namespace platform::tokenizers
