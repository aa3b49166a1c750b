#include "Verbatrix/Recording/WAVWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

namespace verbatrix {

WAVWriterError WAVWriterError::cannotCreateFile(const std::string& path) {
  return {Kind::cannotCreateFile, "Cannot create file at " + path};
}
WAVWriterError WAVWriterError::alreadyStarted() { return {Kind::alreadyStarted, "WAVWriter is already started"}; }
WAVWriterError WAVWriterError::notStarted() { return {Kind::notStarted, "WAVWriter has not been started"}; }
WAVWriterError WAVWriterError::invalidFormat(const std::string& detail) {
  return {Kind::invalidFormat, "Unsupported WAV format: " + detail};
}
WAVWriterError WAVWriterError::writeFailed(const std::string& path, const std::string& reason) {
  return {Kind::writeFailed, "Cannot write " + path + ": " + reason};
}

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t clamp32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 0xFFFFFFFFLL));
}

// Writes all of `size` bytes at `offset` (or at the end when offset < 0).
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

std::string temporaryName() {
  // "<UTC ISO 8601>" with ':' replaced, then an upper-case random UUID.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
  std::random_device rd;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char uuid[37];
  std::snprintf(uuid, sizeof uuid, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string("verbatrix_") + stamp + "_" + uuid + ".wav";
}

}  // namespace

std::array<std::uint8_t, 44> WAVWriter::buildHeader(std::int64_t dataSize, int sampleRate, int channels,
                                                    int bitsPerSample) {
  std::array<std::uint8_t, 44> h{};
  const int bytesPerSample = bitsPerSample / 8;
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, clamp32(36 + dataSize));
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);
  put16(h.data() + 22, static_cast<std::uint16_t>(channels));
  put32(h.data() + 24, static_cast<std::uint32_t>(sampleRate));
  put32(h.data() + 28, clamp32(std::int64_t(sampleRate) * channels * bytesPerSample));
  put16(h.data() + 32, static_cast<std::uint16_t>(channels * bytesPerSample));
  put16(h.data() + 34, static_cast<std::uint16_t>(bitsPerSample));
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, clamp32(dataSize));
  return h;
}

WAVWriter::WAVWriter(SecondsClock clock) : clock_(std::move(clock)), lastHeaderUpdate_(clock_()) {}

WAVWriter::~WAVWriter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    // An unstopped writer still leaves a readable file.
    try {
      writeHeaderLocked();
    } catch (...) {
    }
    ::close(fd_);
  }
}

void WAVWriter::startLocked(const std::string& path, bool createFolder, int sampleRate, int channels,
                            int bitsPerSample) {
  if (fd_ >= 0) throw WAVWriterError::alreadyStarted();
  const std::int64_t blockAlign = std::int64_t(channels) * (bitsPerSample / 8);
  const std::int64_t byteRate = std::int64_t(sampleRate) * blockAlign;
  if (channels < 0 || channels > 65535 || bitsPerSample < 0 || bitsPerSample > 65535 || blockAlign > 65535 ||
      sampleRate < 0 || byteRate > 0xFFFFFFFFLL)
    throw WAVWriterError::invalidFormat(std::to_string(sampleRate) + " Hz, " + std::to_string(channels) + " ch, " +
                                        std::to_string(bitsPerSample) + " bit");
  sampleRate_ = sampleRate;
  channels_ = channels;
  bitsPerSample_ = bitsPerSample;
  if (createFolder) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);  // throws filesystem_error
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw WAVWriterError::cannotCreateFile(path);
  fd_ = fd;
  filePath_ = path;
  bytesWritten_ = 0;
  lastHeaderUpdate_ = clock_();
  try {
    writeHeaderLocked();
    // The header went in with pwrite, which leaves the file offset alone.
    if (::lseek(fd_, 0, SEEK_END) < 0) throw WAVWriterError::writeFailed(path, std::strerror(errno));
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

void WAVWriter::writeHeaderLocked() {
  const auto header = buildHeader(bytesWritten_, sampleRate_, channels_, bitsPerSample_);
  if (!writeAll(fd_, header.data(), header.size(), 0))
    throw WAVWriterError::writeFailed(filePath_.value_or(""), std::strerror(errno));
}

void WAVWriter::start(const std::string& path, int sampleRate, int channels, int bitsPerSample) {
  std::lock_guard<std::mutex> lock(mutex_);
  startLocked(path, true, sampleRate, channels, bitsPerSample);
}

void WAVWriter::start(int sampleRate, int channels, int bitsPerSample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) throw WAVWriterError::alreadyStarted();
  const auto path = std::filesystem::temp_directory_path() / temporaryName();
  startLocked(path.string(), false, sampleRate, channels, bitsPerSample);
}

void WAVWriter::write(const std::vector<std::uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) throw WAVWriterError::notStarted();
  if (!writeAll(fd_, data.data(), data.size(), -1)) {
    const std::string reason = std::strerror(errno);
    // Drop a partly appended chunk so the data keeps whole frames and matches the count.
    if (::ftruncate(fd_, static_cast<off_t>(44 + bytesWritten_)) == 0) ::lseek(fd_, 0, SEEK_END);
    throw WAVWriterError::writeFailed(filePath_.value_or(""), reason);
  }
  bytesWritten_ += static_cast<std::int64_t>(data.size());
  const double now = clock_();
  if (now - lastHeaderUpdate_ >= headerUpdateInterval) {
    writeHeaderLocked();
    lastHeaderUpdate_ = now;
  }
}

void WAVWriter::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) throw WAVWriterError::notStarted();
  const int fd = fd_;
  std::string failure;
  try {
    writeHeaderLocked();
  } catch (const WAVWriterError& e) {
    failure = e.what();
  }
  fd_ = -1;
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  if (!failure.empty()) throw WAVWriterError::writeFailed(filePath_.value_or(""), failure);
}

std::int64_t WAVWriter::bytesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesWritten_;
}

std::optional<std::string> WAVWriter::filePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filePath_;
}

}  // namespace verbatrix
