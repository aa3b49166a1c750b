// Lexer and parser: template text to the program the interpreter runs. Whitespace follows the
// reference renderer's settings: line boundaries normalised to "\n", one trailing newline dropped,
// trim_blocks (a block or comment tag eats the newline after it), lstrip_blocks (spaces before a
// block or comment tag at the start of a line go), "-" and "+" on the tag's inner side.

#include <cstring>
#include <utility>

#include "Platform/Templates/Ast.hpp"

namespace platform::templates {
namespace {

constexpr std::size_t kMaxNesting = 200;

struct Token {
  enum class Type { data, varBegin, varEnd, blockBegin, blockEnd, name, string, integer, floating, op, eof };
  Type type = Type::eof;
  std::string text;  // data, name, operator, decoded string
  Int i = 0;
  double f = 0;
  Position pos;
};

// Digits of `radix` (already checked) as an integer; none when it does not fit.
std::optional<Int> integerOfDigits(const std::string& digits, int radix) {
  Int v = 0;
  for (char c : digits) {
    const int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (__builtin_mul_overflow(v, static_cast<Int>(radix), &v) || __builtin_add_overflow(v, static_cast<Int>(d), &v))
      return std::nullopt;
  }
  return v;
}

[[noreturn]] void syntaxError(Position pos, const std::string& what) {
  throw TemplateError(TemplateErrc::syntax,
                      "line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) + ": " + what);
}

// Python's str.splitlines() boundaries become "\n" and one trailing boundary goes, as the
// reference lexer does before anything else.
std::string normaliseNewlines(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  bool endedWithBoundary = false;
  for (std::size_t i = 0; i < source.size();) {
    const auto c = static_cast<unsigned char>(source[i]);
    std::size_t length = 0;
    if (c == '\r') length = (i + 1 < source.size() && source[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) length = 1;
    else if (c == 0xC2 && i + 1 < source.size() && static_cast<unsigned char>(source[i + 1]) == 0x85) length = 2;
    else if (c == 0xE2 && i + 2 < source.size() && static_cast<unsigned char>(source[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(source[i + 2]) == 0xA8 || static_cast<unsigned char>(source[i + 2]) == 0xA9))
      length = 3;
    if (length) {
      out += '\n';
      i += length;
      endedWithBoundary = true;
    } else {
      out += source[i];
      ++i;
      endedWithBoundary = false;
    }
  }
  if (endedWithBoundary) out.pop_back();
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(const std::string& source) : s_(source) {}

  std::vector<Token> run() {
    bool lineStart = true;
    while (pos_ < s_.size()) {
      const std::size_t tag = findTag(pos_);
      std::string text = s_.substr(pos_, (tag == std::string::npos ? s_.size() : tag) - pos_);
      const Position textPos = position(pos_);
      if (tag == std::string::npos) {
        emitData(std::move(text), textPos);
        break;
      }
      const char kind = s_[tag + 1];  // '{', '%' or '#'
      char sign = tag + 2 < s_.size() ? s_[tag + 2] : '\0';
      if (sign == '+' && kind == '{') sign = '\0';
      if (sign == '-') {
        while (!text.empty() && isSpace(text.back())) text.pop_back();
      } else if (kind != '{' && sign != '+') {
        const std::size_t lineBegin = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        if (lineBegin > 0 || lineStart) {
          bool blank = lineBegin < text.size();
          for (std::size_t i = lineBegin; i < text.size(); ++i)
            if (!isSpace(text[i])) blank = false;
          if (blank) text.resize(lineBegin);
        }
      }
      emitData(std::move(text), textPos);
      pos_ = tag + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
      if (kind == '#') {
        const std::size_t close = s_.find("#}", pos_);
        if (close == std::string::npos) syntaxError(position(tag), "a comment is not closed");
        const bool strip = close > pos_ && s_[close - 1] == '-';
        pos_ = close + 2;
        lineStart = finishTag(strip, true);
        continue;
      }
      if (kind == '%' && tryRaw(tag, lineStart)) continue;
      tokens_.push_back({kind == '{' ? Token::Type::varBegin : Token::Type::blockBegin, {}, 0, 0, position(tag)});
      lexExpression(kind == '{' ? '}' : '%');
      const bool strip = s_[pos_] == '-';
      const bool keep = s_[pos_] == '+';
      tokens_.push_back({kind == '{' ? Token::Type::varEnd : Token::Type::blockEnd, {}, 0, 0, position(pos_)});
      pos_ += (strip || keep) ? 3 : 2;
      lineStart = finishTag(strip, kind == '%' && !keep);
    }
    tokens_.push_back({Token::Type::eof, {}, 0, 0, position(s_.size())});
    return std::move(tokens_);
  }

 private:
  std::size_t findTag(std::size_t from) const {
    for (std::size_t i = s_.find('{', from); i != std::string::npos; i = s_.find('{', i + 1)) {
      if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    }
    return std::string::npos;
  }

  // After a tag's closing delimiter: "-" eats all whitespace, trim_blocks one newline. Returns
  // whether what was eaten ended a line (so the next text starts one).
  bool finishTag(bool strip, bool trimNewline) {
    const std::size_t start = pos_;
    if (strip) {
      while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    } else if (trimNewline && pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
    }
    return pos_ > start && s_[pos_ - 1] == '\n';
  }

  // {% raw %}...{% endraw %}: the text between stays as it is.
  bool tryRaw(std::size_t tag, bool& lineStart) {
    std::size_t p = pos_;
    while (p < s_.size() && isSpace(s_[p])) ++p;
    if (s_.compare(p, 3, "raw") != 0 || (p + 3 < s_.size() && isNameChar(s_[p + 3]))) return false;
    p += 3;
    while (p < s_.size() && isSpace(s_[p])) ++p;
    bool strip = false;
    if (p < s_.size() && s_[p] == '-') strip = true, ++p;
    if (s_.compare(p, 2, "%}") != 0) syntaxError(position(tag), "'raw' takes no arguments");
    pos_ = p + 2;
    finishTag(strip, true);
    for (std::size_t search = pos_;;) {
      const std::size_t end = s_.find("{%", search);
      if (end == std::string::npos) syntaxError(position(tag), "'raw' is not closed");
      std::size_t q = end + 2;
      const bool stripBefore = q < s_.size() && s_[q] == '-';
      if (stripBefore || (q < s_.size() && s_[q] == '+')) ++q;
      while (q < s_.size() && isSpace(s_[q])) ++q;
      if (s_.compare(q, 6, "endraw") != 0) {
        search = end + 2;
        continue;
      }
      q += 6;
      while (q < s_.size() && isSpace(s_[q])) ++q;
      bool stripAfter = false;
      if (q < s_.size() && s_[q] == '-') stripAfter = true, ++q;
      if (s_.compare(q, 2, "%}") != 0) syntaxError(position(end), "'endraw' takes no arguments");
      std::string text = s_.substr(pos_, end - pos_);
      if (stripBefore)
        while (!text.empty() && isSpace(text.back())) text.pop_back();
      emitData(std::move(text), position(pos_));
      pos_ = q + 2;
      lineStart = finishTag(stripAfter, true);
      return true;
    }
  }

  void emitData(std::string text, Position pos) {
    if (!text.empty()) tokens_.push_back({Token::Type::data, std::move(text), 0, 0, pos});
  }

  Position position(std::size_t offset) {
    // Positions are asked for in increasing order, so one cursor walks the text once.
    if (offset < cursor_) cursor_ = 0, cursorPos_ = {};
    for (; cursor_ < offset && cursor_ < s_.size(); ++cursor_) {
      const auto c = static_cast<unsigned char>(s_[cursor_]);
      if (c == '\n') {
        ++cursorPos_.line;
        cursorPos_.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++cursorPos_.column;
      }
    }
    return cursorPos_;
  }

  // At the tag's closing delimiter: "}}" / "-}}" for a print tag, "%}" / "-%}" / "+%}" for a block.
  bool atEnd(char closer, std::size_t depth) const {
    if (depth > 0) return false;
    std::size_t p = pos_;
    if (p < s_.size() && (s_[p] == '-' || (s_[p] == '+' && closer == '%'))) ++p;
    return p + 1 < s_.size() && s_[p] == closer && s_[p + 1] == '}';
  }

  void lexExpression(char closer) {
    std::string brackets;
    for (;;) {
      while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
      if (pos_ >= s_.size()) syntaxError(position(pos_), closer == '%' ? "a block tag is not closed" : "a variable tag is not closed");
      if (atEnd(closer, brackets.size())) return;
      const Position at = position(pos_);
      const char c = s_[pos_];
      if (isNameStart(c)) {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
        tokens_.push_back({Token::Type::name, s_.substr(start, pos_ - start), 0, 0, at});
      } else if (isDigit(c)) {
        lexNumber(at);
      } else if (c == '\'' || c == '"') {
        lexString(at);
      } else {
        static const char* const twoChar[] = {"//", "**", "==", "!=", ">=", "<="};
        std::string op;
        for (const char* candidate : twoChar)
          if (s_.compare(pos_, 2, candidate) == 0) op = candidate;
        if (op.empty()) {
          if (!std::strchr("+-/*%~[](){}><=.:|,;", c)) syntaxError(at, std::string("unexpected character '") + c + "'");
          op = std::string(1, c);
        }
        if (op == "(" || op == "[" || op == "{") {
          if (brackets.size() >= kMaxNesting) syntaxError(at, "brackets nest too deeply");
          brackets += op;
        } else if (op == ")" || op == "]" || op == "}") {
          const char open = op == ")" ? '(' : op == "]" ? '[' : '{';
          if (brackets.empty() || brackets.back() != open) syntaxError(at, "unexpected '" + op + "'");
          brackets.pop_back();
        }
        pos_ += op.size();
        tokens_.push_back({Token::Type::op, op, 0, 0, at});
      }
    }
  }

  void lexNumber(Position at) {
    const std::size_t start = pos_;
    const auto digitsWithUnderscores = [&](auto isDigitOf) {
      std::string digits;
      while (pos_ < s_.size() && (isDigitOf(s_[pos_]) || (s_[pos_] == '_' && pos_ + 1 < s_.size() && isDigitOf(s_[pos_ + 1])))) {
        if (s_[pos_] != '_') digits += s_[pos_];
        ++pos_;
      }
      return digits;
    };
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() && std::strchr("xXoObB", s_[pos_ + 1])) {
      const char base = static_cast<char>(s_[pos_ + 1] | 0x20);
      pos_ += 2;
      if (pos_ < s_.size() && s_[pos_] == '_') ++pos_;
      const int radix = base == 'x' ? 16 : base == 'o' ? 8 : 2;
      const auto ofBase = [radix](char ch) {
        const int v = isDigit(ch) ? ch - '0' : (ch | 0x20) >= 'a' && (ch | 0x20) <= 'f' ? (ch | 0x20) - 'a' + 10 : 99;
        return v < radix;
      };
      const std::string digits = digitsWithUnderscores(ofBase);
      if (digits.empty()) syntaxError(at, "a number has no digits");
      const auto v = integerOfDigits(digits, radix);
      if (!v) syntaxError(at, "an integer is too large");
      tokens_.push_back({Token::Type::integer, {}, *v, 0, at});
      return;
    }
    std::string text = digitsWithUnderscores(isDigit);
    bool isFloat = false;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && isDigit(s_[pos_ + 1])) {
      ++pos_;
      text += "." + digitsWithUnderscores(isDigit);
      isFloat = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && isDigit(s_[p])) {
        text += 'e';
        if (s_[pos_ + 1] == '-' || s_[pos_ + 1] == '+') text += s_[pos_ + 1];
        pos_ = p;
        text += digitsWithUnderscores(isDigit);
        isFloat = true;
      }
    }
    (void)start;
    if (isFloat) {
      tokens_.push_back({Token::Type::floating, {}, 0, std::strtod(text.c_str(), nullptr), at});
      return;
    }
    const auto v = integerOfDigits(text, 10);
    if (!v) syntaxError(at, "an integer is too large");
    tokens_.push_back({Token::Type::integer, {}, *v, 0, at});
  }

  // Python's unicode-escape decoding of the literal's body; unknown escapes keep their backslash.
  void lexString(Position at) {
    const char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) syntaxError(at, "a string is not closed");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) syntaxError(at, "a string is not closed");
      const char e = s_[pos_ + 1];
      pos_ += 2;
      const auto hex = [&](int count) -> std::optional<char32_t> {
        char32_t v = 0;
        for (int k = 0; k < count; ++k) {
          if (pos_ >= s_.size()) return std::nullopt;
          const char h = s_[pos_];
          int d = isDigit(h) ? h - '0' : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10 : -1;
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<char32_t>(d);
          ++pos_;
        }
        return v;
      };
      switch (e) {
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x':
        case 'u':
        case 'U': {
          const auto v = hex(e == 'x' ? 2 : e == 'u' ? 4 : 8);
          if (!v || *v > 0x10FFFF) syntaxError(at, "a malformed \\" + std::string(1, e) + " escape");
          appendUtf8(out, *v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            char32_t v = static_cast<char32_t>(e - '0');
            for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
              v = v * 8 + static_cast<char32_t>(s_[pos_++] - '0');
            appendUtf8(out, v);
          } else {
            out += '\\';
            out += e;
          }
      }
    }
    tokens_.push_back({Token::Type::string, std::move(out), 0, 0, at});
  }

