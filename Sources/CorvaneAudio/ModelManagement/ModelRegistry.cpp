#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"

#include <cstdlib>
#include <mutex>

#include "Platform/Http/Url.hpp"

namespace corvane {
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

std::string checked(std::string text) {
  if (!platform::http::isValidUrl(text)) throw ModelRegistry::Error::invalidURL(std::move(text));
  return text;
}

}  // namespace

ModelRegistry::Error::Error(std::string text)
    : std::runtime_error("Invalid URL construction: " + text), text_(std::move(text)) {}

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) { return Error(std::move(text)); }

const AppLogger& ModelRegistry::logger() {
  static const AppLogger log("ModelRegistry");
  return log;
}

std::string ModelRegistry::baseURL() {
  {
    std::lock_guard lock(baseMutex());
    if (customBaseURL()) return *customBaseURL();
  }
  if (auto v = environment("REGISTRY_URL")) return *v;
  if (auto v = environment("MODEL_REGISTRY_URL")) return *v;
  return std::string(publicHubURL);
}

void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(baseMutex());
  customBaseURL() = std::move(url);
}

std::string ModelRegistry::apiModels(std::string_view repo, std::string_view path) {
  return checked(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

std::string ModelRegistry::apiDatasets(std::string_view repo, std::string_view path) {
  return checked(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

std::string ModelRegistry::resolveModel(std::string_view repo, std::string_view path) {
  return checked(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::resolveDataset(std::string_view repo, std::string_view path) {
  return checked(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view repo) {
  return baseURL() + "/datasets/" + std::string(repo) + "/resolve/main";
}

std::optional<platform::http::ProxySettings> ModelRegistry::configureProxySettings() {
  platform::http::ProxySettings settings;
  if (auto text = environment("https_proxy")) settings.https = parseProxyURL(*text, "HTTPS");
  if (auto text = environment("http_proxy")) settings.http = parseProxyURL(*text, "HTTP");
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

std::optional<platform::http::Proxy> ModelRegistry::parseProxyURL(std::string_view text, std::string_view type) {
  const auto parts = platform::http::parseUrl(text);
  if (!parts || parts->host.empty() || !parts->port) {
    logger().warning("Invalid " + std::string(type) + " proxy URL: " + platform::http::withoutUserInfo(text));
    return std::nullopt;
  }
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  logger().info("Configured " + std::string(type) + " proxy: " + parts->host + ":" + std::to_string(*parts->port));
  return platform::http::Proxy{parts->host, *parts->port};
}

}  // namespace corvane
