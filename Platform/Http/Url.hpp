#pragma once
// URL text helpers shared by the HTTP session and its callers: strict validation, path
// percent-encoding and the checks that decide where an access token may go.

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6 literals
  std::optional<int> port;
  bool hasUserInfo = false;
};

// An absolute URL with a scheme, whose every character is one RFC 3986 allows (a space, a quote,
// "<", ">", "\", "^", "`", "{", "|", "}", a control or non-ASCII character all reject it) and
// whose "%" escapes are well formed.
bool isValidUrl(std::string_view text);

// Parts of an absolute URL; none when the text does not parse.
std::optional<UrlParts> parseUrl(std::string_view text);

// Encodes every byte outside the set allowed in a URL path (unreserved, sub-delims, ":", "@" and
// "/"), so "/" stays and "?", "#", "%" and spaces are escaped.
std::string percentEncodePath(std::string_view path);

// "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// A bearer token goes only over https, or over plain http to this machine.
bool mayCarryToken(std::string_view url);

// The text with any "user:password@" taken out, for log lines: everything between the scheme's
// "://" (or the start) and the last "@" goes, since a malformed text's password may hold "/",
// "?" or "#".
std::string withoutUserInfo(std::string_view text);

}  // namespace platform::http