  const std::string& s_;
  std::size_t pos_ = 0;
  std::size_t cursor_ = 0;
  Position cursorPos_;
  std::vector<Token> tokens_;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Body parseTemplate() {
    std::string end;
    Body body = parseBody({}, end);
    return body;
  }

 private:
  struct DepthGuard {
    DepthGuard(Parser& parser, Position pos) : p(parser) {
      if (++p.depth_ > kMaxNesting) throw TemplateError(TemplateErrc::limit, "line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) + ": the template nests too deeply");
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  const Token& cur() const { return t_[i_]; }
  const Token& peekToken(std::size_t ahead = 1) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  Token take() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  bool isOp(const char* op) const { return cur().type == Token::Type::op && cur().text == op; }
  bool isName(const char* name) const { return cur().type == Token::Type::name && cur().text == name; }
  bool skipOp(const char* op) {
    if (!isOp(op)) return false;
    ++i_;
    return true;
  }
  bool skipName(const char* name) {
    if (!isName(name)) return false;
    ++i_;
    return true;
  }
  std::string describe(const Token& token) const {
    switch (token.type) {
      case Token::Type::eof: return "the end of the template";
      case Token::Type::blockEnd: return "the end of the block tag";
      case Token::Type::varEnd: return "the end of the print tag";
      case Token::Type::name:
      case Token::Type::op: return "'" + token.text + "'";
      case Token::Type::string: return "a string";
      default: return "a value";
    }
  }
  void expectOp(const char* op) {
    if (!skipOp(op)) syntaxError(cur().pos, std::string("expected '") + op + "', found " + describe(cur()));
  }
  std::string expectName() {
    if (cur().type != Token::Type::name) syntaxError(cur().pos, "expected a name, found " + describe(cur()));
    return take().text;
  }
  void expectBlockEnd() {
    if (cur().type != Token::Type::blockEnd) syntaxError(cur().pos, "expected the end of the block tag, found " + describe(cur()));
    ++i_;
  }

  // Statements up to one of `ends` (a block tag whose first name is in it; consumed up to that name).
  Body parseBody(const std::vector<std::string>& ends, std::string& endedBy) {
    Body body;
    for (;;) {
      const Token& token = cur();
      switch (token.type) {
        case Token::Type::eof:
          if (!ends.empty()) syntaxError(token.pos, "unexpected end of template; expected '" + ends.front() + "'");
          return body;
        case Token::Type::data: {
          auto stmt = std::make_unique<Stmt>();
          stmt->kind = Stmt::Kind::text;
          stmt->pos = token.pos;
          stmt->text = token.text;
          body.push_back(std::move(stmt));
          ++i_;
          break;
        }
        case Token::Type::varBegin: {
          auto stmt = std::make_unique<Stmt>();
          stmt->kind = Stmt::Kind::output;
          stmt->pos = token.pos;
          ++i_;
          stmt->expr = parseTuple(true);
          if (cur().type != Token::Type::varEnd) syntaxError(cur().pos, "expected the end of the print tag, found " + describe(cur()));
          ++i_;
          body.push_back(std::move(stmt));
          break;
        }
        case Token::Type::blockBegin: {
          const Position pos = token.pos;
          ++i_;
          if (cur().type != Token::Type::name) syntaxError(cur().pos, "a block tag needs a name");
          const std::string name = cur().text;
          for (const auto& end : ends)
            if (name == end) {
              ++i_;
              endedBy = name;
              return body;
            }
          body.push_back(parseStatement(pos));
          break;
        }
        default: syntaxError(token.pos, "unexpected " + describe(token));
      }
    }
  }

  std::unique_ptr<Stmt> parseStatement(Position pos) {
    DepthGuard guard(*this, pos);
    const std::string name = take().text;
    auto stmt = std::make_unique<Stmt>();
    stmt->pos = pos;
    std::string ended;
    if (name == "if") {
      stmt->kind = Stmt::Kind::ifChain;
      stmt->conditions.push_back(parseTuple(false));
      expectBlockEnd();
      for (;;) {
        stmt->bodies.push_back(parseBody({"elif", "else", "endif"}, ended));
        if (ended == "elif") {
          stmt->conditions.push_back(parseTuple(false));
          expectBlockEnd();
        } else if (ended == "else") {
          expectBlockEnd();
          stmt->bodies.push_back(parseBody({"endif"}, ended));
          expectBlockEnd();
          break;
        } else {
          expectBlockEnd();
          break;
        }
      }
    } else if (name == "for") {
      stmt->kind = Stmt::Kind::forLoop;
      parseTargets(*stmt, false);
      if (!skipName("in")) syntaxError(cur().pos, "expected 'in' in a for loop");
      stmt->expr = parseTuple(false, true);
      if (skipName("if")) stmt->condition = parseExpression(false);
      if (isName("recursive")) syntaxError(cur().pos, "recursive loops are not supported");
      expectBlockEnd();
      ++loopDepth_;
      stmt->body = parseBody({"endfor", "else"}, ended);
      --loopDepth_;
      if (ended == "else") {
        expectBlockEnd();
        stmt->elseBody = parseBody({"endfor"}, ended);
      }
      expectBlockEnd();
    } else if (name == "set") {
      parseTargets(*stmt, true);
      if (skipOp("=")) {
        stmt->kind = Stmt::Kind::set;
        stmt->expr = parseTuple(true);
        expectBlockEnd();
      } else {
        if (stmt->targetIsTuple || !stmt->text.empty()) syntaxError(cur().pos, "a block assignment needs one plain name");
        stmt->kind = Stmt::Kind::setBlock;
        if (isOp("|")) stmt->expr = parseFilterChain();
        expectBlockEnd();
        stmt->body = parseBody({"endset"}, ended);
        expectBlockEnd();
      }
    } else if (name == "macro") {
      stmt->kind = Stmt::Kind::macro;
      stmt->text = expectName();
      expectOp("(");
      while (!isOp(")")) {
        if (!stmt->params.empty()) expectOp(",");
        if (isOp(")")) break;
        std::string param = expectName();
        ExprPtr fallback;
        if (skipOp("=")) fallback = parseExpression(true);
        stmt->params.emplace_back(std::move(param), std::move(fallback));
      }
      expectOp(")");
      expectBlockEnd();
      const std::size_t outerLoops = std::exchange(loopDepth_, 0);
      stmt->body = parseBody({"endmacro"}, ended);
      loopDepth_ = outerLoops;
      if (cur().type == Token::Type::name) ++i_;  // {% endmacro name %}
      expectBlockEnd();
    } else if (name == "break" || name == "continue") {
      if (loopDepth_ == 0) syntaxError(pos, "'" + name + "' outside of a loop");
      stmt->kind = name == "break" ? Stmt::Kind::breakLoop : Stmt::Kind::continueLoop;
      expectBlockEnd();
    } else if (name == "filter") {
      stmt->kind = Stmt::Kind::filterBlock;
      --i_;  // parse the chain as if "|" stood in the tag's name's place
      t_[i_].text = "|";
      t_[i_].type = Token::Type::op;
      stmt->expr = parseFilterChain();
      expectBlockEnd();
      stmt->body = parseBody({"endfilter"}, ended);
      expectBlockEnd();
    } else if (name == "generation") {
      stmt->kind = Stmt::Kind::scope;
      expectBlockEnd();
      stmt->body = parseBody({"endgeneration"}, ended);
      expectBlockEnd();
    } else {
      syntaxError(pos, "unknown or unsupported tag '" + name + "'");
    }
    return stmt;
  }

  // for/set targets: a name, names separated by commas (optionally in parentheses), or for set a
  // namespace attribute "ns.attr".
  void parseTargets(Stmt& stmt, bool allowAttribute) {
    const bool parens = skipOp("(");
    stmt.targets.push_back(expectName());
    if (allowAttribute && !parens && isOp(".")) {
      ++i_;
      stmt.text = expectName();
      return;
    }
    while (skipOp(",")) {
      stmt.targetIsTuple = true;
      if (cur().type != Token::Type::name || isName("in")) break;
      stmt.targets.push_back(expectName());
    }
    if (parens) {
      stmt.targetIsTuple = true;
      expectOp(")");
    }
  }

  // A filter chain applied to a placeholder constant, for set blocks and filter blocks.
  ExprPtr parseFilterChain() {
    auto placeholder = std::make_unique<Expr>();
    placeholder->kind = Expr::Kind::name;
    placeholder->name = "";
    placeholder->pos = cur().pos;
    ExprPtr node = std::move(placeholder);
    while (isOp("|")) node = parseFilter(std::move(node));
    return node;
  }

  ExprPtr make(Expr::Kind kind, Position pos) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->pos = pos;
    return e;
  }

  bool atTupleEnd(bool forIterable) const {
    const Token& token = cur();
    if (token.type == Token::Type::varEnd || token.type == Token::Type::blockEnd || token.type == Token::Type::eof) return true;
    if (token.type == Token::Type::op && (token.text == ")" || token.text == "]" || token.text == "}")) return true;
    if (forIterable && token.type == Token::Type::name && (token.text == "if" || token.text == "recursive")) return true;
    return false;
  }

  ExprPtr parseTuple(bool withCondition, bool forIterable = false, bool explicitParens = false) {
    const Position pos = cur().pos;
    std::vector<ExprPtr> items;
    bool isTuple = false;
    for (;;) {
      if (!items.empty()) expectOp(",");
      if (atTupleEnd(forIterable)) break;
      items.push_back(parseExpression(withCondition));
      if (isOp(",")) isTuple = true;
      else break;
    }
    if (!isTuple) {
      if (items.empty()) {
        if (!explicitParens) syntaxError(cur().pos, "expected an expression, found " + describe(cur()));
        return make(Expr::Kind::tuple, pos);
      }
      return std::move(items.front());
    }
    auto tuple = make(Expr::Kind::tuple, pos);
    tuple->operands = std::move(items);
    return tuple;
  }

  ExprPtr parseExpression(bool withCondition) {
    DepthGuard guard(*this, cur().pos);
    if (!withCondition) return parseOr();
    ExprPtr node = parseOr();
    while (isName("if")) {
      const Position pos = take().pos;
      ExprPtr test = parseOr();
      ExprPtr otherwise;
      if (skipName("else")) otherwise = parseExpression(true);
      auto cond = make(Expr::Kind::condition, pos);
      cond->operands.push_back(std::move(node));
      cond->operands.push_back(std::move(test));
      if (otherwise) cond->operands.push_back(std::move(otherwise));
      node = std::move(cond);
    }
    return node;
  }

  ExprPtr binary(const std::string& op, ExprPtr left, ExprPtr right, Position pos) {
    auto node = make(Expr::Kind::binary, pos);
    node->name = op;
    node->operands.push_back(std::move(left));
    node->operands.push_back(std::move(right));
    return node;
  }

  ExprPtr parseOr() {
    ExprPtr left = parseAnd();
    while (isName("or")) {
      const Position pos = take().pos;
      left = binary("or", std::move(left), parseAnd(), pos);
    }
    return left;
  }
  ExprPtr parseAnd() {
    ExprPtr left = parseNot();
    while (isName("and")) {
      const Position pos = take().pos;
      left = binary("and", std::move(left), parseNot(), pos);
    }
    return left;
  }
  ExprPtr parseNot() {
    if (isName("not")) {
      DepthGuard guard(*this, cur().pos);
      auto node = make(Expr::Kind::unary, take().pos);
      node->name = "not";
      node->operands.push_back(parseNot());
      return node;
    }
    return parseCompare();
  }
  ExprPtr parseCompare() {
    const Position pos = cur().pos;
    ExprPtr first = parseMath1();
    ExprPtr node;
    for (;;) {
      std::string op;
      if (cur().type == Token::Type::op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" || cur().text == ">" ||
           cur().text == ">=")) {
        op = take().text;
      } else if (isName("in")) {
        ++i_;
        op = "in";
      } else if (isName("not") && peekToken().type == Token::Type::name && peekToken().text == "in") {
        i_ += 2;
        op = "notin";
      } else {
        break;
      }
      if (!node) {
        node = make(Expr::Kind::compare, pos);
        node->operands.push_back(std::move(first));
      }
      node->ops.push_back(op);
      node->operands.push_back(parseMath1());
    }
    return node ? std::move(node) : std::move(first);
  }
  ExprPtr parseMath1() {
    ExprPtr left = parseConcat();
    while (isOp("+") || isOp("-")) {
      const Token op = take();
      left = binary(op.text, std::move(left), parseConcat(), op.pos);
    }
    return left;
  }
  ExprPtr parseConcat() {
    ExprPtr left = parseMath2();
    while (isOp("~")) {
      const Token op = take();
      left = binary("~", std::move(left), parseMath2(), op.pos);
    }
    return left;
  }
  ExprPtr parseMath2() {
    ExprPtr left = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const Token op = take();
      left = binary(op.text, std::move(left), parsePow(), op.pos);
    }
    return left;
  }
  ExprPtr parsePow() {
    ExprPtr left = parseUnary(true);
    while (isOp("**")) {
      const Token op = take();
      left = binary("**", std::move(left), parseUnary(true), op.pos);
    }
    return left;
  }
  ExprPtr parseUnary(bool withFilter) {
    DepthGuard guard(*this, cur().pos);
    ExprPtr node;
    if (isOp("-") || isOp("+")) {
      const Token op = take();
      node = make(Expr::Kind::unary, op.pos);
      node->name = op.text;
      node->operands.push_back(parseUnary(false));
    } else {
      node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilter) node = parseFilterExpr(std::move(node));
    return node;
  }

