#include "Sources/VerbatrixApp/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform/Foundation/Paths.hpp"

namespace verbatrix {

InstanceLock::Result InstanceLock::acquire() {
  const auto dir = platform::runtimeDirectory();
  // The fallback folder may be shared by every user, so the name carries the user id.
  const std::string name = dir == platform::temporaryDirectory() ? "verbatrix-" + std::to_string(::getuid()) + ".lock"
                                                                 : std::string("verbatrix.lock");
  const int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::unavailable;
  struct stat info {};
  // A file someone else left there must not let them keep us from running.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    ::close(fd);
    return Result::unavailable;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Result::heldByAnother : Result::unavailable;
  }
  fd_ = fd;
  return Result::acquired;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace verbatrix
