#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "CorvaneAudio/ModelManagement/PublishedConverters.hpp"
#include "CorvaneAudio/Shared/SystemInfo.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"

namespace corvane {
namespace fs = std::filesystem;
using platform::modelhub::removeStaleDownloads;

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

// Waits for `seconds` unless `stop` is requested first; true when the whole wait passed. The
// stop-aware wait returns the predicate's value whichever way it ends, so the token itself says
// whether the wait was cut short.
bool sleepFor(double seconds, std::stop_token stop) {
  if (seconds > 0) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  }
  return !stop.stop_requested();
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

// ----- one call's session and request shape -----

namespace {

const AppLogger& downloadLogger() {
  static const AppLogger logger("DownloadUtils");
  return logger;
}

}  // namespace

struct DownloadUtils::Call {
  explicit Call(const Options& options)
      : session(options.session ? options.session : sharedSession()), stop(options.stop) {}

  platform::http::Request makeRequest(const std::string& url) const {
    platform::http::Request request;
    request.url = url;
    request.bearerToken = huggingFaceToken();
    request.timeoutSeconds = kRequestTimeoutSeconds;
    return request;
  }

  void noteTokenWithheld(const platform::http::Response& response, const std::string& url) {
    if (!response.tokenWithheld || tokenWarned) return;
    tokenWarned = true;
    const auto parts = platform::http::parseUrl(url);
    downloadLogger().warning("Not sending the access token over plain http to " +
                             (parts ? parts->host : std::string("?")));
  }

  platform::http::DataResponse send(const std::string& url) {
    auto result = session->fetch(makeRequest(url), stop);
    if (!result) result.error().raise();
    noteTokenWithheld(result->response, url);
    return std::move(*result);
  }

  void downloadFile(const std::string& url, const std::string& hubPath, const fs::path& destination);

  std::shared_ptr<platform::http::Session> session;
  std::stop_token stop;
  bool tokenWarned = false;
};

std::shared_ptr<platform::http::Session> DownloadUtils::sharedSession() {
  // Made once, at the first request of the process; a later change of the proxy variables does
  // not reach it.
  static const std::shared_ptr<platform::http::Session> session = makeSession();
  return session;
}

std::shared_ptr<platform::http::Session> DownloadUtils::makeSession() {
  return std::make_shared<platform::http::Session>(
      ModelRegistry::configureProxySettings().value_or(platform::http::ProxySettings{}));
}

std::optional<std::string> DownloadUtils::huggingFaceToken() { return platform::modelhub::hubToken(); }

platform::http::DataResponse DownloadUtils::fetchWithAuth(const std::string& url, const Options& options) {
  if (!platform::http::isValidUrl(url)) throw ModelRegistry::Error::invalidURL(url);
  Call call(options);
  return call.send(url);
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, std::string_view description,
                                                int maxAttempts, double minBackoff, const Options& options) {
  if (!platform::http::isValidUrl(url)) throw ModelRegistry::Error::invalidURL(url);
  Call call(options);
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    std::string failureText;
    try {
      platform::http::DataResponse answer = call.send(url);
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
    downloadLogger().warning("Download attempt " + std::to_string(attempt) + " for " + std::string(description) +
                             " failed: " + failureText + ". Retrying in " + delayText + "s.");
    if (!sleepFor(delay, call.stop)) throw platform::http::HttpError(platform::http::HttpErrc::cancelled, url);
  }
}

// ----- the listing walk -----

struct DownloadUtils::Listing {
  Call& call;
  std::string remotePath;
  std::optional<std::string> subFolder;
  std::vector<std::string> patterns;
  std::vector<FileEntry> files;
  std::set<std::string> visited;  // folders already listed: a folder listing itself ends there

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
    const platform::http::DataResponse answer = call.send(url);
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

void DownloadUtils::Call::downloadFile(const std::string& url, const std::string& hubPath,
                                       const fs::path& destination) {
  // The body streams into a temporary file in the destination's folder, so the rename below is
  // atomic and nothing half-written ever carries the final name.
  platform::modelhub::StagedFile temporary(destination);
  auto result = session->download(makeRequest(url), temporary.path(), stop);
  if (!result) result.error().raise();
  noteTokenWithheld(*result, url);
  if (!result->isHttp) throw HuggingFaceDownloadError::invalidResponse();
  const long status = result->statusCode;
  if (status == 429 || status == 503)
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status), "Rate limited while downloading " + hubPath);
  if (status < 200 || status > 299) {
    throw HuggingFaceDownloadError::downloadFailed(hubPath, "HTTP", static_cast<int>(status),
                                                   "HTTP error " + std::to_string(status));
  }
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(destination, ignored))) fs::remove_all(destination, ignored);
  temporary.commit();
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                 const Options& options) {
  downloadRepoInFolder(repo, directory / std::string(repo.folderName()), variant, options);
}

