#include "Platform/ModelHub/HubEnvironment.hpp"

#include <cstdlib>
#include <mutex>

#include "Platform/Http/Url.hpp"

namespace platform::modelhub {
namespace {

std::mutex& baseMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& customBaseURL() {
  static std::optional<std::string> value;
  return value;
}

std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

std::string hubBaseURL() {
  {
    std::lock_guard lock(baseMutex());
    if (customBaseURL()) return *customBaseURL();
  }
  if (auto v = environment("REGISTRY_URL")) return *v;
  if (auto v = environment("MODEL_REGISTRY_URL")) return *v;
  return std::string(publicHubURL);
}

void setHubBaseURL(std::string url) {
  std::lock_guard lock(baseMutex());
  customBaseURL() = std::move(url);
}

std::optional<std::string> hubToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
    if (auto value = environment(name)) return value;
  return std::nullopt;
}

std::string authorizationAdvice(std::string_view repo, long status, bool tokenSent) {
  const std::string name(repo);
  if (!tokenSent)
    return name + " is gated: accept its conditions on the model hub, then set HF_TOKEN to an access token of that account";
  if (status == 403)
    return name + " is gated, and the account of the access token in HF_TOKEN has not accepted its conditions yet: "
                  "accept them on the repository's page on the model hub, then try again";
  return name + " is gated: accept its conditions on the model hub, then check that HF_TOKEN holds an access token of "
                "that account (the hub refused it)";
}

std::optional<http::Proxy> parseProxyURL(std::string_view text, std::string_view type, const ProxyLog& log) {
  const auto parts = http::parseUrl(text);
  if (!parts || parts->host.empty() || !parts->port) {
    if (log) log(true, "Invalid " + std::string(type) + " proxy URL: " + http::withoutUserInfo(text));
    return std::nullopt;
  }
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  if (log) log(false, "Configured " + std::string(type) + " proxy: " + parts->host + ":" + std::to_string(*parts->port));
  return http::Proxy{parts->host, *parts->port};
}

std::optional<http::ProxySettings> proxySettingsFromEnvironment(const ProxyLog& log) {
  http::ProxySettings settings;
  if (auto text = environment("https_proxy")) settings.https = parseProxyURL(*text, "HTTPS", log);
  if (auto text = environment("http_proxy")) settings.http = parseProxyURL(*text, "HTTP", log);
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

}  // namespace platform::modelhub