  ExprPtr parsePrimary() {
    const Token& token = cur();
    const Position pos = token.pos;
    switch (token.type) {
      case Token::Type::name: {
        const std::string name = take().text;
        auto node = make(Expr::Kind::constant, pos);
        if (name == "true" || name == "True") node->value = Value::boolean(true);
        else if (name == "false" || name == "False") node->value = Value::boolean(false);
        else if (name == "none" || name == "None") node->value = Value::none();
        else node->kind = Expr::Kind::name, node->name = name;
        return node;
      }
      case Token::Type::string: {
        std::string text;
        while (cur().type == Token::Type::string) text += take().text;
        auto node = make(Expr::Kind::constant, pos);
        node->value = Value::string(std::move(text));
        return node;
      }
      case Token::Type::integer: {
        auto node = make(Expr::Kind::constant, pos);
        node->value = Value::integer(take().i);
        return node;
      }
      case Token::Type::floating: {
        auto node = make(Expr::Kind::constant, pos);
        node->value = Value::floating(take().f);
        return node;
      }
      case Token::Type::op:
        if (token.text == "(") {
          ++i_;
          ExprPtr inner = parseTuple(true, false, true);
          expectOp(")");
          return inner;
        }
        if (token.text == "[") {
          ++i_;
          auto node = make(Expr::Kind::list, pos);
          while (!isOp("]")) {
            if (!node->operands.empty()) expectOp(",");
            if (isOp("]")) break;
            node->operands.push_back(parseExpression(true));
          }
          expectOp("]");
          return node;
        }
        if (token.text == "{") {
          ++i_;
          auto node = make(Expr::Kind::dict, pos);
          while (!isOp("}")) {
            if (!node->operands.empty()) expectOp(",");
            if (isOp("}")) break;
            node->operands.push_back(parseExpression(true));
            expectOp(":");
            node->operands.push_back(parseExpression(true));
          }
          expectOp("}");
          return node;
        }
        break;
      default: break;
    }
    syntaxError(pos, "unexpected " + describe(token));
  }