void DownloadUtils::downloadRepoInFolder(Repo repo, const fs::path& repoFolder,
                                         const std::optional<std::string>& variant, const Options& options) {
  const AppLogger& logger = downloadLogger();
  Call call(options);
  const std::string folderName(repo.folderName());
  logger.info("Downloading " + folderName + " from HuggingFace...");
  fs::create_directories(repoFolder);
  removeStaleDownloads(repoFolder, true);

  const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  const auto sources = platform::modelhub::publishedSources(repo.rawValue(), variant.value_or(""));
  if (!sources.empty()) {
    // The models as their makers publish them: each row's files, laid out as bundles.
    const auto token = huggingFaceToken();
    for (const auto& source : sources) {
      try {
        platform::modelhub::fetchPublished(source, repoFolder,
                                           {.session = call.session.get(),
                                            .endpoint = ModelRegistry::baseURL(),
                                            .token = token,
                                            .timeoutSeconds = kRequestTimeoutSeconds,
                                            .stop = call.stop,
                                            .log = [&logger](const std::string& line) { logger.info(line); },
                                            .converters = &publishedConverters()});
      } catch (const platform::modelhub::HubError& e) {
        if (e.code() != platform::modelhub::HubErrc::authorizationRequired) throw;
        // A gated repository: say what the user has to do.
        std::string cause = e.what();
        const std::string sentence = std::string(platform::modelhub::Message(e.code())) + ": ";
        if (cause.starts_with(sentence)) cause.erase(0, sentence.size());
        throw platform::modelhub::HubError(
            e.code(), source.repository + " is gated: accept its conditions on the model hub, then " +
                          (token ? "check that HF_TOKEN holds an access token of that account (the hub refused it)"
                                 : "set HF_TOKEN to an access token of that account") +
                          " (" + cause + ")");
      }
    }
  } else {
    downloadListedFiles(call, repo, repoFolder, required);
    // An id no published export can serve: a repository without it says why it was asked.
    if (const auto reason = platform::modelhub::unpublishedReason(repo.rawValue(), variant.value_or("")))
      for (const auto& name : required) {
        std::error_code probe;
        if (!fs::exists(fs::symlink_status(repoFolder / name, probe)))
          throw platform::modelhub::HubError(platform::modelhub::HubErrc::notFound,
                                             repo.rawValue() + ": " + *reason + " (the hub has no " + name + ")");
      }
  }
  for (const auto& name : required) {
    std::error_code probe;
    if (!fs::exists(fs::symlink_status(repoFolder / name, probe))) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger.info("Downloaded all required models for " + folderName);
}

void DownloadUtils::downloadListedFiles(Call& call, Repo repo, const fs::path& repoFolder,
                                        const ModelNames::NameSet& required) {
  const AppLogger& logger = downloadLogger();
  Listing listing{call, std::string(repo.remotePath()), {}, {}, {}, {}};
  if (auto sub = repo.subPath()) listing.subFolder = std::string(*sub);
  for (const auto& name : required)
    listing.patterns.push_back(listing.subFolder ? *listing.subFolder + "/" + name + "/" : name + "/");

  listing.listDirectory(listing.subFolder.value_or(""), 0);
  const std::vector<FileEntry>& files = listing.files;
  const size_t count = files.size();
  logger.info("Found " + std::to_string(count) + " files to download");

  const std::string subPrefix = listing.subFolder ? *listing.subFolder + "/" : std::string();
  for (size_t i = 0; i < count; ++i) {
    const FileEntry& entry = files[i];
    const std::string localPath =
        !subPrefix.empty() && entry.path.starts_with(subPrefix) ? entry.path.substr(subPrefix.size()) : entry.path;
    // Taking the sub-folder off "S//x" leaves an absolute path; such an entry stays outside.
    if (localPath.starts_with("/")) continue;
    const fs::path destination = repoFolder / localPath;
    std::error_code probe;
    if (fs::exists(fs::symlink_status(destination, probe))) continue;
    fs::create_directories(destination.parent_path());
    if (entry.size == 0) {
      std::ofstream(destination, std::ios::binary);
      continue;
    }
    const std::string encoded = platform::http::percentEncodePath(entry.path);
    const std::string url = ModelRegistry::resolveModel(listing.remotePath, encoded.empty() ? entry.path : encoded);
    call.downloadFile(url, entry.path, destination);
    const size_t n = i + 1;
    if (n % 10 == 0 || n == count)
      logger.info("Downloaded " + std::to_string(n) + "/" + std::to_string(count) + " files");
  }
}

// ----- cache and loading -----

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
  std::error_code ignored;
  fs::remove_all(directory / std::string(repo.folderName()), ignored);
}

