#include "Platform/Json5/Json5.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::json5 {

std::string_view Message(Json5Errc code) {
  switch (code) {
    case Json5Errc::syntax: return "the JSON5 text is malformed";
    case Json5Errc::limit: return "the JSON5 text is too large or too deeply nested";
  }
  return "unknown JSON5 error";
}

namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kIndexFrom = 16;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool isIdentifierPart(unsigned char c) { return isIdentifierStart(c) || isDigit(static_cast<char>(c)); }

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json document() {
    if (s_.size() > kMaxBytes) fail(Json5Errc::limit, "the text is longer than " + std::to_string(kMaxBytes) + " bytes");
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skipSpace();
    Json value = parseValue(0);
    skipSpace();
    if (pos_ < s_.size()) fail(Json5Errc::syntax, "unexpected text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(Json5Errc code, const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw Json5Error(code, "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool startsWith(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // Decodes one UTF-8 sequence at pos_ without moving; 0 length when it is not valid UTF-8.
  std::pair<std::uint32_t, std::size_t> codePointAt(std::size_t at) const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(at + i < s_.size() ? s_[at + i] : 0); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    std::uint32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) length = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) length = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) length = 4, cp = b0 & 0x07, min = 0x10000;
    else return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned char b = byte(i);
      if ((b & 0xC0) != 0x80) return {0, 0};
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
  }

  void skipSpace() {
    while (!atEnd()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        while (!atEnd() && peek() != '\n' && peek() != '\r') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        const std::size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) fail(Json5Errc::syntax, "a comment is not closed");
        pos_ = close + 2;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const auto [cp, length] = codePointAt(pos_);
        if (cp == 0xA0 || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 || cp == 0x1680 ||
            (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000)
          pos_ += length;
        else
          return;
      } else {
        return;
      }
    }
  }

  Json parseValue(std::size_t depth) {
    if (atEnd()) fail(Json5Errc::syntax, "a value is missing");
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) fail(Json5Errc::limit, "nesting is deeper than " + std::to_string(kMaxDepth));
      return c == '{' ? parseObject(depth + 1) : parseArray(depth + 1);
    }
    if (c == '"' || c == '\'') return parseString();
    if (startsWith("true")) return word("true", true);
    if (startsWith("false")) return word("false", false);
    if (startsWith("null")) return word("null", nullptr);
    if (isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'I' || c == 'N') return parseNumber();
    fail(Json5Errc::syntax, std::string("unexpected character '") + c + "'");
  }

  Json word(std::string_view text, Json value) {
    pos_ += text.size();
    if (!atEnd() && isIdentifierPart(static_cast<unsigned char>(peek()))) {
      pos_ -= text.size();
      fail(Json5Errc::syntax, "unexpected identifier");
    }
    return value;
  }

  Json parseObject(std::size_t depth) {
    ++pos_;  // '{'
    Json object = Json::object();
    // The ordered map looks keys up one by one; members are appended to its vector directly and
    // duplicates found through an index once the object grows, so large objects read in linear time.
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
    std::unordered_map<std::string, std::size_t> index;
    const auto add = [&](std::string key, Json value) {
      if (members.size() < kIndexFrom) {
        for (auto& member : members)
          if (member.first == key) return void(member.second = std::move(value));
        members.emplace_back(std::move(key), std::move(value));
        if (members.size() == kIndexFrom)
          for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        return;
      }
      const auto [it, inserted] = index.emplace(key, members.size());
      if (!inserted) return void(members[it->second].second = std::move(value));
      members.emplace_back(std::move(key), std::move(value));
    };
    for (;;) {
      skipSpace();
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      std::string key = parseKey();
      skipSpace();
      if (peek() != ':') fail(Json5Errc::syntax, "':' expected after a key");
      ++pos_;
      skipSpace();
      add(std::move(key), parseValue(depth));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() == '}') {
        ++pos_;
        return object;
      } else {
        fail(Json5Errc::syntax, atEnd() ? "an object is not closed" : "',' or '}' expected");
      }
    }
  }

  std::string parseKey() {
    if (atEnd()) fail(Json5Errc::syntax, "an object is not closed");
    const char c = peek();
    if (c == '"' || c == '\'') return parseString();
    if (!isIdentifierStart(static_cast<unsigned char>(c))) fail(Json5Errc::syntax, "a key is expected");
    const std::size_t start = pos_;
    while (!atEnd() && isIdentifierPart(static_cast<unsigned char>(peek()))) {
      if (static_cast<unsigned char>(peek()) >= 0x80) {
        const auto [cp, length] = codePointAt(pos_);
        if (length == 0) fail(Json5Errc::syntax, "a key is not valid UTF-8");
        pos_ += length;
      } else {
        ++pos_;
      }
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  Json parseArray(std::size_t depth) {
    ++pos_;  // '['
    Json array = Json::array();
    for (;;) {
      skipSpace();
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      array.push_back(parseValue(depth));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() == ']') {
        ++pos_;
        return array;
      } else {
        fail(Json5Errc::syntax, atEnd() ? "an array is not closed" : "',' or ']' expected");
      }
    }
  }

  std::uint32_t hexDigits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (!isHex(peek())) fail(Json5Errc::syntax, "a hexadecimal digit is expected in an escape");
      value = value * 16 + static_cast<std::uint32_t>(hexValue(peek()));
      ++pos_;
    }
    return value;
  }

  std::string parseString() {
    const char quote = peek();
    ++pos_;
    std::string out;
    for (;;) {
      if (atEnd()) fail(Json5Errc::syntax, "a string is not closed");
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n' || c == '\r') fail(Json5Errc::syntax, "a line break inside a string");
      if (c == '\\') {
        ++pos_;
        parseEscape(out);
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        const auto [cp, length] = codePointAt(pos_);
        if (length == 0) fail(Json5Errc::syntax, "a string is not valid UTF-8");
        out.append(s_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  void parseEscape(std::string& out) {
    if (atEnd()) fail(Json5Errc::syntax, "a string is not closed");
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r':
        out += '\r';
        return;
      case 't': out += '\t'; return;
      case 'v': out += '\v'; return;
      case '0':
        if (isDigit(peek())) fail(Json5Errc::syntax, "an octal escape");
        out += '\0';
        return;
      case 'x': appendUtf8(out, hexDigits(2)); return;
      case 'u': {
        std::uint32_t cp = hexDigits(4);
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail(Json5Errc::syntax, "an unpaired surrogate escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek() != '\\' || peek(1) != 'u') fail(Json5Errc::syntax, "an unpaired surrogate escape");
          pos_ += 2;
          const std::uint32_t low = hexDigits(4);
          if (low < 0xDC00 || low > 0xDFFF) fail(Json5Errc::syntax, "an unpaired surrogate escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        return;
      }
      case '\r':
        if (peek() == '\n') ++pos_;
        return;  // a line continuation
      case '\n': return;
      default: break;
    }
    if (isDigit(c)) {
      --pos_;
      fail(Json5Errc::syntax, "a digit cannot be escaped");
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      --pos_;
      const auto [cp, length] = codePointAt(pos_);
      if (length == 0) fail(Json5Errc::syntax, "a string is not valid UTF-8");
      if (cp != 0x2028 && cp != 0x2029) out.append(s_.substr(pos_, length));  // those two continue the line
      pos_ += length;
      return;
    }
    out += c;  // any other character stands for itself
  }

  Json parseNumber() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    const double sign = negative ? -1.0 : 1.0;
    if (startsWith("Infinity")) return word("Infinity", sign * std::numeric_limits<double>::infinity());
    if (startsWith("NaN")) return word("NaN", std::numeric_limits<double>::quiet_NaN());

    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      if (!isHex(peek())) fail(Json5Errc::syntax, "a hexadecimal number has no digits");
      std::uint64_t value = 0;
      while (isHex(peek())) {
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
          pos_ = start;
          fail(Json5Errc::syntax, "a hexadecimal number is out of range");
        }
        value = value * 16 + static_cast<std::uint64_t>(hexValue(peek()));
        ++pos_;
      }
      endOfNumber(start);
      return integer(value, negative, start);
    }

    std::string digits;  // the number without its sign, as from_chars reads it
    bool isFloat = false;
    std::size_t mantissaDigits = 0;
    if (peek() == '0' && isDigit(peek(1))) fail(Json5Errc::syntax, "a number has a leading zero");
    while (isDigit(peek())) digits += s_[pos_++], ++mantissaDigits;
    if (peek() == '.') {
      isFloat = true;
      ++pos_;
      if (digits.empty()) digits += '0';
      digits += '.';
      while (isDigit(peek())) digits += s_[pos_++], ++mantissaDigits;
    }
    if (mantissaDigits == 0) {
      pos_ = start;
      fail(Json5Errc::syntax, "a number has no digits");
    }
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      digits += 'e';
      ++pos_;
      if (peek() == '+' || peek() == '-') digits += s_[pos_++];
      if (!isDigit(peek())) fail(Json5Errc::syntax, "an exponent has no digits");
      while (isDigit(peek())) digits += s_[pos_++];
    }
    endOfNumber(start);
    if (!isFloat) {
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc() && end == digits.data() + digits.size() &&
          (!negative || value <= std::uint64_t{1} << 63))
        return integer(value, negative, start);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) {
      // from_chars leaves the value alone when out of range: overflow reads as infinity, underflow as zero.
      const std::size_t e = digits.find('e');
      const bool tiny = e != std::string::npos && digits[e + 1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc() || end != digits.data() + digits.size()) {
      pos_ = start;
      fail(Json5Errc::syntax, "a number is malformed");
    }
    return sign * value;
  }

  void endOfNumber(std::size_t start) {
    if (!atEnd() && (isIdentifierPart(static_cast<unsigned char>(peek())) || peek() == '.')) {
      pos_ = start;
      fail(Json5Errc::syntax, "a number is malformed");
    }
  }

  Json integer(std::uint64_t magnitude, bool negative, std::size_t start) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(magnitude);
      return magnitude;
    }
    if (magnitude > std::uint64_t{1} << 63) {
      pos_ = start;
      fail(Json5Errc::syntax, "a negative number is out of range");
    }
    if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

nlohmann::ordered_json parse(std::string_view text) { return Reader(text).document(); }

}  // namespace platform::json5