  ExprPtr parsePostfix(ExprPtr node) {
    for (;;) {
      if (isOp(".") || isOp("[")) node = parseSubscript(std::move(node));
      else if (isOp("(")) node = parseCall(std::move(node));
      else return node;
    }
  }

  ExprPtr parseFilterExpr(ExprPtr node) {
    for (;;) {
      if (isOp("|")) node = parseFilter(std::move(node));
      else if (isName("is")) node = parseTest(std::move(node));
      else if (isOp("(")) node = parseCall(std::move(node));
      else return node;
    }
  }

  ExprPtr parseSubscript(ExprPtr node) {
    const Token op = take();
    if (op.text == ".") {
      if (cur().type == Token::Type::integer) {
        auto item = make(Expr::Kind::getitem, op.pos);
        auto index = make(Expr::Kind::constant, cur().pos);
        index->value = Value::integer(take().i);
        item->operands.push_back(std::move(node));
        item->operands.push_back(std::move(index));
        return item;
      }
      auto attr = make(Expr::Kind::getattr, op.pos);
      attr->name = expectName();
      attr->operands.push_back(std::move(node));
      return attr;
    }
    // "[" subscript or slice; several subscripts make a tuple index.
    std::vector<ExprPtr> parts;
    ExprPtr sliceNode;
    for (;;) {
      if (!parts.empty() || sliceNode) expectOp(",");
      if (isOp("]")) break;
      if (isOp(":") || !isOp("]")) {
        ExprPtr start;
        if (!isOp(":")) start = parseExpression(true);
        if (isOp(":")) {
          ++i_;
          auto slice = make(Expr::Kind::slice, op.pos);
          slice->operands.push_back(nullptr);  // the object, set below
          slice->operands.push_back(std::move(start));
          slice->operands.push_back(isOp("]") || isOp(",") || isOp(":") ? nullptr : parseExpression(true));
          if (skipOp(":")) slice->operands.push_back(isOp("]") || isOp(",") ? nullptr : parseExpression(true));
          else slice->operands.push_back(nullptr);
          if (!parts.empty()) syntaxError(op.pos, "a slice cannot be part of a tuple index");
          sliceNode = std::move(slice);
        } else {
          parts.push_back(std::move(start));
        }
      }
      if (!isOp(",")) break;
    }
    expectOp("]");
    if (sliceNode) {
      if (!parts.empty()) syntaxError(op.pos, "a slice cannot be part of a tuple index");
      sliceNode->operands[0] = std::move(node);
      return sliceNode;
    }
    if (parts.empty()) syntaxError(op.pos, "an empty subscript");
    auto item = make(Expr::Kind::getitem, op.pos);
    item->operands.push_back(std::move(node));
    if (parts.size() == 1) {
      item->operands.push_back(std::move(parts.front()));
    } else {
      auto tuple = make(Expr::Kind::tuple, op.pos);
      tuple->operands = std::move(parts);
      item->operands.push_back(std::move(tuple));
    }
    return item;
  }

