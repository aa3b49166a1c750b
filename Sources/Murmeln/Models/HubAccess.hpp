#pragma once
// The model hub as the package uses it: list a repository's files matching globs, download a
// snapshot of them, and the local folder of a repository. This is the one file that talks to
// the hub client.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ModelHub/PublishedSource.hpp"

namespace murmeln {

struct HubSettings {
  std::optional<std::filesystem::path> downloadBase;  // default: the hub client's cache folder
  std::optional<std::string> token;
  std::string endpoint;  // e.g. "https://huggingface.co"; empty: the hub client's configured endpoint
};

class HubAccess {
 public:
  explicit HubAccess(HubSettings settings);
  // Relative paths of the repository's files matching any glob (`*` also matches "/").
  std::vector<std::string> getFilenames(const std::string& repo, const std::string& revision,
                                        const std::vector<std::string>& globs) const;
  // Downloads the matching files (files already present with their listed size are kept) and
  // returns the local repository folder.
  std::filesystem::path snapshot(const std::string& repo, const std::string& revision,
                                 const std::vector<std::string>& globs,
                                 const std::function<void(double)>& progress = {}, std::stop_token stop = {}) const;
  std::filesystem::path localRepoLocation(const std::string& repo) const;
  // Fetches a published source into <local repository>/<variant> (one folder per variant of the
  // files, so that another choice never finds the first one's) unless all of it is there, and
  // returns the folder. The token is the settings' or else the environment's.
  std::filesystem::path fetchPublished(const platform::modelhub::PublishedSource& source,
                                       const std::function<void(double)>& progress = {}, std::stop_token stop = {}) const;

 private:
  HubSettings settings_;
};

// After a load from a downloaded folder failed: removes what its records find damaged (a file of the
// same size with other bytes, a link where a file was), so that the next snapshot fetches only
// that again, and returns what it removed. It runs under the lock of `snapshot`, the repository
// folder the hub's snapshot fetched `folder` into (the folder itself or one holding it).
std::vector<std::filesystem::path> removeDamagedFiles(const std::filesystem::path& folder,
                                                      const std::filesystem::path& snapshot);

// Whether a hub operation failed because the hub could not be reached at all (no network, a
// host that does not resolve), rather than because of what it answered.
bool isUnreachableHub(const std::exception& error);

// Shell-style match where `*` also matches "/".
bool globMatches(const std::string& pattern, const std::string& path);

}  // namespace murmeln
