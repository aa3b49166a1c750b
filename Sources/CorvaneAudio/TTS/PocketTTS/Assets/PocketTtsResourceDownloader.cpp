#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"

namespace corvane::PocketTtsResourceDownloader {

namespace fs = std::filesystem;

namespace {

constexpr double kRequestTimeoutSeconds = 1800.0;
// Listings nest no deeper than this, and a folder is listed once: a hub that keeps inventing
// folders ends the walk instead of hanging it.
constexpr int kMaxListingDepth = 64;
constexpr std::string_view kStagingPrefix = ".download-";

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

std::string repoId() { return Repo(Repo::pocketTts).rawValue(); }

bool isPresent(const fs::path& path) {
  std::error_code probe;
  return fs::exists(fs::symlink_status(path, probe));
}

// A fresh ".download-XXXXXX" folder, locked (flock on the folder) while this object lives, so that
// another download's cleanup leaves it alone; removed with everything in it at the end.
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path& parent) {
    fs::create_directories(parent);
    for (int attempt = 0; attempt < 3 && fd_ < 0; ++attempt) {
      std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
      if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("cannot create a staging folder", parent, std::error_code(errno, std::generic_category()));
      // Another cleanup may take the folder away before it is locked; then make another.
      const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        path_ = pattern;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (fd_ < 0)
      throw fs::filesystem_error("cannot lock a staging folder", parent, std::make_error_code(std::errc::device_or_resource_busy));
  }
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    ::close(fd_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Removes the staging folders of downloads that ended without cleaning up (killed, crashed). One
// still in use holds its lock and stays.
void removeStaleStaging(const fs::path& parent) {
  std::error_code error;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == kStagingPrefix.size() + 6 && name.starts_with(kStagingPrefix)) stale.push_back(it->path());
  }
  for (const fs::path& path : stale) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    ::close(fd);
  }
}

// Moves `source` to `target`, replacing whatever is there.
void moveIntoPlace(const fs::path& source, const fs::path& target) {
  if (isPresent(target)) fs::remove_all(target);
  fs::rename(source, target);
}

bool isHttpSuccess(const platform::http::Response& response) {
  return response.isHttp && response.statusCode >= 200 && response.statusCode <= 299;
}

bool hasDotDotComponent(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

struct ListedFile {
  std::string path;  // from the repository's root
  std::int64_t size = -1;
};

// One listing of the hub: the parsed body of a 2xx answer, or PocketTTSError for any other status.
nlohmann::json fetchListing(const std::string& folder) {
  const std::string url = ModelRegistry::apiModels(repoId(), "tree/main/" + platform::http::percentEncodePath(folder));
  const platform::http::DataResponse answer = DownloadUtils::fetchWithAuth(url);
  if (!isHttpSuccess(answer.response)) throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
  return nlohmann::json::parse(answer.body);
}

bool isArrayOfObjects(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  for (const auto& entry : value)
    if (!entry.is_object()) return false;
  return true;
}

// Depth first: a folder's files come where the folder stands in its parent's listing.
void collectFiles(const nlohmann::json& listing, std::vector<ListedFile>& files, std::set<std::string>& listed, int depth) {
  for (const auto& entry : listing) {
    const auto path = entry.find("path");
    const auto type = entry.find("type");
    if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) continue;
    const std::string& name = path->get_ref<const std::string&>();
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "directory") {
      if (depth >= kMaxListingDepth || !listed.insert(name).second) continue;
      const nlohmann::json inner = fetchListing(name);
      if (isArrayOfObjects(inner)) collectFiles(inner, files, listed, depth + 1);
    } else if (kind == "file") {
      const auto size = entry.find("size");
      std::int64_t bytes = -1;
      if (size != entry.end() && size->is_number_integer() &&
          !(size->is_number_unsigned() && size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        bytes = size->get<std::int64_t>();
      files.push_back({name, bytes});
    }
  }
}

// Downloads one file into `destination` through a temporary file beside it, without the token.
void downloadFile(const ListedFile& file, const fs::path& destination) {
  const std::string encoded = platform::http::percentEncodePath(file.path);
  const std::string url = ModelRegistry::resolveModel(repoId(), encoded.empty() ? file.path : encoded);
  platform::http::Request request;
  request.url = url;
  request.timeoutSeconds = kRequestTimeoutSeconds;
  const fs::path temporary = destination.parent_path() / ("." + destination.filename().string() + ".part");
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  auto answer = DownloadUtils::sharedSession()->download(request, temporary);
  if (!answer) answer.error().raise();
  if (!isHttpSuccess(*answer)) {
    discard();
    throw PocketTTSError::downloadFailed("Failed to download " + file.path);
  }
  std::error_code moved;
  fs::rename(temporary, destination, moved);
  if (moved) {
    discard();
    throw fs::filesystem_error("cannot move a downloaded file into place", temporary, destination, moved);
  }
}

}  // namespace