  void parseArguments(Expr& call) {
    expectOp("(");
    bool first = true;
    while (!isOp(")")) {
      if (!first) expectOp(",");
      first = false;
      if (isOp(")")) break;
      if (isOp("*") || isOp("**")) syntaxError(cur().pos, "argument unpacking is not supported");
      if (cur().type == Token::Type::name && peekToken().type == Token::Type::op && peekToken().text == "=") {
        std::string key = take().text;
        ++i_;
        call.keywords.emplace_back(std::move(key), parseExpression(true));
      } else {
        if (!call.keywords.empty()) syntaxError(cur().pos, "a positional argument follows a keyword argument");
        call.operands.push_back(parseExpression(true));
      }
    }
    expectOp(")");
  }

  ExprPtr parseCall(ExprPtr node) {
    auto call = make(Expr::Kind::call, cur().pos);
    call->operands.push_back(std::move(node));
    parseArguments(*call);
    return call;
  }

  std::string dottedName() {
    std::string name = expectName();
    while (isOp(".") && peekToken().type == Token::Type::name) {
      ++i_;
      name += "." + take().text;
    }
    return name;
  }

  ExprPtr parseFilter(ExprPtr node) {
    const Position pos = take().pos;  // "|"
    auto filter = make(Expr::Kind::filter, pos);
    filter->name = dottedName();
    filter->operands.push_back(std::move(node));
    if (isOp("(")) parseArguments(*filter);
    return filter;
  }

