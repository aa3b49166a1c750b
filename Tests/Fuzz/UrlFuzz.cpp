// URL texts from the environment and from hub answers (redirects, listings), and proxy texts from
// https_proxy / http_proxy. The checks never throw, and the helpers keep their promises: an encoded
// path decodes back to its bytes, a text cleaned for the log holds no user information, and a
// redirect is allowed only where the token's rule allows it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "Platform/Http/Url.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;
namespace http = platform::http;

namespace {

std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRemainingBytesAsString();

  const bool valid = http::isValidUrl(text);
  const auto parts = http::parseUrl(text);
  if (parts) check(!parts->scheme.empty(), "a parsed URL without a scheme");
  (void)valid;
  (void)http::mayCarryToken(text);
  // The loopback test reads any host text; a host the URL parser gave is judged the same with or
  // without its brackets.
  (void)http::isLoopbackHost(text);
  if (parts) check(http::isLoopbackHost(parts->host) == http::isLoopbackHost("[" + parts->host + "]") ||
                       parts->host.find(':') == std::string::npos,
                   "an IPv6 host judged differently in brackets");

  // A redirect between two halves of the input: refused or allowed, never both of https and then
  // plain http, and a refusal holds no raw control character.
  const std::size_t half = text.size() / 2;
  const std::string from = text.substr(0, half), to = text.substr(half);
  if (const auto why = http::redirectRefusal(from, to)) {
    for (const char c : *why) check(static_cast<unsigned char>(c) >= 0x20, "a refusal with a raw control character");
  } else {
    check(http::isValidUrl(to) && http::mayCarryToken(to), "a redirect allowed that the token's rule refuses");
    const auto origin = http::parseUrl(from);
    check(!origin || origin->scheme != "https" || http::parseUrl(to)->scheme == "https", "https went on over http");
  }
  (void)http::sameOrigin(from, to);

  const std::string encoded = http::percentEncodePath(text);
  check(encoded.find_first_of(" ?#\"<>\\^`{|}") == std::string::npos, "an encoded path keeps a reserved character");
  check(percentDecode(encoded) == text, "an encoded path does not decode to its bytes");

  const std::string shown = http::withoutUserInfo(text);
  if (text.find('@') != std::string::npos) check(shown.find('@') == std::string::npos, "user information left in a log text");

  for (const char* type : {"HTTPS", "HTTP"}) {
    if (const auto proxy = corvane::ModelRegistry::parseProxyURL(text, type)) (void)proxy;
  }
  return 0;
}
