#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <cstdint>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Common/LogText.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/FileIntegrity.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/HubListing.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"

namespace corvane::PocketTtsResourceDownloader {

namespace fs = std::filesystem;

namespace {

namespace modelhub = platform::modelhub;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

std::string repoId() { return Repo(Repo::pocketTts).rawValue(); }

bool isPresent(const fs::path& path) {
  std::error_code probe;
  return fs::exists(fs::symlink_status(path, probe));
}

// The lock of a folder this downloader writes into; a folder that takes no writes fails here.
struct HeldFolder {
  explicit HeldFolder(const fs::path& folder) : lock(folder) {
    lock.requireWritable("the model cache takes no writes");
    if (!lock.held()) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
  }
  modelhub::FolderLock lock;
};

// Moves `source` to `target`, replacing whatever is there.
void moveIntoPlace(const fs::path& source, const fs::path& target) {
  if (isPresent(target)) fs::remove_all(target);
  fs::rename(source, target);
}

bool isHttpSuccess(const platform::http::Response& response) {
  return response.isHttp && response.statusCode >= 200 && response.statusCode <= 299;
}

// One listing of the hub, read as every road reads listings: its entries, or PocketTTSError for a
// status other than 2xx. A name that is not a safe relative path fails the download: the
// encoder's files would not all arrive.
modelhub::FolderListing fetchListing(const std::string& folder, modelhub::ListingBudget& budget) {
  platform::http::Request request;
  request.url = ModelRegistry::apiModels(repoId(), "tree/main/" + platform::http::percentEncodePath(folder));
  request.bearerToken = DownloadUtils::huggingFaceToken();
  request.maxBodyBytes = modelhub::kMaxListingBytes;
  auto answer = DownloadUtils::sharedSession()->fetch(request);
  if (!answer && answer.error().code == platform::http::HttpErrc::bodyTooLarge)
    throw modelhub::HubError(modelhub::HubErrc::invalidListing, repoId() + "/" + platform::shownText(folder) + ": too large");
  if (!answer) answer.error().raise();
  if (!isHttpSuccess(answer->response)) throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
  modelhub::FolderListing listing = modelhub::readFolderListing(answer->body);
  budget.read(answer->body.size(), listing.entries.size() + listing.refused + listing.incomplete);
  if (listing.refused > 0) throw PocketTTSError::downloadFailed("Failed to download " + listing.firstRefused);
  return listing;
}

bool isArrayOfObjects(const modelhub::FolderListing& listing) { return listing.isArray && listing.allObjects; }

// Depth first: a folder's files come where the folder stands in its parent's listing. Each folder
// is listed once.
void collectFiles(const modelhub::FolderListing& listing, std::vector<modelhub::ListingEntry>& files,
                  std::set<std::string>& listed, modelhub::ListingBudget& budget, std::size_t depth) {
  for (const auto& entry : listing.entries) {
    if (entry.kind == modelhub::ListingEntry::Kind::directory) {
      if (!listed.insert(entry.path).second) continue;
      budget.enter(depth + 1);
      const modelhub::FolderListing inner = fetchListing(entry.path, budget);
      if (isArrayOfObjects(inner)) collectFiles(inner, files, listed, budget, depth + 1);
    } else {
      files.push_back(entry);
    }
  }
}

// Downloads one listed file into `destination`, checked against its listing, without the token.
void downloadFile(const modelhub::ListingEntry& file, const fs::path& destination) {
  const std::string shown = platform::shownText(file.path);
  const std::string encoded = platform::http::percentEncodePath(file.path);
  modelhub::CheckedDownload download(destination, file.expected(), repoId() + "/" + shown);
  platform::http::Request request;
  request.url = ModelRegistry::resolveModel(repoId(), encoded.empty() ? file.path : encoded);
  auto answer = download.run(*DownloadUtils::sharedSession(), request, {});
  if (!answer) answer.error().raise();
  if (!isHttpSuccess(*answer)) throw PocketTTSError::downloadFailed("Failed to download " + shown);
  download.commit();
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
  // Presence is judged under the folder's lock, so a set another process is moving in counts only
  // once it is all there.
  const modelhub::FolderLock lock(repo);
  bool present = true;
  for (const auto& name : ModelNames::PocketTTS::requiredModels()) present = present && isPresent(repo / name);
  if (present) {
    logger().info("PocketTTS models found in cache");
    return repo;
  }
  lock.requireWritable("the model cache takes no writes");
  logger().info("Downloading PocketTTS models from HuggingFace...");
  modelhub::removeStaleDownloads(models, false);
  const auto staging = modelhub::StagedFolder::inside(models);
  const fs::path staged = staging.path() / folderName;
  fs::create_directories(staged);
  // What the cache holds already stands in the staging folder as a link to it, so the download
  // finds it present and fetches only what is missing.
  std::set<std::string> cached;
  if (isPresent(repo))
    for (const auto& entry : fs::directory_iterator(repo)) {
      const std::string name = entry.path().filename().string();
      if (modelhub::isFolderLockName(name) || modelhub::isDownloadTemporaryName(name)) continue;
      std::error_code linked;
      fs::create_symlink(fs::absolute(entry.path()), staged / name, linked);
      if (!linked) cached.insert(name);
    }
  DownloadUtils::downloadRepo(Repo::pocketTts, staging.path());
  // What arrived takes its place only now that the whole set is there.
  fs::create_directories(repo);
  for (const auto& entry : fs::directory_iterator(staged)) {
    const std::string name = entry.path().filename().string();
    if (!cached.count(name) && !modelhub::isFolderLockName(name)) moveIntoPlace(entry.path(), repo / name);
  }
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
  if (!modelhub::publishedSources(repoId()).empty()) {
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
  const fs::path target = repoDirectory / bundle;
  const HeldFolder held(repoDirectory);
  if (isPresent(target)) return;  // another download put it in place meanwhile
  const fs::path parent = repoDirectory.parent_path();
  modelhub::removeStaleDownloads(parent, false);
  const auto staging = modelhub::StagedFolder::inside(parent);
  const fs::path folder = staging.path() / bundle;
  fs::create_directories(folder);

  modelhub::ListingBudget budget(repoId());
  budget.enter(0);
  const modelhub::FolderListing top = fetchListing(bundle, budget);
  if (!isArrayOfObjects(top)) throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
  std::vector<modelhub::ListingEntry> files;
  std::set<std::string> listed{bundle};
  collectFiles(top, files, listed, budget, 0);
  const std::size_t count = files.size();
  logger().info("Found " + std::to_string(count) + " files in Mimi encoder");

  const std::string prefix = bundle + "/";
  for (std::size_t i = 0; i < count; ++i) {
    const modelhub::ListingEntry& file = files[i];
    // A listed name is a safe relative path, and so is what is left of it without the prefix.
    const fs::path destination = folder / (file.path.starts_with(prefix) ? file.path.substr(prefix.size()) : file.path);
    if (isPresent(destination)) continue;
    modelhub::makeFoldersFor(destination);
    if (file.size == std::uint64_t{0}) {  // nothing to fetch, and no progress to report
      std::ofstream(destination, std::ios::binary);
      continue;
    }
    downloadFile(file, destination);
    if ((i + 1) % 5 == 0 || i + 1 == count)
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " Mimi encoder files");
  }

  // An encoder that is empty never counts.
  if (count > 0) fs::rename(folder, target);
  logger().info("Mimi encoder download complete");
}

PocketTtsConstantsBundle ensureConstants(const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::load(repoDirectory);
}

PocketTtsVoiceData ensureVoice(const std::string& voice, const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);
}

}  // namespace corvane::PocketTtsResourceDownloader
