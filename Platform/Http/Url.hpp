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

// Whether a host names this machine, as the resolver reads it: "localhost" and names ending in
// ".localhost", 127.0.0.0/8 in every spelling of an IPv4 address ("127.0.0.1", "127.1",
// "2130706433", "0x7f000001", "0177.0.0.1"), ::1 and 127.0.0.0/8 mapped into IPv6
// ("::ffff:127.0.0.1"), with or without the brackets of a URL. Every check of "this machine" in
// the program asks this one.
bool isLoopbackHost(std::string_view host);

// A bearer token goes only over https, or over plain http to this machine. Every request that
// fetches a model and every redirect it follows keep to the same rule.
bool mayCarryToken(std::string_view url);

// Why a redirect from `from` to `to` must not be followed; none when it may. The target must be a
// valid http or https URL that keeps to mayCarryToken's rule, and what began over https never
// goes on over plain http. Texts from the server appear escaped and shortened.
std::optional<std::string> redirectRefusal(std::string_view from, std::string_view to);

// Same scheme, host and port (the scheme's default when none is given).
bool sameOrigin(std::string_view a, std::string_view b);

// The text with any "user:password@" taken out, for log lines: everything between the scheme's
// "://" (or the start) and the last "@" goes, since a malformed text's password may hold "/",
// "?" or "#".
std::string withoutUserInfo(std::string_view text);

}  // namespace platform::http
