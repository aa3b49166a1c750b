#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"

#include <algorithm>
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
#include "Platform/Common/LogText.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/FileIntegrity.hpp"
#include "Platform/ModelHub/HubListing.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"

namespace corvane {
namespace fs = std::filesystem;
using platform::modelhub::removeStaleDownloads;

namespace {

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
    std::string path, std::string underlyingDomain, int underlyingCode, std::string underlyingDescription,
    bool fromContentServer) {
  HuggingFaceDownloadError e(Kind::downloadFailed,
                             "Failed to download " + platform::shownText(path) + ": " + underlyingDescription);
  e.path_ = std::move(path);
  e.underlyingDomain_ = std::move(underlyingDomain);
  e.underlyingCode_ = underlyingCode;
  e.fromContentServer_ = fromContentServer;
  return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::modelNotFound(std::string path) {
  HuggingFaceDownloadError e(Kind::modelNotFound, "Model file not found: " + platform::shownText(path));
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

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const auto size = fs::file_size(a, ec);
  if (ec || fs::file_size(b, ec) != size || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  for (std::uintmax_t left = size; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, p.size()));
    if (!x.read(p.data(), n) || !y.read(q.data(), n) || !std::equal(p.begin(), p.begin() + n, q.begin())) return false;
    left -= static_cast<std::uintmax_t>(n);
  }
  return true;
}

// Whether two bundle folders hold one model: the same descriptor naming a graph, and the same
// files (hard links of each other, or equal bytes). A model that an adapter computes without a
// graph of its own may keep state, so it is never shared.
bool sameBundle(const fs::path& a, const fs::path& b) {
  if (!sameBytes(a / platform::nn::kDescriptorFileName, b / platform::nn::kDescriptorFileName)) return false;
  try {
    const auto parsed = platform::nn::readBundleDescriptor(a);
    if (parsed.graphFileName.empty() || parsed.adapter) return false;
  } catch (const std::exception&) {
    return false;
  }
  std::vector<std::string> names, others;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(a, ec)) names.push_back(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(b, ec)) others.push_back(entry.path().filename().string());
  if (ec) return false;
  std::sort(names.begin(), names.end());
  std::sort(others.begin(), others.end());
  if (names != others) return false;
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return sameBytes(a / name, b / name); });
}

// Without its record a file is read again when it is next checked; nothing more is lost.
void recordDigest(const fs::path& file, const platform::modelhub::FileDigest& digest) {
  try {
    platform::modelhub::writeFileRecord(file, digest);
  } catch (const fs::filesystem_error&) {
  }
}

// What one download into a repository folder holds while it runs: the folder's lock, taken where
// the fetch writes. A folder that takes no writes cannot be downloaded into.
struct HeldFolder {
  HeldFolder(const fs::path& folder, std::stop_token stop, const std::function<void()>& onWait = {})
      : lock(folder, stop, onWait) {
    lock.requireWritable("the model cache takes no writes");
    if (!lock.held()) throw platform::http::HttpError(platform::http::HttpErrc::cancelled, folder.string());
  }
  platform::modelhub::FolderLock lock;
};

}  // namespace

struct DownloadUtils::Call {
  explicit Call(const Options& options)
      : session(options.session ? options.session : sharedSession()), stop(options.stop) {}

  platform::http::Request makeRequest(const std::string& url) const {
    platform::http::Request request;
    request.url = url;
    request.bearerToken = huggingFaceToken();
    request.timeoutSeconds = DownloadConfig::defaultConfig().timeout;
    return request;
  }

  void noteTokenWithheld(const platform::http::Response& response, const std::string& url) {
    if (!response.tokenWithheld || tokenWarned) return;
    tokenWarned = true;
    const auto parts = platform::http::parseUrl(url);
    downloadLogger().warning("Not sending the access token over plain http to " +
                             (parts ? parts->host : std::string("?")));
  }

  platform::http::DataResponse send(const std::string& url, std::uint64_t maxBodyBytes = 0) {
    platform::http::Request request = makeRequest(url);
    request.maxBodyBytes = maxBodyBytes;
    auto result = session->fetch(request, stop);
    if (!result) result.error().raise();
    noteTokenWithheld(result->response, url);
    return std::move(*result);
  }

  void downloadFile(const std::string& url, const std::string& repo, const FileEntry& entry,
                    const fs::path& destination);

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
  Listing(Call& call, std::string remotePath)
      : call(call), remotePath(std::move(remotePath)), budget(platform::shownText(this->remotePath)) {}

