#include "Platform/Foundation/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform {

namespace {

std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// getpw*_r with a buffer that grows until the entry fits.
template <class Lookup>
std::optional<std::filesystem::path> passwdHome(Lookup lookup) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return std::nullopt;
    return std::filesystem::path(result->pw_dir);
  }
}

std::filesystem::path xdgHome(const char* name, const char* fallbackUnderHome) {
  if (auto value = absoluteEnv(name)) return *value;
  return homeDirectory() / fallbackUnderHome;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (auto home = absoluteEnv("HOME")) return *home;
  const uid_t uid = getuid();
  auto home = passwdHome([uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); });
  return home ? *home : std::filesystem::path("/");
}

std::optional<std::filesystem::path> homeDirectoryOfUser(const std::string& user) {
  if (user.empty()) return std::nullopt;
  return passwdHome(
      [&user](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(user.c_str(), e, b, n, r); });
}

std::filesystem::path configHome() { return xdgHome("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path dataHome() { return xdgHome("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cacheHome() { return xdgHome("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path stateHome() { return xdgHome("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path temporaryDirectory() {
  if (auto tmp = absoluteEnv("TMPDIR")) return *tmp;
  return "/tmp";
}

std::filesystem::path runtimeDirectory() {
  if (auto dir = absoluteEnv("XDG_RUNTIME_DIR")) return *dir;
  std::filesystem::path perUser = "/run/user/" + std::to_string(getuid());
  std::error_code ec;
  if (std::filesystem::is_directory(perUser, ec)) return perUser;
  return temporaryDirectory();
}

std::filesystem::path documentsDirectory() {
  if (auto dir = absoluteEnv("XDG_DOCUMENTS_DIR")) return *dir;
  const std::filesystem::path home = homeDirectory();
  // Lines look like: XDG_DOCUMENTS_DIR="$HOME/Documents"
  std::ifstream dirs(configHome() / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(dirs, line)) {
    if (line.rfind(key, 0) != 0) continue;
    const size_t end = line.find('"', key.size());
    if (end == std::string::npos) break;
    std::string value = line.substr(key.size(), end - key.size());
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (rest.empty() || rest == "/") break;  // the home folder itself means "not set"
      return home / std::filesystem::path(rest).relative_path();
    }
    if (!value.empty() && value[0] == '/') return value;
    break;
  }
  return home / "Documents";
}

std::string expandTilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  const size_t slash = path.find('/');
  const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  std::optional<std::filesystem::path> home;
  if (user.empty()) {
    home = homeDirectory();
  } else {
    home = homeDirectoryOfUser(std::string(user));
  }
  if (!home) return std::string(path);
  std::string base = home->string();
  if (!rest.empty() && base.size() > 1 && base.back() == '/') base.pop_back();
  if (!rest.empty() && base == "/") return std::string(rest);
  return base + std::string(rest);
}

}  // namespace platform