fs::path cacheDirectory() {
  const fs::path root = platform::homeDirectory() / ".cache" / "corvaneaudio";
  if (!isPresent(root)) fs::create_directories(root);
  return root;
}

fs::path ensureModels() {
  const fs::path models = cacheDirectory() / std::string(PocketTtsConstants::defaultModelsSubdirectory);
  const std::string folderName(Repo(Repo::pocketTts).folderName());
  const fs::path repo = models / folderName;
  bool present = true;
  for (const auto& name : ModelNames::PocketTTS::requiredModels()) present = present && isPresent(repo / name);
  if (present) {
    logger().info("PocketTTS models found in cache");
    return repo;
  }
  logger().info("Downloading PocketTTS models from HuggingFace...");
  removeStaleStaging(models);
  const StagingFolder staging(models);
  DownloadUtils::downloadRepo(Repo::pocketTts, staging.path());
  // Each entry replaces its cached namesake only now that the whole set has arrived.
  fs::create_directories(repo);
  for (const auto& entry : fs::directory_iterator(staging.path() / folderName))
    moveIntoPlace(entry.path(), repo / entry.path().filename());
  return repo;
}

fs::path ensureMimiEncoder() {
  const fs::path repo = ensureModels();
  const fs::path encoder = repo / std::string(ModelNames::PocketTTS::mimiEncoderFile);
  if (isPresent(encoder)) {
    logger().info("Mimi encoder found in cache");
    return encoder;
  }
  logger().info("Downloading Mimi encoder for voice cloning...");
  if (!platform::modelhub::publishedSources(repoId()).empty()) {
    // As its maker publishes it: the row lays out the missing bundle (staged, so never half there).
    DownloadUtils::downloadRepoInFolder(Repo::pocketTts, repo, std::nullopt);
  } else {
    downloadMimiEncoder(repo);
  }
  if (isPresent(encoder)) return encoder;
  throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

void downloadMimiEncoder(const fs::path& repoDirectory) {
  const std::string bundle(ModelNames::PocketTTS::mimiEncoderFile);
  const fs::path parent = repoDirectory.parent_path();
  removeStaleStaging(parent);
  const StagingFolder staging(parent);
  const fs::path folder = staging.path() / bundle;
  fs::create_directories(folder);

  const nlohmann::json top = fetchListing(bundle);
  if (!isArrayOfObjects(top)) throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
  std::vector<ListedFile> files;
  std::set<std::string> listed{bundle};
  collectFiles(top, files, listed, 1);
  const std::size_t count = files.size();
  logger().info("Found " + std::to_string(count) + " files in Mimi encoder");

  const std::string prefix = bundle + "/";
  for (std::size_t i = 0; i < count; ++i) {
    const ListedFile& file = files[i];
    const fs::path relative(file.path.starts_with(prefix) ? file.path.substr(prefix.size()) : file.path);
    if (relative.is_absolute() || hasDotDotComponent(relative))
      throw PocketTTSError::downloadFailed("Failed to download " + file.path);
    const fs::path destination = folder / relative;
    if (isPresent(destination)) continue;
    fs::create_directories(destination.parent_path());
    if (file.size == 0) {  // nothing to fetch, and no progress to report
      std::ofstream(destination, std::ios::binary);
      continue;
    }
    downloadFile(file, destination);
    if ((i + 1) % 5 == 0 || i + 1 == count)
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " Mimi encoder files");
  }

  // An encoder that another download put in place meanwhile stays; an empty one never counts.
  const fs::path target = repoDirectory / bundle;
  if (count > 0 && !isPresent(target)) fs::rename(folder, target);
  logger().info("Mimi encoder download complete");
}

PocketTtsConstantsBundle ensureConstants(const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::load(repoDirectory);
}

PocketTtsVoiceData ensureVoice(const std::string& voice, const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);
}

}  // namespace corvane::PocketTtsResourceDownloader
