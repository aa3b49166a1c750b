#include "Platform/ModelHub/HubClient.hpp"

#include <fstream>
#include <set>
#include <system_error>

#include "Platform/Common/LogText.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/Json5/Json5.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"
#include "Platform/ModelHub/HubListing.hpp"
#include "Platform/ModelHub/HubRequests.hpp"

namespace platform::modelhub {
namespace fs = std::filesystem;
using detail::checkStatus;
using detail::encodeRevision;
using detail::raiseTransport;
using detail::trimmedEndpoint;

std::string_view Message(HubErrc code) {
  switch (code) {
    case HubErrc::notConnected: return "the model hub cannot be reached (not connected to the internet)";
    case HubErrc::authorizationRequired: return "the model hub requires authorization for this repository";
    case HubErrc::notFound: return "the model hub has no such repository, revision or file";
    case HubErrc::http: return "the model hub request failed";
    case HubErrc::invalidListing: return "the model hub sent an invalid file listing";
    case HubErrc::io: return "a model file could not be read or written";
    case HubErrc::cancelled: return "the download was cancelled";
    case HubErrc::invalidRepository: return "the repository id is not of the form owner/name";
    case HubErrc::invalidSource: return "the model source setting cannot be used";
    case HubErrc::badFile: return "a fetched model file is malformed";
    case HubErrc::checksumMismatch: return "a fetched model file is not what the model hub lists";
  }
  return "unknown model hub error";
}

namespace {

constexpr std::uintmax_t kMaxReadBytes = std::uintmax_t{1} << 30;

bool isValidRepoPart(std::string_view part) {
  if (part.empty() || part.size() > 96 || part == "." || part == "..") return false;
  for (char c : part)
    if (!detail::isPlainNameChar(c)) return false;
  return true;
}

bool anyGlobMatches(const std::vector<std::string>& globs, std::string_view path) {
  if (globs.empty()) return true;
  for (const auto& glob : globs)
    if (globMatches(glob, path)) return true;
  return false;
}

nlohmann::ordered_json readJsonFile(const fs::path& folder, const char* name) {
  const fs::path path = folder / name;
  std::error_code error;
  const auto status = fs::status(path, error);
  if (!fs::exists(status)) throw HubError(HubErrc::notFound, path.string());
  if (!fs::is_regular_file(status)) throw HubError(HubErrc::io, path.string() + ": not a regular file");
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw HubError(HubErrc::io, path.string() + ": " + error.message());
  if (size > kMaxReadBytes) throw HubError(HubErrc::io, path.string() + ": the file is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw HubError(HubErrc::io, path.string() + ": cannot be read");
  try {
    return json5::parse(text);
  } catch (const json5::Json5Error& e) {
    throw HubError(HubErrc::io, path.string() + ": " + e.what());
  }
}

}  // namespace

// ----- pure helpers -----

bool globMatches(std::string_view pattern, std::string_view path) {
  // Iterative matching with one backtrack point: `*` crosses "/" here, so the last star is the only
  // one that ever needs to grow, and the whole match is O(pattern × path) at worst.
  std::size_t p = 0, s = 0;
  std::size_t starP = std::string_view::npos, starS = 0;
  const auto matchClass = [&](std::size_t at, char c, std::size_t& next) -> std::optional<bool> {
    // Returns none when the bracket is not closed (then it is a literal "[").
    std::size_t i = at + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) negate = true, ++i;
    bool matched = false;
    bool first = true;
    for (; i < pattern.size(); ++i) {
      if (pattern[i] == ']' && !first) {
        next = i + 1;
        return matched != negate;
      }
      first = false;
      if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
        if (pattern[i] <= c && c <= pattern[i + 2]) matched = true;
        i += 2;
      } else if (pattern[i] == c) {
        matched = true;
      }
    }
    return std::nullopt;
  };
  while (s < path.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        starP = p;
        starS = s;
        continue;
      }
      if (pc == '?') {
        ++p, ++s;
        continue;
      }
      if (pc == '[') {
        std::size_t next = 0;
        const auto result = matchClass(p, path[s], next);
        if (result) {
          if (*result) {
            p = next, ++s;
            continue;
          }
        } else if (path[s] == '[') {
          ++p, ++s;
          continue;
        }
      } else if (pc == path[s]) {
        ++p, ++s;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    s = ++starS;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isValidRepoId(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return isValidRepoPart(repo.substr(0, slash)) && isValidRepoPart(repo.substr(slash + 1));
}

// ----- options and client -----

HubOptions HubOptions::fromEnvironment() {
  HubOptions options;
  options.endpoint = hubBaseURL();
  options.token = hubToken();
  options.downloadBase = platform::cacheHome();
  options.proxies = proxySettingsFromEnvironment().value_or(http::ProxySettings{});
  return options;
}

HubClient::HubClient(HubOptions options) : options_(std::move(options)), session_(options_.proxies) {}

HubClient::~HubClient() = default;

fs::path HubClient::localRepoLocation(const std::string& repo) const {
  if (!isValidRepoId(repo)) throw HubError(HubErrc::invalidRepository, "\"" + platform::shownText(repo) + "\"");
  const std::size_t slash = repo.find('/');
  return options_.downloadBase / "models" / repo.substr(0, slash) / repo.substr(slash + 1);
}

std::vector<HubClient::Entry> HubClient::list(const std::string& repo, const std::string& revision,
                                              const std::vector<std::string>& globs, std::stop_token stop) {
  if (!isValidRepoId(repo)) throw HubError(HubErrc::invalidRepository, "\"" + platform::shownText(repo) + "\"");
  if (!detail::isValidRevision(revision)) throw HubError(HubErrc::notFound, "revision \"" + platform::shownText(revision) + "\"");
  const std::string base = trimmedEndpoint(options_.endpoint) + "/api/models/" + repo + "/tree/" +
                           encodeRevision(revision);
  std::vector<Entry> files;
  std::set<std::string> seen;
  ListingBudget budget(repo);
  std::vector<std::pair<std::string, std::size_t>> pending{{std::string(), 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    budget.enter(depth);
    http::Request request;
    request.bearerToken = options_.token;
    std::vector<ListingEntry> listed = detail::fetchListing(session_, std::move(request), base, repo, folder, budget, stop);
    std::vector<std::string> subfolders;
    for (auto& entry : listed) {
      if (!seen.insert(entry.path).second) continue;
      if (entry.kind == ListingEntry::Kind::directory) {
        subfolders.push_back(std::move(entry.path));
      } else if (anyGlobMatches(globs, entry.path)) {
        const ExpectedContent expected = entry.expected();
        files.push_back({std::move(entry.path), expected});
      }
    }
    // Folders are walked in listing order.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.emplace_back(std::move(*it), depth + 1);
  }
  return files;
}

std::vector<std::string> HubClient::getFilenames(const std::string& repo, const std::string& revision,
                                                 const std::vector<std::string>& globs) {
  std::vector<std::string> names;
  for (auto& entry : list(repo, revision, globs, {})) names.push_back(std::move(entry.path));
  return names;
}

fs::path HubClient::snapshot(const std::string& repo, const std::string& revision,
                             const std::vector<std::string>& globs, Progress progress, std::stop_token stop) {
  const fs::path folder = localRepoLocation(repo);
  const auto report = [&](double fraction) {
    if (progress) progress(fraction);
  };
  report(0.0);
  const std::vector<Entry> files = list(repo, revision, globs, stop);
  const std::string shownFolder = platform::shownText(folder.string());
  std::optional<FolderLock> lock;
  try {
    lock.emplace(folder, stop);
  } catch (const fs::filesystem_error& e) {
    throw HubError(HubErrc::io, shownFolder + ": " + e.code().message());
  }
  if (!lock->held() && !lock->readOnly()) throw HubError(HubErrc::cancelled, repo);

  const std::string resolveBase = trimmedEndpoint(options_.endpoint) + "/" + repo + "/resolve/" +
                                  encodeRevision(revision) + "/";
  const double units = static_cast<double>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Entry& file = files[i];
    const fs::path destination = (folder / file.path).lexically_normal();
    const fs::path relative = destination.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..")  // parseListing already refuses these
      throw HubError(HubErrc::invalidListing, "\"" + platform::shownText(file.path) + "\" lies outside the repository folder");

    if (file.expected.size && cachedFileMatches(destination, file.expected)) {
      report((static_cast<double>(i) + 1) / units);
      continue;
    }
    // A read-only cache serves what it holds; what it lacks cannot be fetched into it.
    if (lock->readOnly())
      throw HubError(HubErrc::io, shownFolder + " takes no writes, and " + platform::shownText(file.path) +
                                      " is missing there or is not what the hub lists");
    makeFoldersFor(destination);

    http::Request request;
    request.url = resolveBase + http::percentEncodePath(file.path);
    request.bearerToken = options_.token;
    const double done = static_cast<double>(i);
    if (progress && file.expected.size && *file.expected.size > 0) {
      const double total = static_cast<double>(*file.expected.size);
      request.onBodyProgress = [&, total](std::uint64_t received) {
        progress((done + std::min(1.0, static_cast<double>(received) / total)) / units);
      };
    }
    detail::fetchToFile(session_, request, destination, {repo, repo + "/" + platform::shownText(file.path)}, stop,
                        file.expected);
    report((static_cast<double>(i) + 1) / units);
  }
  report(1.0);
  return folder;
}

nlohmann::ordered_json readConfig(const fs::path& folder) { return readJsonFile(folder, "config.json"); }
nlohmann::ordered_json readTokenizerConfig(const fs::path& folder) {
  return readJsonFile(folder, "tokenizer_config.json");
}
nlohmann::ordered_json readTokenizerData(const fs::path& folder) { return readJsonFile(folder, "tokenizer.json"); }

}  // namespace platform::modelhub