DownloadUtils::ModelMap DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                  const fs::path& directory, platform::nn::ComputeUnits computeUnits,
                                                  const std::optional<std::string>& variant, const Options& options) {
  return loadModelsWithRetry(repo, modelNames, directory, directory / std::string(repo.folderName()), computeUnits,
                             variant, options);
}

DownloadUtils::ModelMap DownloadUtils::loadModelsInFolder(Repo repo, const std::vector<std::string>& modelNames,
                                                          const fs::path& repoFolder,
                                                          platform::nn::ComputeUnits computeUnits,
                                                          const std::optional<std::string>& variant,
                                                          const Options& options) {
  const fs::path folder = repoFolder.has_filename() ? repoFolder : repoFolder.parent_path();
  return loadModelsWithRetry(repo, modelNames, folder.parent_path(), folder, computeUnits, variant, options);
}

DownloadUtils::ModelMap DownloadUtils::loadModelsWithRetry(Repo repo, const std::vector<std::string>& modelNames,
                                                           const fs::path& directory, const fs::path& repoFolder,
                                                           platform::nn::ComputeUnits computeUnits,
                                                           const std::optional<std::string>& variant,
                                                           const Options& options) {
  SystemInfo::logOnce(downloadLogger());
  try {
    return loadModelsOnce(repo, modelNames, directory, repoFolder, computeUnits, variant, options);
  } catch (const std::exception& e) {
    const AppLogger& logger = downloadLogger();
    logger.warning(std::string("First load failed: ") + e.what());
    logger.info("Deleting cache and re-downloading\u2026");
  }
  redownload(repo, directory, repoFolder, variant, options);
  try {
    return loadModelsOnce(repo, modelNames, directory, repoFolder, computeUnits, variant, options);
  } catch (const platform::nn::ModelError&) {
    // A fresh copy whose files do not load (a graph that does not fit, say) must not count as
    // present.
    std::error_code ignored;
    fs::remove_all(repoFolder, ignored);
    throw;
  }
}

// Downloads the repository into a staging folder beside the cache and swaps it in only when the
// download succeeded; until then the cached copy stays as it was. A cached copy that cannot be
// removed stays, and the next attempt meets it again.
void DownloadUtils::redownload(Repo repo, const fs::path& directory, const fs::path& repoFolder,
                               const std::optional<std::string>& variant, const Options& options) {
  fs::create_directories(directory);
  const auto staging = platform::modelhub::StagedFolder::inside(directory);
  downloadRepo(repo, staging.path(), variant, options);

  const fs::path& cached = repoFolder;
  const fs::path fresh = staging.path() / std::string(repo.folderName());
  const fs::path retired = staging.path() / "retired";
  std::error_code error;
  fs::create_directories(cached.parent_path(), error);
  fs::rename(cached, retired, error);  // the old copy moves aside, or was never there
  if (fs::exists(cached, error)) fs::remove_all(cached, error);
  fs::rename(fresh, cached, error);
}

DownloadUtils::ModelMap DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory, const fs::path& repoFolder,
                                                      platform::nn::ComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const Options& options) {
  const AppLogger& logger = downloadLogger();
  SystemInfo::logOnce(logger);
  fs::create_directories(directory);
  // What an interrupted download left behind goes first: staging folders beside the cache and
  // half-written files inside it.
  removeStaleDownloads(directory, false);
  removeStaleDownloads(repoFolder, true);

  const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  bool present = true;
  for (const auto& name : required) {
    std::error_code probe;
    if (!fs::exists(fs::symlink_status(repoFolder / name, probe))) {
      present = false;
      break;
    }
  }
  if (!present) {
    logger.info("Models not found in cache at " + repoFolder.string());
    downloadRepoInFolder(repo, repoFolder, variant, options);
  } else {
    logger.info("Found " + std::string(repo.folderName()) + " locally, no download needed");
  }

  platform::nn::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  ModelMap models;
  for (const std::string& name : modelNames) {
    const fs::path path = repoFolder / name;
    std::error_code probe;
    const fs::file_status status = fs::status(path, probe);
    if (!fs::exists(status))
      throw ModelFileError(ModelFileError::Code::fileNoSuchFile, path, "Model file not found: " + name);
    if (!fs::is_directory(status))
      throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, path, "Model path is not a directory: " + name);
    if (!fs::exists(path / "coremldata.bin", probe)) {
      logger.error("Missing coremldata.bin in " + name);
      throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, path / "coremldata.bin",
                           "Missing coremldata.bin in model: " + name);
    }
    const auto started = std::chrono::steady_clock::now();
    platform::nn::Model model = platform::nn::Model::load(path, configuration);
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    models.insert_or_assign(name, std::move(model));
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", elapsedMs);
    logger.info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
  }
  return models;
}

}  // namespace corvane
