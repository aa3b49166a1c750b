#pragma once
// The speech package's road from a model-hub repository to loaded models.
//
// `loadModels` makes sure every file the repository requires is in the cache (downloading the
// repository when one is missing) and loads the requested bundles through the neural runtime. When
// that fails it deletes the cached copy and downloads the repository again, then loads once more;
// a failed load first logs the cached files that are no longer what was fetched (their bytes
// differ from the SHA-256 recorded beside them, or they are gone), and a fresh copy whose bundles
// do not load either (platform::nn::ModelError) is deleted, so that nothing which does not load
// counts as present. A hub that refuses the repository (401, 403) fails at once: asking again is
// refused again; a refusal of the content server the hub redirects to (a signed link that expired)
// is no refusal of the account, and is asked again through the hub with the fresh download.
// Presence is judged under the folder's lock (FolderLock), so what another process is laying out
// counts only once it is done; a read-only cache has no lock, and loads when it is complete.
// The fresh copy is downloaded into a staging folder beside the cache and takes the cached copy's
// place only once it is complete, so a hub that cannot be reached never costs a good cache.
// Whatever an interrupted download left behind (a staging folder ".download-XXXXXX", a file's
// ".<name>.download-XXXXXX") is removed when the cache is next used; one still in use by another
// load is locked and stays.
//
// `downloadRepo` walks the repository's folders through the hub's listing API (read as every road
// reads listings, HubListing.hpp: bounded bodies and walks; a name that is absolute, holds "..",
// control characters or more than 4096 bytes is skipped, never written or shown), keeps the files a
// fixed rule selects, streams each missing one through CheckedDownload (FileIntegrity.hpp: size
// bound, SHA-256 or git blob id, the hub's own X-Linked-* headers), renames it into place and
// records its digest beside it, then checks that every required name arrived. Files already in the cache are never fetched again. A listing the hub refuses (401,
// 403) lists nothing; when a required name is then missing, the refusal is the error
// (downloadFailed with the status, saying what the user has to do). A repository with a published
// source (platform/modelhub's table, PublishedSource.hpp) is fetched from there instead: the
// published files the row names, laid out as the bundles the loaders expect, with generated
// descriptors.
//
// Every request is a GET with the idle time-out of `DownloadConfig` and, when HF_TOKEN,
// HUGGING_FACE_HUB_TOKEN or HUGGINGFACEHUB_API_TOKEN is set (first one set wins, empty counts),
// "Authorization: Bearer <token>". The token is never logged, never sent over plain http to a host
// other than this machine, and never forwarded to another host on a redirect.
//
// All operations are static and block their caller; run them on a background thread. Every
// request goes through `sharedSession()`, made at the first request of the process with the
// proxies of https_proxy / http_proxy, unless `Options::session` hands in another. Two downloads
// into the same folder (threads or processes) run one after the other (FolderLock).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace corvane {

class DownloadUtils {
 public:
  struct DownloadConfig {
    double timeout = platform::http::kIdleTimeoutSeconds;  // seconds a request may stand idle
    static DownloadConfig defaultConfig() { return {}; }
  };

  // what() is the error's description.
  class HuggingFaceDownloadError : public std::runtime_error {
   public:
    enum class Kind { rateLimited, downloadFailed, modelNotFound, invalidResponse };

    static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
    // `underlyingDescription` describes the cause, e.g. "HTTP error 404". `fromContentServer`: the
    // status came from the host the hub redirected to, not from the hub.
    static HuggingFaceDownloadError downloadFailed(std::string path, std::string underlyingDomain, int underlyingCode,
                                                   std::string underlyingDescription, bool fromContentServer = false);
    static HuggingFaceDownloadError modelNotFound(std::string path);
    static HuggingFaceDownloadError invalidResponse();

