#pragma once
// The model-hub client the language models and Whisper use: snapshots of a repository limited to
// file-name patterns, with one overall progress fraction, into <downloadBase>/models/<owner>/<name>.
//
// - Listings come from "<endpoint>/api/models/<repo>/tree/<revision>[/<folder>]", walked folder by
//   folder; files from "<endpoint>/<repo>/resolve/<revision>/<path>".
// - A glob matches the whole path from the repository's root; `*` matches any run of characters
//   including "/", `?` one character, `[...]` one of a set. No globs: every file.
// - A file already present with the listed size and content (FileIntegrity.hpp: its record, or
//   one reading of it) is not fetched again. Each download streams into a temporary file beside
//   its destination, bounded by the size known before it starts and checked against the listed
//   SHA-256 or git blob id and the redirect's X-Linked-Size and X-Linked-Etag, and is renamed into
//   place only when it matches, so a failed download never leaves a file under the final name.
// - One snapshot of a repository at a time: a second one waits for the first (FolderLock), then
//   finds its files present. A read-only cache (no lock can be made there) serves the files it
//   holds that match the listing, read once each when they have no record; a file it lacks fails
//   with io before anything is fetched.
// - Listings are untrusted: an entry that is absolute, holds "." or ".." components, empty
//   components or control characters, or would land outside the repository folder as a path, fails
//   the snapshot with invalidListing before anything is written; a walk is bounded
//   (ListingBudget). Names from the hub appear in messages escaped and shortened.
// - An unresolvable host or proxy is notConnected (callers fall back to what is on disk; a server
//   that refuses the connection is http); 401 and 403 are authorizationRequired (saying what the
//   user has to do), 404 notFound.
// - The token is sent only over https or to this machine, and never to another host on redirect.
// Thread-safe; operations block their caller. The progress callback runs on the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Common/Error.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/ModelHub/FileIntegrity.hpp"
#include "Platform/ModelHub/HubListing.hpp"

namespace platform::modelhub {

enum class HubErrc {
  notConnected,
  authorizationRequired,
  notFound,
  http,
  invalidListing,
  io,
  cancelled,
  invalidRepository,
  invalidSource,
  badFile,
  checksumMismatch,
};
std::string_view Message(HubErrc code);
using HubError = platform::Error<HubErrc>;

// A hub's answer with an error status (what() as for any HubError), for callers whose messages
// name the status.
class HubStatusError : public HubError {
 public:
  HubStatusError(HubErrc code, const std::string& detail, long status) : HubError(code, detail), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

struct HubOptions {
  std::string endpoint;              // base address, e.g. "https://huggingface.co" or a loopback URL
  std::optional<std::string> token;  // sent as a bearer token where the URL may carry it
  std::filesystem::path downloadBase;  // snapshots go to <downloadBase>/models/<owner>/<name>
  http::ProxySettings proxies = {};
  // hubBaseURL(), hubToken(), the user's cache folder ($XDG_CACHE_HOME or ~/.cache) and the
  // environment's proxies.
  static HubOptions fromEnvironment();
};

using Progress = std::function<void(double fraction)>;  // one overall fraction, reaches 1.0

class HubClient {
 public:
  explicit HubClient(HubOptions options);
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  const HubOptions& options() const noexcept { return options_; }

  // Downloads the files of `repo` ("owner/name") matching any glob and returns the local folder.
  std::filesystem::path snapshot(const std::string& repo, const std::string& revision,
                                 const std::vector<std::string>& globs, Progress progress = {},
                                 std::stop_token stop = {});
  // The repository's file paths matching any glob, in listing order.
  std::vector<std::string> getFilenames(const std::string& repo, const std::string& revision = "main",
                                        const std::vector<std::string>& globs = {});
  // <downloadBase>/models/<owner>/<name>; no network. Throws invalidRepository.
  std::filesystem::path localRepoLocation(const std::string& repo) const;

 private:
  struct Entry {
    std::string path;
    ExpectedContent expected;
  };
  std::vector<Entry> list(const std::string& repo, const std::string& revision, const std::vector<std::string>& globs,
                          std::stop_token stop);
  HubOptions options_;
  http::Session session_;
};

// Readers of a downloaded folder; HubErrc::notFound or io with the file name. config.json is JSON5.
nlohmann::ordered_json readConfig(const std::filesystem::path& folder);
nlohmann::ordered_json readTokenizerConfig(const std::filesystem::path& folder);
nlohmann::ordered_json readTokenizerData(const std::filesystem::path& folder);

// ----- pieces with no network, public for tests and fuzzing -----

// `*` also matches "/".
bool globMatches(std::string_view pattern, std::string_view path);

// "owner/name" with each part 1..96 characters of letters, digits, "-", "_" and ".", not "." or "..".
bool isValidRepoId(std::string_view repo);

// isSafeRelativePath, ListingEntry and parseListing: HubListing.hpp.

}  // namespace platform::modelhub
