#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "Platform/Http/Url.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr double kRequestTimeoutSeconds = 1800.0;
// Listings nest no deeper than this; a hub that keeps inventing deeper folders ends the walk.
constexpr int kMaxListingDepth = 64;

bool hasDotDotComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string_view component = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (component == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool anyPatternMatches(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& p : patterns)
    if (path.starts_with(p)) return true;
  return false;
}

bool anyPatternBelow(const std::vector<std::string>& patterns, std::string_view folder) {
  const std::string prefix = std::string(folder) + "/";
  for (const auto& p : patterns)
    if (std::string_view(p).starts_with(prefix)) return true;
  return false;
}

// Waits for `seconds` unless `stop` is requested first; true when the whole wait passed.
bool sleepFor(double seconds, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

}  // namespace

// ----- errors -----

DownloadUtils::HuggingFaceDownloadError::HuggingFaceDownloadError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::rateLimited(int statusCode,
                                                                                           std::string message) {
  HuggingFaceDownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
  e.statusCode_ = statusCode;
  e.message_ = std::move(message);
  return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::downloadFailed(
    std::string path, std::string underlyingDomain, int underlyingCode, std::string underlyingDescription) {
  HuggingFaceDownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + underlyingDescription);
  e.path_ = std::move(path);
  e.underlyingDomain_ = std::move(underlyingDomain);
  e.underlyingCode_ = underlyingCode;
  return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::modelNotFound(std::string path) {
  HuggingFaceDownloadError e(Kind::modelNotFound, "Model file not found: " + path);
  e.path_ = std::move(path);
  return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidResponse() {
  return HuggingFaceDownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

// ----- session and request shape -----

DownloadUtils::DownloadUtils() = default;

DownloadUtils::DownloadUtils(std::shared_ptr<platform::http::Session> session) : session_(std::move(session)) {}

DownloadUtils::~DownloadUtils() = default;

platform::http::Session& DownloadUtils::sharedSession() {
  std::lock_guard lock(sessionMutex_);
  if (!session_)
    session_ = std::make_shared<platform::http::Session>(
        ModelRegistry::configureProxySettings().value_or(platform::http::ProxySettings{}));
  return *session_;
}

std::optional<std::string> DownloadUtils::huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
    if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

platform::http::Request DownloadUtils::makeRequest(const std::string& url) const {
  platform::http::Request request;
  request.url = url;
  request.bearerToken = huggingFaceToken();
  request.timeoutSeconds = kRequestTimeoutSeconds;
  return request;
}

void DownloadUtils::noteTokenWithheld(const platform::http::Response& response, const std::string& url) {
  if (!response.tokenWithheld) return;
  std::call_once(tokenWarning_, [&] {
    const auto parts = platform::http::parseUrl(url);
    logger_.warning("Not sending the access token over plain http to " + (parts ? parts->host : std::string("?")));
  });
}

platform::http::DataResponse DownloadUtils::send(const platform::http::Request& request, std::stop_token stop) {
  auto result = sharedSession().fetch(request, stop);
  if (!result) result.error().raise();
  noteTokenWithheld(result->response, request.url);
  return std::move(*result);
}

platform::http::DataResponse DownloadUtils::fetchWithAuth(const std::string& url, std::stop_token stop) {
  if (!platform::http::isValidUrl(url)) throw ModelRegistry::Error::invalidURL(url);
  return send(makeRequest(url), stop);
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, std::string_view description,
                                                int maxAttempts, double minBackoff, std::stop_token stop) {
  if (!platform::http::isValidUrl(url)) throw ModelRegistry::Error::invalidURL(url);
  const platform::http::Request request = makeRequest(url);
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    std::string failureText;
    try {
      platform::http::DataResponse answer = send(request, stop);
      const long status = answer.response.statusCode;
      if (answer.response.isHttp && (status == 429 || status == 503))
        throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status), "HTTP " + std::to_string(status));
      if (answer.response.isHttp && status >= 200 && status <= 299) return std::move(answer.body);
      throw HuggingFaceDownloadError::invalidResponse();
    } catch (const std::exception& e) {
      failure = std::current_exception();
      failureText = e.what();
    }
    if (attempt >= maxAttempts) std::rethrow_exception(failure);
    const double delay = minBackoff * std::pow(2.0, attempt - 1);
    char delayText[32];
    std::snprintf(delayText, sizeof delayText, "%.1f", delay);
    logger_.warning("Download attempt " + std::to_string(attempt) + " for " + std::string(description) +
                    " failed: " + failureText + ". Retrying in " + delayText + "s.");
    if (!sleepFor(delay, stop)) throw platform::http::HttpError(platform::http::HttpErrc::cancelled, url);
  }
}

// ----- the listing walk -----

struct DownloadUtils::Listing {
  DownloadUtils& owner;
  std::string remotePath;
  std::optional<std::string> subFolder;
  std::vector<std::string> patterns;
  std::vector<FileEntry> files;
  std::set<std::string> visited;  // folders already listed: a folder listing itself ends there
  std::stop_token stop;

  bool shouldDescend(const std::string& folder) const {
    if (subFolder) {
      if (folder == *subFolder || folder.starts_with(*subFolder + "/")) return true;
      return !patterns.empty() && (anyPatternMatches(patterns, folder) || anyPatternBelow(patterns, folder));
    }
    return patterns.empty() || anyPatternMatches(patterns, folder) || anyPatternBelow(patterns, folder);
  }

  bool shouldKeep(const std::string& file) const {
    const bool isJson = file.ends_with(".json");
    if (subFolder) {
      if (!file.starts_with(*subFolder + "/")) return false;
      return isJson || patterns.empty() || anyPatternMatches(patterns, file) || file.ends_with(".model");
    }
    return isJson || patterns.empty() || anyPatternMatches(patterns, file) || file.ends_with(".txt");
  }