    Kind kind() const noexcept { return kind_; }
    int statusCode() const noexcept { return statusCode_; }  // rateLimited
    const std::string& message() const noexcept { return message_; }  // rateLimited
    const std::string& path() const noexcept { return path_; }  // downloadFailed, modelNotFound
    const std::string& underlyingDomain() const noexcept { return underlyingDomain_; }
    int underlyingCode() const noexcept { return underlyingCode_; }
    bool fromContentServer() const noexcept { return fromContentServer_; }

   private:
    HuggingFaceDownloadError(Kind kind, std::string description);
    Kind kind_;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::string underlyingDomain_;
    int underlyingCode_ = 0;
    bool fromContentServer_ = false;
  };

  // One kept file of a listing: its path from the repository's root and its listed size
  // (-1 when the listing gives no integer size).
  struct FileEntry {
    std::string path;
    std::int64_t size = -1;
    std::string sha256;   // a large file's listed "lfs" {"oid"}, or empty
    std::string gitBlob;  // a file kept in git: its listed "oid" (with a listed size), or empty
    bool operator==(const FileEntry&) const = default;
  };

  // What a call may be given besides its arguments.
  struct Options {
    // Used for every request of the call; null: sharedSession().
    std::shared_ptr<platform::http::Session> session;
    std::stop_token stop;
  };

  // Loaded models by the name the caller passed.
  using ModelMap = std::map<std::string, platform::nn::Model>;

  // The error of a requested bundle that is missing or not a bundle. what() is the description.
  class ModelFileError : public std::runtime_error {
   public:
    enum class Code { fileNoSuchFile, fileReadCorruptFile };
    ModelFileError(Code code, std::filesystem::path path, const std::string& description)
        : std::runtime_error(description), code_(code), path_(std::move(path)) {}
    Code code() const noexcept { return code_; }
    const std::filesystem::path& path() const noexcept { return path_; }

   private:
    Code code_;
    std::filesystem::path path_;
  };

  DownloadUtils() = delete;

