#include "Platform/Foundation/AtomicFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

void writeFileAtomically(const fs::path& target, std::string_view contents, const std::string& what) {
  // A temporary of this write alone: another thread or process writing the same target makes its own.
  std::random_device rd;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                   std::to_string(rd() % 1000000) + ".part");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt == 99))
      throw fs::filesystem_error(what, temp, std::error_code(errno, std::generic_category()));
  }
  size_t written = 0;
  int error = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  std::error_code ec;
  if (!error) {
    fs::rename(temp, target, ec);
    if (!ec) return;
  } else {
    ec = std::error_code(error, std::generic_category());
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
  throw fs::filesystem_error(what, target, ec);
}

}  // namespace platform