  void listDirectory(const std::string& path, int depth) {
    if (depth > kMaxListingDepth || !visited.insert(path).second) return;
    const std::string address =
        path.empty() ? std::string("tree/main") : "tree/main/" + platform::http::percentEncodePath(path);
    const std::string url = ModelRegistry::apiModels(remotePath, address);
    const platform::http::DataResponse answer = owner.send(owner.makeRequest(url), stop);
    const long status = answer.response.statusCode;
    if (answer.response.isHttp && (status == 429 || status == 503))
      throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status), "Rate limited while listing files");

    // A malformed body fails the walk with the parser's error; a scalar is no listing either.
    const nlohmann::json body = nlohmann::json::parse(answer.body);
    if (!body.is_array() && !body.is_object())
      throw nlohmann::json::type_error::create(302, "listing is neither an array nor an object", &body);
    if (!body.is_array()) return;  // the hub's error object: no entries here
    for (const auto& entry : body)
      if (!entry.is_object()) return;

    for (const auto& entry : body) {
      const auto pathIt = entry.find("path");
      const auto typeIt = entry.find("type");
      if (pathIt == entry.end() || typeIt == entry.end() || !pathIt->is_string() || !typeIt->is_string()) continue;
      const std::string entryPath = pathIt->get<std::string>();
      const std::string type = typeIt->get<std::string>();
      if (entryPath.starts_with("/") || hasDotDotComponent(entryPath)) continue;
      if (type == "directory") {
        if (shouldDescend(entryPath)) listDirectory(entryPath, depth + 1);
      } else if (type == "file") {
        if (!shouldKeep(entryPath)) continue;
        std::int64_t size = -1;
        const auto sizeIt = entry.find("size");
        if (sizeIt != entry.end() && sizeIt->is_number_integer()) {
          if (sizeIt->is_number_unsigned()) {
            const auto u = sizeIt->get<std::uint64_t>();
            size = u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(u);
          } else {
            size = sizeIt->get<std::int64_t>();
          }
        }
        files.push_back({entryPath, size});
      }
    }
  }
};

// ----- download -----

void DownloadUtils::downloadFile(const std::string& url, const std::string& hubPath, const fs::path& destination,
                                 std::stop_token stop) {
  // The body streams into a temporary file in the destination's folder, so the rename below is
  // atomic and nothing half-written ever carries the final name.
  std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".download-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw fs::filesystem_error("cannot create a temporary file", fs::path(pattern),
                                         std::error_code(errno, std::generic_category()));
  ::close(fd);
  const fs::path temporary(pattern);

  auto result = sharedSession().download(makeRequest(url), temporary, stop);
  if (!result) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    result.error().raise();
  }
  noteTokenWithheld(*result, url);
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  if (!result->isHttp) {
    discard();
    throw HuggingFaceDownloadError::invalidResponse();
  }
  const long status = result->statusCode;
  if (status == 429 || status == 503) {
    discard();
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status), "Rate limited while downloading " + hubPath);
  }
  if (status < 200 || status > 299) {
    discard();
    throw HuggingFaceDownloadError::downloadFailed(hubPath, "HTTP", static_cast<int>(status),
                                                   "HTTP error " + std::to_string(status));
  }
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(destination, ignored))) fs::remove_all(destination, ignored);
  std::error_code moveError;
  fs::rename(temporary, destination, moveError);
  if (moveError) {
    discard();
    throw fs::filesystem_error("cannot move a downloaded file into place", temporary, destination, moveError);
  }
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                 std::stop_token stop) {
  const std::string folderName(repo.folderName());
  logger_.info("Downloading " + folderName + " from HuggingFace...");
  const fs::path repoFolder = directory / folderName;
  fs::create_directories(repoFolder);

  const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  Listing listing{*this, std::string(repo.remotePath()), {}, {}, {}, {}, stop};
  if (auto sub = repo.subPath()) listing.subFolder = std::string(*sub);
  for (const auto& name : required)
    listing.patterns.push_back(listing.subFolder ? *listing.subFolder + "/" + name + "/" : name + "/");

  listing.listDirectory(listing.subFolder.value_or(""), 0);
  const std::vector<FileEntry>& files = listing.files;
  const size_t count = files.size();
  logger_.info("Found " + std::to_string(count) + " files to download");

  const std::string subPrefix = listing.subFolder ? *listing.subFolder + "/" : std::string();
  for (size_t i = 0; i < count; ++i) {
    const FileEntry& entry = files[i];
    const std::string localPath =
        !subPrefix.empty() && entry.path.starts_with(subPrefix) ? entry.path.substr(subPrefix.size()) : entry.path;
    const fs::path destination = repoFolder / localPath;
    std::error_code probe;
    if (fs::exists(fs::symlink_status(destination, probe))) continue;
    fs::create_directories(destination.parent_path());
    if (entry.size == 0) {
      std::ofstream(destination, std::ios::binary);
      continue;
    }
    std::string url;
    const std::string encoded = platform::http::percentEncodePath(entry.path);
    url = ModelRegistry::resolveModel(listing.remotePath, encoded.empty() ? entry.path : encoded);
    downloadFile(url, entry.path, destination, stop);
    const size_t n = i + 1;
    if (n % 10 == 0 || n == count)
      logger_.info("Downloaded " + std::to_string(n) + "/" + std::to_string(count) + " files");
  }

  for (const auto& name : required) {
    std::error_code probe;
    if (!fs::exists(fs::symlink_status(repoFolder / name, probe))) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger_.info("Downloaded all required models for " + folderName);
}

}  // namespace corvane
