#include "Platform/Http/Url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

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

bool isLoopbackHost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost" || lower == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (!lower.starts_with("127.")) return false;
  int dots = 0;
  for (char c : lower) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

bool mayCarryToken(std::string_view url) {
  const auto parts = parseUrl(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && isLoopbackHost(parts->host);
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
