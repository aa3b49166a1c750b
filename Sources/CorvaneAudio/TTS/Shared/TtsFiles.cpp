#include "CorvaneAudio/TTS/Shared/TtsFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace corvane::ttsfiles {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "float files are read and written in host order");

std::string readFile(const fs::path& file, std::uintmax_t maxBytes) {
  const std::uintmax_t size = fs::file_size(file);
  if (size > maxBytes)
    throw std::length_error(file.filename().string() + " holds " + std::to_string(size) + " bytes, more than " +
                            std::to_string(maxBytes));
  return readFilePrefix(file, size);
}

std::string readFilePrefix(const fs::path& file, std::uintmax_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open", file, std::error_code(errno, std::generic_category()));
  const std::uintmax_t size = fs::file_size(file);
  std::string bytes(static_cast<std::size_t>(std::min(size, count)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank meanwhile is read as far as it goes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  return bytes;
}

std::vector<float> floatsFromLittleEndian(std::string_view bytes, std::size_t count) {
  if (bytes.size() / sizeof(float) < count) throw std::out_of_range("fewer bytes than floats asked for");
  std::vector<float> values(count);
  if (count) std::memcpy(values.data(), bytes.data(), count * sizeof(float));
  return values;
}

std::string littleEndianBytes(std::span<const float> values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

void replaceFile(const fs::path& file, std::string_view bytes) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::random_device random;
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folder / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(random() % 1000000000u) + ".part");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw fs::filesystem_error("cannot create a file beside", file, std::error_code(errno, std::generic_category()));

  int error = 0;
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  std::error_code result(error, std::generic_category());
  if (!error) fs::rename(temporary, file, result);
  if (!result) return;
  std::error_code ignored;
  fs::remove(temporary, ignored);
  throw fs::filesystem_error("cannot write", file, result);
}

}  // namespace corvane::ttsfiles