  Call& call;
  std::string remotePath;
  std::optional<std::string> subFolder;
  std::vector<std::string> patterns;
  std::optional<std::string> only;  // when set, the one file kept, and no folder walked into
  std::vector<FileEntry> files;
  std::set<std::string> visited;  // folders already listed: a folder listing itself ends there
  platform::modelhub::ListingBudget budget;
  long refusedWith = 0;  // the first 401 or 403 a listing was answered with
  bool tokenRefused = false;

  bool shouldDescend(const std::string& folder) const {
    if (only) return false;
    if (subFolder) {
      if (folder == *subFolder || folder.starts_with(*subFolder + "/")) return true;
      return !patterns.empty() && (anyPatternMatches(patterns, folder) || anyPatternBelow(patterns, folder));
    }
    return patterns.empty() || anyPatternMatches(patterns, folder) || anyPatternBelow(patterns, folder);
  }

  bool shouldKeep(const std::string& file) const {
    if (only) return file == *only;
    const bool isJson = file.ends_with(".json");
    if (subFolder) {
      if (!file.starts_with(*subFolder + "/")) return false;
      return isJson || patterns.empty() || anyPatternMatches(patterns, file) || file.ends_with(".model");
    }
    return isJson || patterns.empty() || anyPatternMatches(patterns, file) || file.ends_with(".txt");
  }

  void listDirectory(const std::string& path, std::size_t depth) {
    if (!visited.insert(path).second) return;
    budget.enter(depth);
    const std::string address =
        path.empty() ? std::string("tree/main") : "tree/main/" + platform::http::percentEncodePath(path);
    const std::string url = ModelRegistry::apiModels(remotePath, address);
    platform::modelhub::FolderListing body;
    {  // the answer goes before the walk descends
      const platform::http::DataResponse answer = call.send(url, platform::modelhub::kMaxListingBytes);
      const long status = answer.response.statusCode;
      if (answer.response.isHttp && (status == 429 || status == 503))
        throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status), "Rate limited while listing files");
      if (answer.response.isHttp && (status == 401 || status == 403)) {
        // A refused listing lists nothing, whatever its body.
        if (refusedWith == 0) {
          refusedWith = status;
          tokenRefused = huggingFaceToken() && !answer.response.tokenWithheld;
        }
        return;
      }
      // A malformed body fails the walk; an object (the hub's error) or anything but objects in
      // the array lists nothing here. The names are read as every road reads them: one that is
      // absolute, holds "..", or breaks another rule (control characters, length) is skipped,
      // never kept, written or shown.
      body = platform::modelhub::readFolderListing(answer.body);
      budget.read(answer.body.size(), body.entries.size() + body.refused + body.incomplete);
    }
    if (!body.isArray || !body.allObjects) return;

    for (auto& entry : body.entries) {
      if (entry.kind == platform::modelhub::ListingEntry::Kind::directory) {
        if (shouldDescend(entry.path)) listDirectory(entry.path, depth + 1);
      } else if (shouldKeep(entry.path)) {
        const std::int64_t size = entry.size && *entry.size <= static_cast<std::uint64_t>(INT64_MAX)
                                      ? static_cast<std::int64_t>(*entry.size)
                                      : -1;
        files.push_back({std::move(entry.path), size, std::move(entry.sha256), std::move(entry.gitBlob)});
      }
    }
  }

  // When a required name is missing after a refused listing, the refusal is the error, with what
  // the user has to do, rather than the missing name.
  void raiseRefusal(const fs::path& repoFolder, const ModelNames::NameSet& required) const {
    if (refusedWith == 0) return;
    for (const auto& name : required) {
      std::error_code probe;
      if (fs::exists(fs::symlink_status(repoFolder / name, probe))) continue;
      throw HuggingFaceDownloadError::downloadFailed(
          remotePath, "HTTP", static_cast<int>(refusedWith),
          "HTTP error " + std::to_string(refusedWith) + ": " +
              platform::modelhub::authorizationAdvice(remotePath, refusedWith, tokenRefused));
    }
  }
};

// ----- download -----

