#pragma once
// The speech package's road from a model-hub repository to its local model cache.
//
// `downloadRepo` walks the repository's folders through the hub's listing API, keeps the files a
// fixed rule selects, streams each missing one into a temporary file beside its destination and
// renames it into place, then checks that every required name arrived. Files already in the cache
// are never fetched again.
//
// Every request is a GET with an idle time-out of 1800 s and, when HF_TOKEN,
// HUGGING_FACE_HUB_TOKEN or HUGGINGFACEHUB_API_TOKEN is set (first one set wins, empty counts),
// "Authorization: Bearer <token>". The token is never logged, never sent over plain http to a host
// other than this machine, and never forwarded to another host on a redirect.
//
// One object serves the whole process: the composition root makes it and hands it to the engines.
// Its session is made at the first request, with the proxies of https_proxy / http_proxy.
// All operations block their caller; run them on a background thread. Two downloads of the same
// repository into the same folder at the same time are not supported.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Http/HttpSession.hpp"

namespace corvane {

class DownloadUtils {
 public:
  struct DownloadConfig {
    double timeout = 1800.0;  // seconds
    static DownloadConfig defaultConfig() { return {}; }
  };

  // what() is the error's description.
  class HuggingFaceDownloadError : public std::runtime_error {
   public:
    enum class Kind { rateLimited, downloadFailed, modelNotFound, invalidResponse };

    static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
    // `underlyingDescription` describes the cause, e.g. "HTTP error 404".
    static HuggingFaceDownloadError downloadFailed(std::string path, std::string underlyingDomain, int underlyingCode,
                                                   std::string underlyingDescription);
    static HuggingFaceDownloadError modelNotFound(std::string path);
    static HuggingFaceDownloadError invalidResponse();

    Kind kind() const noexcept { return kind_; }
    int statusCode() const noexcept { return statusCode_; }  // rateLimited
    const std::string& message() const noexcept { return message_; }  // rateLimited
    const std::string& path() const noexcept { return path_; }  // downloadFailed, modelNotFound
    const std::string& underlyingDomain() const noexcept { return underlyingDomain_; }
    int underlyingCode() const noexcept { return underlyingCode_; }

   private:
    HuggingFaceDownloadError(Kind kind, std::string description);
    Kind kind_;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::string underlyingDomain_;
    int underlyingCode_ = 0;
  };

  // One kept file of a listing: its path from the repository's root and its listed size
  // (-1 when the listing gives no integer size).
  struct FileEntry {
    std::string path;
    std::int64_t size = -1;
    bool operator==(const FileEntry&) const = default;
  };

  // The session is made at the first request, from the environment's proxy variables.
  DownloadUtils();
  // Uses the given session for every request.
  explicit DownloadUtils(std::shared_ptr<platform::http::Session> session);
  ~DownloadUtils();
  DownloadUtils(const DownloadUtils&) = delete;
  DownloadUtils& operator=(const DownloadUtils&) = delete;

  platform::http::Session& sharedSession();

  // The access token from the environment, read at every call; none when no variable is set.
  static std::optional<std::string> huggingFaceToken();

  // Copies the repository's kept files into <directory>/<repo.folderName()>. Throws
  // HuggingFaceDownloadError, ModelRegistry::Error, platform::http::HttpError (network) or
  // std::filesystem::filesystem_error. Files that arrived before a failure stay.
  void downloadRepo(Repo repo, const std::filesystem::path& directory, const std::optional<std::string>& variant,
                    std::stop_token stop = {});

  // One request of the common shape; the status is not examined.
  platform::http::DataResponse fetchWithAuth(const std::string& url, std::stop_token stop = {});

  // The body of a 2xx answer. 429 and 503 give rateLimited, other statuses invalidResponse; a
  // failed attempt is retried after minBackoff * 2^(attempt-1) seconds, up to maxAttempts in all.
  std::string fetchHuggingFaceFile(const std::string& url, std::string_view description, int maxAttempts,
                                   double minBackoff, std::stop_token stop = {});

 private:
  struct Listing;
  platform::http::Request makeRequest(const std::string& url) const;
  platform::http::DataResponse send(const platform::http::Request& request, std::stop_token stop);
  void downloadFile(const std::string& url, const std::string& hubPath, const std::filesystem::path& destination,
                    std::stop_token stop);
  void noteTokenWithheld(const platform::http::Response& response, const std::string& url);

  AppLogger logger_{"DownloadUtils"};
  std::mutex sessionMutex_;
  std::shared_ptr<platform::http::Session> session_;
  std::once_flag tokenWarning_;
};

}  // namespace corvane
