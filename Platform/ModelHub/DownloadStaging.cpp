#include "Platform/ModelHub/DownloadStaging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::modelhub {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string temporaryPattern(const fs::path& destination) {
  return (destination.parent_path() / ("." + destination.filename().string() + ".download-XXXXXX")).string();
}

constexpr std::string_view kLockSuffix = ".fetch-lock";  // inside the folder, the whole name

// The folders whose locks this thread holds, so that a fetch inside a fetch of the same folder
// does not wait for itself.
thread_local std::vector<std::string> heldByThisThread;

}  // namespace

bool isFolderLockName(std::string_view name) {
  return name == kLockSuffix || (name.size() > kLockSuffix.size() + 1 && name.front() == '.' && name.ends_with(kLockSuffix));
}

namespace {

bool refusesWrites(int error) { return error == EROFS || error == EACCES || error == EPERM; }

// Opens the lock file at `file`, made when missing; one that exists but is not ours to write is
// locked through a read-only descriptor. -1 with errno set when neither is possible.
int openLockFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) errno = EACCES;
  }
  return fd;
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder, std::stop_token stop, const std::function<void()>& onWait) {
  fs::path normal = fs::absolute(folder).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  key_ = normal.string();
  if (std::find(heldByThisThread.begin(), heldByThisThread.end(), key_) != heldByThisThread.end()) {
    held_ = borrowed_ = true;
    return;
  }
  // Beside the folder, where it stays put while the folder itself is replaced; inside it where
  // the parent takes no writes. Either way it lies where this fetch can write.
  std::error_code ignored;
  fs::create_directories(normal.parent_path(), ignored);
  const fs::path beside = normal.parent_path() / ("." + normal.filename().string() + std::string(kLockSuffix));
  const fs::path inside = normal / std::string(kLockSuffix);
  bool told = false;
  while (!stop.stop_requested()) {
    file_ = beside;
    fd_ = openLockFile(file_);
    if (fd_ < 0 && (refusesWrites(errno) || errno == ENOENT)) {  // ENOENT: a parent that could not be made
      file_ = inside;
      std::error_code made;
      fs::create_directories(normal, made);
      fd_ = made ? -1 : openLockFile(file_);
      if (made) errno = made.value();
    }
    if (fd_ < 0 && refusesWrites(errno)) {
      // The folder takes no writes either (a read-only cache): nothing can be fetched into it,
      // and nobody else can change it.
      readOnly_ = true;
      return;
    }
    if (fd_ < 0) throw fs::filesystem_error("cannot make a lock file", file_, lastError());
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && !stop.stop_requested()) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const auto error = lastError();
        ::close(fd_);
        fd_ = -1;
        throw fs::filesystem_error("cannot lock", file_, error);
      }
      if (!told && onWait) onWait();
      told = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop.stop_requested()) break;
    // The file a former holder removed after this one opened it is no lock any more.
    struct stat opened {}, named {};
    if (::fstat(fd_, &opened) == 0 && ::stat(file_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      held_ = true;
      heldByThisThread.push_back(key_);
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FolderLock::~FolderLock() {
  if (!held_ || borrowed_) return;
  ::unlink(file_.c_str());
  ::close(fd_);
  std::erase(heldByThisThread, key_);
}

void FolderLock::requireWritable(std::string_view why) const {
  if (!readOnly_) return;
  throw fs::filesystem_error(std::string(why), fs::path(key_), std::make_error_code(std::errc::read_only_file_system));
}

bool isDownloadTemporaryName(std::string_view name) {
  constexpr std::string_view marker = ".download-";
  if (name.size() < marker.size() + 6 || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - 6);
  for (const char c : suffix)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  const std::string_view head = name.substr(0, name.size() - 6);
  return head == marker || (head.size() > marker.size() + 1 && head.ends_with(marker));
}

InUseLock::~InUseLock() { release(); }

bool InUseLock::tryLock(const fs::path& path) {
  release();
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  release();
  return false;
}

void InUseLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void removeStaleDownloads(const fs::path& folder, bool recursive) {
  std::error_code error;
  std::vector<fs::path> stale;
  if (recursive) {
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      if (!isDownloadTemporaryName(it->path().filename().string())) continue;
      stale.push_back(it->path());
      it.disable_recursion_pending();
    }
  } else {
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error))
      if (isDownloadTemporaryName(it->path().filename().string())) stale.push_back(it->path());
  }
  for (const fs::path& path : stale) {
    InUseLock lock;
    if (!lock.tryLock(path)) continue;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

Staged::Staged(Kind kind, const fs::path& pattern, const fs::path& destination)
    : kind_(kind), destination_(destination) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string name = pattern.string();
    if (kind == Kind::file) {
      const int fd = ::mkstemp(name.data());
      if (fd < 0) throw fs::filesystem_error("cannot create a temporary file", pattern.parent_path(), lastError());
      ::close(fd);
    } else if (!::mkdtemp(name.data())) {
      throw fs::filesystem_error("cannot create a staging folder", pattern.parent_path(), lastError());
    }
    if (lock_.tryLock(name)) {
      temporary_ = name;
      return;
    }
  }
  throw fs::filesystem_error("cannot lock a temporary", pattern.parent_path(),
                             std::make_error_code(std::errc::device_or_resource_busy));
}

Staged::~Staged() {
  if (committed_) return;
  std::error_code ignored;
  fs::remove_all(temporary_, ignored);
}

void Staged::commit() {
  std::error_code error;
  if (kind_ == Kind::folder && fs::exists(fs::symlink_status(destination_, error)))
    error = std::make_error_code(std::errc::file_exists);
  else
    fs::rename(temporary_, destination_, error);
  if (error) throw fs::filesystem_error("cannot move a download into place", temporary_, destination_, error);
  committed_ = true;
  lock_.release();
}

StagedFile::StagedFile(const fs::path& destination) : Staged(Kind::file, temporaryPattern(destination), destination) {}

StagedFolder::StagedFolder(const fs::path& destination)
    : Staged(Kind::folder, temporaryPattern(destination), destination) {}

StagedFolder::StagedFolder(const fs::path& directory, std::nullptr_t)
    : Staged(Kind::folder, directory / ".download-XXXXXX", {}) {}

}  // namespace platform::modelhub