void DownloadUtils::Call::downloadFile(const std::string& url, const std::string& repo, const FileEntry& entry,
                                       const fs::path& destination) {
  const std::string shownPath = platform::shownText(entry.path);
  // The body streams into a temporary file in the destination's folder, checked against the
  // listing as it arrives, so only a file that matches ever carries the final name.
  platform::modelhub::CheckedDownload download(
      destination,
      {entry.size >= 0 ? std::optional<std::uint64_t>(entry.size) : std::nullopt, entry.sha256, entry.gitBlob},
      platform::shownText(repo) + "/" + shownPath);
  platform::http::Request request = makeRequest(url);
  auto result = download.run(*session, request, stop);
  if (!result) result.error().raise();
  noteTokenWithheld(*result, url);
  if (!result->isHttp) throw HuggingFaceDownloadError::invalidResponse();
  const long status = result->statusCode;
  if (status == 429 || status == 503)
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status), "Rate limited while downloading " + shownPath);
  if (status < 200 || status > 299) {
    // The hub's refusal is the account's; the content server's (a signed link that expired, say) is not.
    const bool fromHub = result->fromOrigin;
    std::string description = "HTTP error " + std::to_string(status);
    if ((status == 401 || status == 403) && fromHub)
      description += ": " + platform::modelhub::authorizationAdvice(
                                repo, status, request.bearerToken && !result->tokenWithheld);
    if (!fromHub) description += " from the content server";
    throw HuggingFaceDownloadError::downloadFailed(entry.path, "HTTP", static_cast<int>(status), description, !fromHub);
  }
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(destination, ignored))) fs::remove_all(destination, ignored);
  download.commit();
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
  // One download into a folder at a time; a second one finds the files the first fetched.
  const HeldFolder held(repoFolder, call.stop,
                        [&] { logger.info("Waiting for another download into " + repoFolder.string()); });
  removeStaleDownloads(repoFolder, true);

  const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  const auto sources = platform::modelhub::publishedSources(repo.rawValue(), variant.value_or(""));
  if (!sources.empty()) {
    // The models as their makers publish them: each row's files, laid out as bundles.
    // A refusal of a gated repository says what the user has to do.
    const auto token = huggingFaceToken();
    for (const auto& source : sources)
      platform::modelhub::fetchPublished(source, repoFolder,
                                         {.session = call.session.get(),
                                          .endpoint = ModelRegistry::baseURL(),
                                          .token = token,
                                          .stop = call.stop,
                                          .log = [&logger](const std::string& line) { logger.info(line); },
                                          .converters = &publishedConverters()});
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
  Listing listing{call, std::string(repo.remotePath())};
  if (auto sub = repo.subPath()) listing.subFolder = std::string(*sub);
  for (const auto& name : required)
    listing.patterns.push_back(listing.subFolder ? *listing.subFolder + "/" + name + "/" : name + "/");

  listing.listDirectory(listing.subFolder.value_or(""), 0);
  const std::vector<FileEntry>& files = listing.files;
  const size_t count = files.size();
  logger.info("Found " + std::to_string(count) + " files to download");
  for (size_t i = 0; i < count; ++i) {
    fetchListedFile(call, repo, repoFolder, files[i]);
    const size_t n = i + 1;
    if (n % 10 == 0 || n == count)
      logger.info("Downloaded " + std::to_string(n) + "/" + std::to_string(count) + " files");
  }
  listing.raiseRefusal(repoFolder, required);
}

void DownloadUtils::fetchListedFile(Call& call, Repo repo, const fs::path& repoFolder, const FileEntry& entry) {
  const std::string subPrefix = repo.subPath() ? std::string(*repo.subPath()) + "/" : std::string();
  // A listed name is a safe relative path, and so is what is left of it without the sub-folder.
  const std::string localPath =
      !subPrefix.empty() && entry.path.starts_with(subPrefix) ? entry.path.substr(subPrefix.size()) : entry.path;
  const fs::path destination = repoFolder / localPath;
  std::error_code probe;
  if (fs::exists(fs::symlink_status(destination, probe))) return;
  platform::modelhub::makeFoldersFor(destination);
  if (entry.size == 0) {
    std::ofstream(destination, std::ios::binary);
    recordDigest(destination, platform::modelhub::digestOf({}));
    return;
  }
  const std::string remotePath(repo.remotePath());
  const std::string encoded = platform::http::percentEncodePath(entry.path);
  call.downloadFile(ModelRegistry::resolveModel(remotePath, encoded.empty() ? entry.path : encoded), remotePath, entry,
                    destination);
}