  // Makes sure the repository's required files are in <directory>/<repo.folderName()> and loads
  // each of `modelNames` (bundle folder names such as "Encoder.mlmodelc") with the given
  // configuration. Names whose bundles are one graph under one descriptor (a fused graph laid out
  // for two roles, its files hard links or copies of each other) share one loaded model. A failed first attempt is followed by one fresh download and one more attempt, whose
  // error is thrown unchanged; when that attempt fails too, the bundles of `modelNames` are
  // removed, so that the next call fetches them again. `variant` only chooses the required names ("offline" for
  // Repo::diarizer). Throws ModelFileError, platform::nn::ModelError, HuggingFaceDownloadError,
  // ModelRegistry::Error, platform::http::HttpError or std::filesystem::filesystem_error.
  static ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                             const std::filesystem::path& directory,
                             const platform::nn::ModelConfiguration& configuration,
                             const std::optional<std::string>& variant = std::nullopt, const Options& options = {});
  // The same with configurationFor(computeUnits).
  static ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                             const std::filesystem::path& directory, platform::nn::ComputeUnits computeUnits,
                             const std::optional<std::string>& variant = std::nullopt, const Options& options = {});

  // The same in an explicit repository folder of any name (staging folders go beside it). A fresh
  // download replaces the repository's items there and leaves everything else of the folder.
  static ModelMap loadModelsInFolder(Repo repo, const std::vector<std::string>& modelNames,
                                     const std::filesystem::path& repoFolder,
                                     const platform::nn::ModelConfiguration& configuration,
                                     const std::optional<std::string>& variant = std::nullopt,
                                     const Options& options = {});
  static ModelMap loadModelsInFolder(Repo repo, const std::vector<std::string>& modelNames,
                                     const std::filesystem::path& repoFolder, platform::nn::ComputeUnits computeUnits,
                                     const std::optional<std::string>& variant = std::nullopt,
                                     const Options& options = {});

  // The configuration the compute-units overloads load with (low precision allowed, threads left
  // to their default).
  static platform::nn::ModelConfiguration configurationFor(platform::nn::ComputeUnits computeUnits);

  // Removes <directory>/<repo.folderName()> and everything in it; ignores every error.
  static void clearModelCache(Repo repo, const std::filesystem::path& directory);

  // The process's one session, made on first use (from any thread, once) with the proxies of the
  // environment as they are then; later changes of the proxy variables do not reach it.
  static std::shared_ptr<platform::http::Session> sharedSession();
  // A new session with the proxies of the environment as they are now.
  static std::shared_ptr<platform::http::Session> makeSession();

  // The access token from the environment, read at every call; none when no variable is set.
  static std::optional<std::string> huggingFaceToken();

  // Copies the repository's kept files into <directory>/<repo.folderName()>. Throws
  // HuggingFaceDownloadError, ModelRegistry::Error, platform::http::HttpError (network),
  // std::filesystem::filesystem_error, or platform::modelhub::HubError (a file that is not what the
  // hub lists, a folder for it that cannot be made, a published source's failures, and for an id no
  // published export serves when its own repository lacks a required name).
  // Files that arrived before a failure stay.
  static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                           const std::optional<std::string>& variant = std::nullopt, const Options& options = {});
  // The same into an explicit repository folder of any name.
  static void downloadRepoInFolder(Repo repo, const std::filesystem::path& repoFolder,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const Options& options = {});

  // Puts the repository's file `path` (below its sub-folder, as a name of the cache) at
  // <repoFolder>/<path> unless something is there: the listing of its folder gives its size and
  // digest, and it arrives as downloadRepo's files do. Throws as downloadRepo; modelNotFound when
  // the listing has no such file.
  static void downloadRepoFile(Repo repo, const std::string& path, const std::filesystem::path& repoFolder,
                               const Options& options = {});

  // One request of the common shape; the status is not examined. The body is held in memory up to
  // platform::http::kMaxMemoryBodyBytes (bodyTooLarge beyond).
  static platform::http::DataResponse fetchWithAuth(const std::string& url, const Options& options = {});

  // The body of a 2xx answer. 429 and 503 give rateLimited, other statuses invalidResponse; a
  // failed attempt is retried after minBackoff * 2^(attempt-1) seconds, up to maxAttempts in all.
  static std::string fetchHuggingFaceFile(const std::string& url, std::string_view description, int maxAttempts,
                                          double minBackoff, const Options& options = {});

 private:
  struct Call;
  struct Listing;
  // `directory` holds `repoFolder`'s staging folders: the models root, or the folder's parent.
  static ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, const std::filesystem::path& repoFolder,
                                 const platform::nn::ModelConfiguration& configuration,
                                 const std::optional<std::string>& variant, const Options& options);
  // `callersFolder`: repoFolder is a folder the caller named, which may hold other things.
  static ModelMap loadModelsWithRetry(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& directory, const std::filesystem::path& repoFolder,
                                      bool callersFolder, const platform::nn::ModelConfiguration& configuration,
                                      const std::optional<std::string>& variant, const Options& options);
  // The walk of the hub's listing and the files its keep rule selects; files already there stay.
  static void downloadListedFiles(Call& call, Repo repo, const std::filesystem::path& repoFolder,
                                  const ModelNames::NameSet& required);
  // One listed file into its place in the repository folder, unless something is there already.
  static void fetchListedFile(Call& call, Repo repo, const std::filesystem::path& repoFolder, const FileEntry& entry);
  static void redownload(Repo repo, const std::filesystem::path& directory, const std::filesystem::path& repoFolder,
                         bool callersFolder, const std::optional<std::string>& variant, const Options& options);
  // Removes what interrupted downloads left and downloads the repository when a required name is missing.
  static void ensureDownloaded(Repo repo, const std::filesystem::path& directory,
                               const std::filesystem::path& repoFolder, const std::optional<std::string>& variant,
                               const Options& options);
  static ModelMap loadBundles(const std::vector<std::string>& modelNames, const std::filesystem::path& repoFolder,
                              const platform::nn::ModelConfiguration& configuration);
  // The hub refused the repository (401 or 403).
  static bool isAuthorizationRefusal(const std::exception& error);
};

}  // namespace corvane