  ExprPtr parseTest(ExprPtr node) {
    const Position pos = take().pos;  // "is"
    auto test = make(Expr::Kind::test, pos);
    test->negated = skipName("not");
    test->name = dottedName();
    test->operands.push_back(std::move(node));
    if (isOp("(")) {
      parseArguments(*test);
    } else {
      const Token& token = cur();
      const bool startsArgument =
          token.type == Token::Type::name || token.type == Token::Type::string || token.type == Token::Type::integer ||
          token.type == Token::Type::floating ||
          (token.type == Token::Type::op && (token.text == "(" || token.text == "[" || token.text == "{"));
      if (startsArgument && !isName("else") && !isName("or") && !isName("and")) {
        if (isName("is")) syntaxError(token.pos, "tests cannot be chained with 'is'");
        test->operands.push_back(parsePostfix(parsePrimary()));
      }
    }
    return test;
  }

  std::vector<Token> t_;
  std::size_t loopDepth_ = 0;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::shared_ptr<const Template::Program> parseProgram(std::string_view source) {
  if (source.size() > (std::size_t{64} << 20)) throw TemplateError(TemplateErrc::limit, "line 1, column 1: the template is too long");
  const std::string text = normaliseNewlines(source);
  Lexer lexer(text);
  auto program = std::make_shared<Template::Program>();
  Parser parser(lexer.run());
  program->body = parser.parseTemplate();
  return program;
}

}  // namespace platform::templates
