#pragma once
// Where the package's model-hub requests go: the hub's base address (set by a program, or by
// REGISTRY_URL / MODEL_REGISTRY_URL, read afresh at every use), the URL builders of the hub's
// listing API and file downloads, and the proxy settings taken from https_proxy / http_proxy.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"

namespace corvane {

class ModelRegistry {
 public:
  // The builders fail with this when the joined text is not a valid URL.
  class Error : public std::runtime_error {
   public:
    enum class Kind { invalidURL };
    static Error invalidURL(std::string text);
    Kind kind() const noexcept { return Kind::invalidURL; }
    // The text that did not form a valid URL.
    const std::string& text() const noexcept { return text_; }

   private:
    explicit Error(std::string text);
    std::string text_;
  };

  // The public hub's address, the last fallback of baseURL().
  static constexpr std::string_view publicHubURL = platform::modelhub::publicHubURL;

  // The first of: the address a program set, REGISTRY_URL, MODEL_REGISTRY_URL, publicHubURL.
  // A variable set to an empty value counts as set.
  static std::string baseURL();
  // Set before any model is loaded; takes effect at the next URL built.
  static void setBaseURL(std::string url);

  // Each joins its parts as plain text, adding and encoding nothing, and checks the result.
  static std::string apiModels(std::string_view repo, std::string_view path);
  static std::string apiDatasets(std::string_view repo, std::string_view path);
  static std::string resolveModel(std::string_view repo, std::string_view path);
  static std::string resolveDataset(std::string_view repo, std::string_view path);
  static std::string resolveDatasetBase(std::string_view repo);

  // Proxies from https_proxy and http_proxy (lower case only); none when neither gives one.
  static std::optional<platform::http::ProxySettings> configureProxySettings();
  // A proxy from a URL with a host and an explicit port; `type` is "HTTPS" or "HTTP". A bad text
  // logs a warning (without any user name or password) and gives none.
  static std::optional<platform::http::Proxy> parseProxyURL(std::string_view text, std::string_view type);

 private:
  static const AppLogger& logger();
};

}  // namespace corvane
