// URL texts from the environment and from hub answers (redirects, listings), and proxy texts from
// https_proxy / http_proxy. The checks never throw, and the helpers keep their promises: an encoded
// path decodes back to its bytes, and a text cleaned for the log holds no user information.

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
  if (parts) (void)http::isLoopbackHost(parts->host);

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
