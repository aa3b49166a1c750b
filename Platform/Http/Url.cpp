#include "Platform/Http/Url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Platform/Common/LogText.hpp"

namespace platform::http {
namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}
bool isGenDelim(unsigned char c) {
  return c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@';
}

struct UrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* s) const noexcept { curl_free(s); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStringFree> owned(raw);
  return std::string(raw);
}

}  // namespace

bool isValidUrl(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (!(isUnreserved(c) || isSubDelim(c) || isGenDelim(c))) return false;
  }
  return parseUrl(text).has_value();
}

std::optional<UrlParts> parseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::nullopt;
  const std::string copy(text);
  // No default scheme: a bare "host:port" or "host" is not an absolute URL.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  parts.host = part(url.get(), CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    try {
      parts.port = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  parts.hasUserInfo = part(url.get(), CURLUPART_USER).has_value();
  return parts;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

// An IPv4 address in any form the resolver accepts for one (inet_aton's): one to four parts
// separated by ".", each decimal, octal with a leading "0" or hexadecimal with "0x"; the last part
// fills the bytes the others leave. None for anything else, a name with a trailing dot included.
std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  std::uint64_t parts[4] = {};
  int count = 0;
  std::size_t at = 0;
  for (;;) {
    if (count == 4 || at >= text.size()) return std::nullopt;
    int base = 10;
    if (text[at] == '0' && at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
      base = 16;
      at += 2;
    } else if (text[at] == '0' && at + 1 < text.size() && text[at + 1] != '.') {
      base = 8;
      ++at;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] != '.'; ++at, ++digits) {
      const auto c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(text[at])));
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (digit < 0 || digit >= base) return std::nullopt;
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (digits == 0 && base != 8) return std::nullopt;
    parts[count++] = value;
    if (at == text.size()) break;
    ++at;  // the dot
  }
  std::uint32_t address = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const int lastBits = 32 - 8 * (count - 1);
  if (lastBits < 32 && parts[count - 1] >= (std::uint64_t{1} << lastBits)) return std::nullopt;
  return address | static_cast<std::uint32_t>(parts[count - 1]);
}

int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string lower = lowerCase(host);
  if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return true;
  if (const auto v4 = parseIpv4(lower)) return (*v4 >> 24) == 127;
  if (lower.find(':') == std::string::npos) return false;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, lower.c_str(), &v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
  return std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
}

bool mayCarryToken(std::string_view url) {
  const auto parts = parseUrl(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && isLoopbackHost(parts->host);
}

std::optional<std::string> redirectRefusal(std::string_view from, std::string_view to) {
  const std::string shown = platform::shownText(withoutUserInfo(to));
  if (!isValidUrl(to)) return "\"" + shown + "\" is not a valid address";
  const auto target = parseUrl(to);
  if (target->scheme != "https" && target->scheme != "http")
    return "\"" + shown + "\" is neither https nor http";
  const auto origin = parseUrl(from);
  if (origin && origin->scheme == "https" && target->scheme != "https")
    return "\"" + shown + "\" would continue over plain http what began over https";
  if (!mayCarryToken(to)) return "\"" + shown + "\" is plain http to another machine";
  return std::nullopt;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  const auto x = parseUrl(a), y = parseUrl(b);
  if (!x || !y || x->scheme != y->scheme || lowerCase(x->host) != lowerCase(y->host)) return false;
  return x->port.value_or(defaultPort(x->scheme)) == y->port.value_or(defaultPort(y->scheme));
}

std::string withoutUserInfo(std::string_view text) {
  // The text is logged because it did not parse, so its authority cannot be trusted to end at the
  // first "/", "?" or "#": a password may hold any of them. Everything up to the last "@" goes.
  std::string out(text);
  size_t schemeEnd = out.find("://");
  // Only a real scheme counts; a "://" inside the user information does not.
  if (schemeEnd == 0 || (schemeEnd != std::string::npos &&
                         !std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(schemeEnd), [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                         })))
    schemeEnd = std::string::npos;
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const size_t at = out.rfind('@');
  if (at != std::string::npos && at >= authorityStart) out.erase(authorityStart, at + 1 - authorityStart);
  return out;
}

}  // namespace platform::http