void DownloadUtils::downloadRepoFile(Repo repo, const std::string& path, const fs::path& repoFolder,
                                     const Options& options) {
  Call call(options);
  fs::create_directories(repoFolder);
  const HeldFolder held(repoFolder, call.stop);
  std::error_code probe;
  if (fs::exists(fs::symlink_status(repoFolder / path, probe))) return;
  Listing listing{call, std::string(repo.remotePath())};
  listing.only = (repo.subPath() ? std::string(*repo.subPath()) + "/" : std::string()) + path;
  const std::size_t slash = listing.only->rfind('/');
  listing.listDirectory(slash == std::string::npos ? std::string() : listing.only->substr(0, slash), 0);
  if (listing.files.empty()) {
    listing.raiseRefusal(repoFolder, {path});
    throw HuggingFaceDownloadError::modelNotFound(path);
  }
  fetchListedFile(call, repo, repoFolder, listing.files.front());
}

// ----- cache and loading -----

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
  std::error_code ignored;
  fs::remove_all(directory / std::string(repo.folderName()), ignored);
}

platform::nn::ModelConfiguration DownloadUtils::configurationFor(platform::nn::ComputeUnits computeUnits) {
  platform::nn::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

DownloadUtils::ModelMap DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                  const fs::path& directory,
                                                  const platform::nn::ModelConfiguration& configuration,
                                                  const std::optional<std::string>& variant, const Options& options) {
  return loadModelsWithRetry(repo, modelNames, directory, directory / std::string(repo.folderName()), false,
                             configuration, variant, options);
}

DownloadUtils::ModelMap DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                  const fs::path& directory, platform::nn::ComputeUnits computeUnits,
                                                  const std::optional<std::string>& variant, const Options& options) {
  return loadModels(repo, modelNames, directory, configurationFor(computeUnits), variant, options);
}

DownloadUtils::ModelMap DownloadUtils::loadModelsInFolder(Repo repo, const std::vector<std::string>& modelNames,
                                                          const fs::path& repoFolder,
                                                          const platform::nn::ModelConfiguration& configuration,
                                                          const std::optional<std::string>& variant,
                                                          const Options& options) {
  const fs::path folder = repoFolder.has_filename() ? repoFolder : repoFolder.parent_path();
  return loadModelsWithRetry(repo, modelNames, folder.parent_path(), folder, true, configuration, variant, options);
}

DownloadUtils::ModelMap DownloadUtils::loadModelsInFolder(Repo repo, const std::vector<std::string>& modelNames,
                                                          const fs::path& repoFolder,
                                                          platform::nn::ComputeUnits computeUnits,
                                                          const std::optional<std::string>& variant,
                                                          const Options& options) {
  return loadModelsInFolder(repo, modelNames, repoFolder, configurationFor(computeUnits), variant, options);
}

DownloadUtils::ModelMap DownloadUtils::loadModelsWithRetry(Repo repo, const std::vector<std::string>& modelNames,
                                                           const fs::path& directory, const fs::path& repoFolder,
                                                           bool callersFolder,
                                                           const platform::nn::ModelConfiguration& configuration,
                                                           const std::optional<std::string>& variant,
                                                           const Options& options) {
  const AppLogger& logger = downloadLogger();
  SystemInfo::logOnce(logger);
  std::string firstFailure;
  try {
    ensureDownloaded(repo, directory, repoFolder, variant, options);
  } catch (const std::exception& e) {
    // The hub refuses the repository: asking again is refused again.
    if (isAuthorizationRefusal(e)) throw;
    firstFailure = e.what();
  }
  std::vector<fs::path> damaged;
  if (firstFailure.empty()) {
    try {
      return loadBundles(modelNames, repoFolder, configuration);
    } catch (const std::exception& e) {
      firstFailure = e.what();
      // What of the cache is no longer what was fetched, for the log.
      damaged = platform::modelhub::checkCachedFiles(repoFolder).damaged;
    }
  }
  logger.warning("First load failed: " + firstFailure);
  for (const auto& file : damaged)
    logger.warning(platform::shownText(file.lexically_relative(repoFolder).string()) +
                   " is damaged: it is not what was fetched (its SHA-256 differs, or it is gone)");
  logger.info("Deleting cache and re-downloading\u2026");
  redownload(repo, directory, repoFolder, callersFolder, variant, options);
  try {
    return loadModelsOnce(repo, modelNames, directory, repoFolder, configuration, variant, options);
  } catch (const platform::nn::ModelError&) {
    // A fresh copy that does not load either (a graph of another interface, say) would fail every
    // later start the same way without a fetch: what was fetched goes, so that none of it counts
    // as present. Only that: the folder may be the caller's, with files of its own.
    std::vector<std::string> fetched = modelNames;
    for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) fetched.push_back(name);
    for (const auto& name : fetched) {
      std::error_code ignored;
      fs::remove_all(repoFolder / name, ignored);
    }
    throw;
  }
}

