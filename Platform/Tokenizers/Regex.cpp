#include "Platform/Tokenizers/Regex.hpp"

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <functional>
#include <mutex>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Tokenizers/Unicode.hpp"
#include "Platform/Tokenizers/WordScanner.hpp"

namespace platform::tokenizers {

namespace {

constexpr int32_t kTimeLimit = 2000;  // match-engine steps per match, roughly milliseconds
constexpr std::size_t kMaxPattern = 64 * 1024;

// Rewrites the Oniguruma shorthands whose meaning differs in ICU.
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out.push_back(p[i]);
      continue;
    }
    const char c = p[++i];
    switch (c) {
      case 's': out += "\\p{White_Space}"; break;
      case 'S': out += "\\P{White_Space}"; break;
      case 'w': out += "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"; break;
      case 'W': out += "[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"; break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

struct Utf16 {
  std::u16string text;
  std::vector<uint32_t> byteAt;  // UTF-8 offset of each UTF-16 index, plus the end
};

Utf16 toUtf16(std::string_view s) {
  Utf16 r;
  r.text.reserve(s.size());
  r.byteAt.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    const auto at = static_cast<uint32_t>(i);
    const char32_t c = unicode::next(s, i);
    if (c >= 0x10000) {
      r.text.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      r.text.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      r.byteAt.push_back(at);
      r.byteAt.push_back(at);
    } else {
      r.text.push_back(static_cast<char16_t>(c));
      r.byteAt.push_back(at);
    }
  }
  r.byteAt.push_back(static_cast<uint32_t>(s.size()));
  return r;
}

[[noreturn]] void fail(UErrorCode status, const std::string& pattern) {
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
    throw TokenizerError(TokenizerErrc::limit, "pattern " + pattern + " takes too long to match");
  throw TokenizerError(TokenizerErrc::invalidFile, "pattern " + pattern + ": " + u_errorName(status));
}

}  // namespace

struct Regex::Pool {
  URegularExpression* prototype = nullptr;
  std::mutex mutex;
  std::vector<URegularExpression*> free;
  ~Pool() {
    for (auto* r : free) uregex_close(r);
    if (prototype) uregex_close(prototype);
  }
  URegularExpression* take(const std::string& pattern) {
    {
      std::lock_guard lock(mutex);
      if (!free.empty()) {
        auto* r = free.back();
        free.pop_back();
        return r;
      }
    }
    UErrorCode status = U_ZERO_ERROR;
    auto* r = uregex_clone(prototype, &status);
    if (U_FAILURE(status)) fail(status, pattern);
    uregex_setTimeLimit(r, kTimeLimit, &status);  // a clone does not inherit it
    if (U_FAILURE(status)) {
      uregex_close(r);
      fail(status, pattern);
    }
    return r;
  }
  void give(URegularExpression* r) {
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(r, u"", 0, &status);
    std::lock_guard lock(mutex);
    if (free.size() < 64) {
      free.push_back(r);
    } else {
      uregex_close(r);
    }
  }
};

namespace {
// Borrows a matcher from the pool for one call.
class Lease {
 public:
  Lease(URegularExpression* r, std::function<void(URegularExpression*)> back) : r_(r), back_(std::move(back)) {}
  ~Lease() { back_(r_); }
  URegularExpression* get() const { return r_; }

 private:
  URegularExpression* r_;
  std::function<void(URegularExpression*)> back_;
};
}  // namespace

Regex::Regex(std::string_view pattern, bool fastPath) : pattern_(pattern), pool_(std::make_unique<Pool>()) {
  if (fastPath)
    if (auto scanner = WordScanner::forPattern(pattern)) scanner_ = std::make_unique<WordScanner>(*scanner);
  if (pattern.size() > kMaxPattern) throw TokenizerError(TokenizerErrc::limit, "pattern longer than 64 KiB");
  if (!unicode::valid(pattern)) throw TokenizerError(TokenizerErrc::invalidFile, "pattern is not UTF-8");
  const std::string icu = translate(pattern);
  const Utf16 p = toUtf16(icu);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  pool_->prototype = uregex_open(reinterpret_cast<const UChar*>(p.text.data()), static_cast<int32_t>(p.text.size()), 0,
                                 &parseError, &status);
  if (U_FAILURE(status)) fail(status, pattern_);
  uregex_setTimeLimit(pool_->prototype, kTimeLimit, &status);
  if (U_FAILURE(status)) fail(status, pattern_);
}

Regex::~Regex() = default;

void Regex::forEach(std::string_view text, const std::function<void(std::size_t, std::size_t)>& sink) const {
  if (scanner_) {
    scanner_->scan(text, sink);
    return;
  }
  for (const auto& [b, e] : find(text)) sink(b, e);
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (text.empty()) return out;
  if (scanner_) {
    scanner_->scan(text, [&](std::size_t b, std::size_t e) { out.emplace_back(b, e); });
    return out;
  }
  const Utf16 t = toUtf16(text);
  Lease lease(pool_->take(pattern_), [this](URegularExpression* r) { pool_->give(r); });
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(lease.get(), reinterpret_cast<const UChar*>(t.text.data()), static_cast<int32_t>(t.text.size()), &status);
  if (U_FAILURE(status)) fail(status, pattern_);
  while (uregex_findNext(lease.get(), &status)) {
    const int32_t b = uregex_start(lease.get(), 0, &status);
    const int32_t e = uregex_end(lease.get(), 0, &status);
    if (U_FAILURE(status)) break;
    if (e > b) out.emplace_back(t.byteAt[static_cast<std::size_t>(b)], t.byteAt[static_cast<std::size_t>(e)]);
  }
  if (U_FAILURE(status)) fail(status, pattern_);
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t at = 0;
  for (const auto& [b, e] : find(text)) {
    out.append(text.substr(at, b - at));
    out.append(replacement);
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

std::string regexQuote(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace platform::tokenizers
