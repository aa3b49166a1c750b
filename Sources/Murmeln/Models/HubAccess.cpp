#include "Murmeln/Models/HubAccess.hpp"

#include <fnmatch.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Murmeln/Core/WhisperError.hpp"
#include "Platform/Http/HttpSession.hpp"

namespace murmeln {

namespace {

std::string percentEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += static_cast<char>(c);
    else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
  }
  return out;
}

// Repository identifiers and listed paths come from outside: keep them inside the repository.
bool safeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

void checkRepo(const std::string& repo) {
  auto slash = repo.find('/');
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos || !safeRelativePath(repo))
    throw std::runtime_error("Invalid repository identifier: " + repo);
}

std::string endpointOf(const HubSettings& s) {
  std::string e = s.endpoint.empty() ? "https://huggingface.co" : s.endpoint;
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

struct Entry {
  std::string path;
  int64_t size = -1;
};

std::vector<Entry> listTree(platform::http::Session& session, const HubSettings& settings, const std::string& repo,
                            const std::string& revision) {
  std::vector<Entry> files;
  std::vector<std::string> pending = {""};
  size_t guard = 0;
  while (!pending.empty()) {
    if (++guard > 10000) throw std::runtime_error("Repository listing too large");
    std::string folder = pending.back();
    pending.pop_back();
    std::string url = endpointOf(settings) + "/api/models/" + repo + "/tree/" + percentEncodePath(revision) +
                      (folder.empty() ? "" : "/" + percentEncodePath(folder));
    auto answer = session.fetch({url, settings.token, 1800.0});
    if (!answer) answer.error().raise();
    const auto& response = answer.value();
    if (response.response.statusCode != 200)
      throw std::runtime_error("Listing " + repo + " failed with HTTP status " + std::to_string(response.response.statusCode));
    auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (!json.is_array()) throw std::runtime_error("Invalid listing of " + repo);
    for (const auto& item : json) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) throw std::runtime_error("Invalid listing of " + repo);
      std::string path = item["path"].get<std::string>();
      if (!safeRelativePath(path)) throw std::runtime_error("Unsafe path in the listing of " + repo + ": " + path);
      std::string type = item.value("type", "file");
      if (type == "directory") pending.push_back(path);
      else files.push_back({path, item.contains("size") && item["size"].is_number_integer() ? item["size"].get<int64_t>() : -1});
    }
  }
  return files;
}

}  // namespace

bool globMatches(const std::string& pattern, const std::string& path) { return fnmatch(pattern.c_str(), path.c_str(), 0) == 0; }

HubAccess::HubAccess(HubSettings settings) : settings_(std::move(settings)) {}

std::filesystem::path HubAccess::localRepoLocation(const std::string& repo) const {
  checkRepo(repo);
  std::filesystem::path base;
  if (settings_.downloadBase) {
    base = *settings_.downloadBase;
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    base = cache && *cache ? std::filesystem::path(cache) : std::filesystem::path(home ? home : "/tmp") / ".cache";
    base /= "verbatrix/huggingface";
  }
  return base / "models" / repo;
}

std::vector<std::string> HubAccess::getFilenames(const std::string& repo, const std::string& revision,
                                                 const std::vector<std::string>& globs) const {
  checkRepo(repo);
  platform::http::Session session;
  std::vector<std::string> names;
  for (const auto& entry : listTree(session, settings_, repo, revision)) {
    bool match = globs.empty();
    for (const auto& g : globs) match = match || globMatches(g, entry.path);
    if (match) names.push_back(entry.path);
  }
  return names;
}

std::filesystem::path HubAccess::snapshot(const std::string& repo, const std::string& revision,
                                          const std::vector<std::string>& globs, const std::function<void(double)>& progress,
                                          std::stop_token stop) const {
  checkRepo(repo);
  platform::http::Session session;
  const auto local = localRepoLocation(repo);
  std::vector<Entry> wanted;
  for (const auto& entry : listTree(session, settings_, repo, revision)) {
    bool match = globs.empty();
    for (const auto& g : globs) match = match || globMatches(g, entry.path);
    if (match) wanted.push_back(entry);
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (stop.stop_requested()) throw CancellationError();
    const auto target = local / wanted[i].path;
    std::error_code ec;
    if (wanted[i].size >= 0 && std::filesystem::is_regular_file(target, ec) &&
        static_cast<int64_t>(std::filesystem::file_size(target, ec)) == wanted[i].size) {
      if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(wanted.size()));
      continue;
    }
    std::filesystem::create_directories(target.parent_path());
    auto temporary = target;
    temporary += ".incomplete";
    std::string url = endpointOf(settings_) + "/" + repo + "/resolve/" + percentEncodePath(revision) + "/" +
                      percentEncodePath(wanted[i].path);
    auto answer = session.download({url, settings_.token, 1800.0}, temporary, stop);
    if (!answer) {
      std::filesystem::remove(temporary, ec);
      answer.error().raise();
    }
    if (answer.value().statusCode != 200) {
      std::filesystem::remove(temporary, ec);
      throw std::runtime_error("Downloading " + wanted[i].path + " failed with HTTP status " +
                               std::to_string(answer.value().statusCode));
    }
    std::filesystem::rename(temporary, target);
    if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(wanted.size()));
  }
  if (progress && wanted.empty()) progress(1.0);
  return local;
}

}  // namespace murmeln
