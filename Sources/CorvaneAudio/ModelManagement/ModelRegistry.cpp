#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"

#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"

namespace corvane {
namespace {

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

std::string ModelRegistry::baseURL() { return platform::modelhub::hubBaseURL(); }

void ModelRegistry::setBaseURL(std::string url) { platform::modelhub::setHubBaseURL(std::move(url)); }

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

namespace {

void logProxyNote(const AppLogger& logger, bool warning, const std::string& text) {
  if (warning)
    logger.warning(text);
  else
    logger.info(text);
}

}  // namespace

std::optional<platform::http::ProxySettings> ModelRegistry::configureProxySettings() {
  return platform::modelhub::proxySettingsFromEnvironment(
      [](bool warning, const std::string& text) { logProxyNote(logger(), warning, text); });
}

std::optional<platform::http::Proxy> ModelRegistry::parseProxyURL(std::string_view text, std::string_view type) {
  return platform::modelhub::parseProxyURL(
      text, type, [](bool warning, const std::string& text) { logProxyNote(logger(), warning, text); });
}

}  // namespace corvane
