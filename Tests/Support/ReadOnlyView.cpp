#include "Tests/Support/ReadOnlyView.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace testsupport {
namespace fs = std::filesystem;

namespace {

constexpr int kSetUpFailed = 126;

bool bindOnItself(const fs::path& folder, bool readOnly) {
  const char* path = folder.c_str();
  return ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         ::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
}

// A private mount namespace in which the folders are bound onto themselves read-only.
bool mountView(const std::vector<fs::path>& readOnly, const std::vector<fs::path>& writable) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& folder : readOnly)
    if (!bindOnItself(folder, true)) return false;
  for (const auto& folder : writable)
    if (!bindOnItself(folder, false)) return false;
  return true;
}

// Without mounts, and not root: permissions say the same.
bool permissionView(const std::vector<fs::path>& readOnly, const std::vector<fs::path>& writable) {
  if (::geteuid() == 0) return false;
  for (const auto& folder : readOnly)
    if (::chmod(folder.c_str(), 0555) != 0) return false;
  for (const auto& folder : writable)
    if (::chmod(folder.c_str(), 0755) != 0) return false;
  return true;
}

}  // namespace

int runWithReadOnly(const std::vector<fs::path>& readOnly, const std::vector<fs::path>& writable,
                    const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!mountView(readOnly, writable) && !permissionView(readOnly, writable)) ::_exit(kSetUpFailed);
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "runWithReadOnly: %s\n", e.what());
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  for (const auto& folder : readOnly) ::chmod(folder.c_str(), 0755);  // a permission view's, if any
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == kSetUpFailed) return kNoReadOnlyView;
  return WEXITSTATUS(status);
}

}  // namespace testsupport