// Downloads the repository into a staging folder beside the cache and swaps it in only when the
// download succeeded; until then the cached copy stays as it was. The package's own cache folder
// is swapped whole, so that nothing of a damaged copy stays; a folder a caller named may hold other
// things (recordings, say), so there the swap goes item by item and the rest stays. A cached copy
// that cannot be removed stays, and the next attempt meets it again.
void DownloadUtils::redownload(Repo repo, const fs::path& directory, const fs::path& repoFolder, bool callersFolder,
                               const std::optional<std::string>& variant, const Options& options) {
  fs::create_directories(directory);
  const auto staging = platform::modelhub::StagedFolder::inside(directory);
  downloadRepo(repo, staging.path(), variant, options);

  const HeldFolder held(repoFolder, options.stop);
  const fs::path& cached = repoFolder;
  const fs::path fresh = staging.path() / std::string(repo.folderName());
  const fs::path retired = staging.path() / "retired";
  std::error_code error;
  if (!callersFolder) {
    fs::create_directories(cached.parent_path(), error);
    fs::rename(cached, retired, error);  // the old copy moves aside, or was never there
    if (fs::exists(cached, error)) fs::remove_all(cached, error);
    fs::rename(fresh, cached, error);
    return;
  }
  fs::create_directories(cached, error);
  fs::create_directories(retired, error);
  std::vector<fs::path> items;
  for (const auto& entry : fs::directory_iterator(fresh, error)) items.push_back(entry.path().filename());
  for (const auto& item : items) {
    fs::rename(cached / item, retired / item, error);
    if (fs::exists(fs::symlink_status(cached / item, error))) fs::remove_all(cached / item, error);
    fs::rename(fresh / item, cached / item, error);
  }
}

DownloadUtils::ModelMap DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory, const fs::path& repoFolder,
                                                      const platform::nn::ModelConfiguration& configuration,
                                                      const std::optional<std::string>& variant,
                                                      const Options& options) {
  SystemInfo::logOnce(downloadLogger());
  ensureDownloaded(repo, directory, repoFolder, variant, options);
  return loadBundles(modelNames, repoFolder, configuration);
}

void DownloadUtils::ensureDownloaded(Repo repo, const fs::path& directory, const fs::path& repoFolder,
                                     const std::optional<std::string>& variant, const Options& options) {
  const AppLogger& logger = downloadLogger();
  fs::create_directories(directory);
  // What an interrupted download left behind goes first: staging folders beside the cache and
  // half-written files inside it.
  removeStaleDownloads(directory, false);
  // Presence is judged under the folder's lock: what another download is laying out counts only
  // once it is done. A read-only cache has no lock; nobody can change it.
  const platform::modelhub::FolderLock lock(repoFolder, options.stop, [&] {
    logger.info("Waiting for another download into " + repoFolder.string());
  });
  if (!lock.held() && !lock.readOnly())
    throw platform::http::HttpError(platform::http::HttpErrc::cancelled, repoFolder.string());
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
}

DownloadUtils::ModelMap DownloadUtils::loadBundles(const std::vector<std::string>& modelNames, const fs::path& repoFolder,
                                                   const platform::nn::ModelConfiguration& configuration) {
  const AppLogger& logger = downloadLogger();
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
    const auto shared = std::find_if(models.begin(), models.end(),
                                     [&](const auto& other) { return sameBundle(repoFolder / other.first, path); });
    if (shared != models.end()) {
      logger.info("Model " + name + " is " + shared->first + "'s graph: one session serves both");
      models.insert_or_assign(name, shared->second);
      continue;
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

bool DownloadUtils::isAuthorizationRefusal(const std::exception& error) {
  if (const auto* hub = dynamic_cast<const platform::modelhub::HubError*>(&error))
    return hub->code() == platform::modelhub::HubErrc::authorizationRequired;
  if (const auto* download = dynamic_cast<const HuggingFaceDownloadError*>(&error))
    return download->kind() == HuggingFaceDownloadError::Kind::downloadFailed && download->underlyingDomain() == "HTTP" &&
           (download->underlyingCode() == 401 || download->underlyingCode() == 403) && !download->fromContentServer();
  return false;
}

}  // namespace corvane
