#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/Shared/RandomUUID.hpp"
#include "Platform/Media/AudioFileReader.hpp"

namespace corvane {

namespace {

// Shared body of both kinds: the copy rules of copySamples().
void copyRange(const float* source, int64_t available, float* destination, int64_t offset, int64_t count) {
  if (count <= 0 || available <= 0) return;
  offset = std::max<int64_t>(offset, 0);
  if (offset >= available) return;
  const int64_t n = std::min(available - offset, count);
  std::memcpy(destination, source + offset, static_cast<std::size_t>(n) * sizeof(float));
}

std::string systemError(int error) { return std::strerror(error); }

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw std::runtime_error("Cannot open " + path.string() + ": " + systemError(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw std::runtime_error("Cannot read " + path.string() + ": " + systemError(errno));
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ == 0) return;  // nothing to map
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file.fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error("Cannot map " + path.string() + ": " + systemError(errno));
    data_ = p;
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

void ArrayAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
  copyRange(samples.data(), sampleCount(), destination, offset, count);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL)
    : mappedData_(std::make_shared<const MappedFile>(fileURL)), fileURL_(std::move(fileURL)) {
  sampleCount_ = static_cast<int64_t>(mappedData_->size() / floatStride);
}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
  copyRange(static_cast<const float*>(mappedData_->data()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

StreamingAudioError::StreamingAudioError(std::string message)
    : message_(std::move(message)), description_("Processing failed: " + message_) {}

StreamingAudioError StreamingAudioError::processingFailed(std::string message) {
  return StreamingAudioError(std::move(message));
}

StreamingAudioError StreamingAudioError::failedToAllocateBuffer(const std::string& kind, uint32_t requestedFrames) {
  std::string lower = kind;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return processingFailed("Failed to allocate " + lower + " buffer (" + std::to_string(requestedFrames) + " frames)");
}

StreamingAudioSourceFactory::StreamingAudioSourceFactory() : logger_("StreamingAudioSourceFactory") {}

uint32_t StreamingAudioSourceFactory::requestedOutputFrames(double inputRate, double outputRate) {
  const double frames = std::ceil(outputRate * inputPieceFrames / inputRate);
  if (!(frames >= 0)) return 0;
  if (frames > 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(frames);
}

uint32_t StreamingAudioSourceFactory::outputBufferFrames(double inputRate, double outputRate) {
  return std::max<uint32_t>(requestedOutputFrames(inputRate, outputRate), 1024);
}

std::filesystem::path StreamingAudioSourceFactory::makeTemporaryURL() const {
  return std::filesystem::temp_directory_path() / ("corvaneaudio-streaming-" + makeRandomUUIDString() + ".raw");
}

StreamingAudioSourceFactory::Result StreamingAudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& audioFile, int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::path temporary;
  // Removes the temporary file unless the source was handed out.
  struct Remover {
    std::filesystem::path* path;
    bool keep = false;
    ~Remover() {
      if (!keep && !path->empty()) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
      }
    }
  } remover{&temporary};

  try {
    // Opening at the source's own format first, so that a bad target is reported as a converter
    // failure after the file itself proved readable.
    const auto sourceFormat = platform::media::AudioFileReader(audioFile).sourceFormat();

    temporary = makeTemporaryURL();
    // A new file only, owner-readable: the temporary folder is shared with other users.
    Fd handle{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (handle.fd < 0) {
      const std::string at = temporary.string();
      temporary.clear();  // not ours to remove
      throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " + at);
    }

    const std::string processingFormat = std::to_string(sourceFormat.channels) + " ch, " +
                                         decimalText(static_cast<double>(sourceFormat.sampleRate)) + " Hz, Float32, deinterleaved";
    if (targetSampleRate <= 0) {
      throw StreamingAudioError::processingFailed("Unsupported audio format " + processingFormat +
                                                  "; failed to create converter");
    }
    std::optional<platform::media::AudioFileReader> reader;
    try {
      reader.emplace(audioFile, targetSampleRate, 1);
    } catch (const platform::media::AudioFileError&) {
      throw StreamingAudioError::processingFailed("Unsupported audio format " + processingFormat +
                                                  "; failed to create converter");
    }
    logger_.debug("Streaming conversion " + decimalText(static_cast<double>(sourceFormat.sampleRate)) + "Hz\u00d7" +
                  std::to_string(sourceFormat.channels) + "ch \u2192 " + decimalText(static_cast<double>(targetSampleRate)) + "Hz\u00d71ch");

    int64_t total = 0;
    try {
      // streamConvert: one output block per input piece, written straight to the file.
      const uint32_t frames = outputBufferFrames(sourceFormat.sampleRate, targetSampleRate);
      std::vector<float> block;
      try {
        block.resize(frames);
      } catch (const std::bad_alloc&) {
        throw StreamingAudioError::failedToAllocateBuffer(
            "Output", requestedOutputFrames(sourceFormat.sampleRate, targetSampleRate));
      }
      for (;;) {
        std::size_t n = 0;
        try {
          n = reader->read(block.data(), block.size());
        } catch (const platform::media::AudioFileError& e) {
          throw StreamingAudioError::processingFailed(std::string("Failed while reading audio: ") + e.what());
        }
        if (n == 0) break;
        const auto* bytes = reinterpret_cast<const char*>(block.data());
        std::size_t left = n * sizeof(float);
        while (left > 0) {
          const ssize_t written = ::write(handle.fd, bytes, left);
          if (written < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Cannot write " + temporary.string() + ": " + systemError(errno));
          }
          bytes += written;
          left -= static_cast<std::size_t>(written);
        }
        total += static_cast<int64_t>(n);
      }
    } catch (const std::exception& e) {
      const std::string text = dynamic_cast<const StreamingAudioError*>(&e)
                                   ? static_cast<const StreamingAudioError&>(e).errorDescription()
                                   : std::string(e.what());
      logger_.error("Streaming conversion failed before file mapping: " + text);
      throw;
    }
    const bool synced = ::fsync(handle.fd) == 0;
    const int syncError = errno;
    const bool closed = ::close(handle.fd) == 0;
    handle.fd = -1;
    if (!synced || !closed) {
      throw std::runtime_error("Cannot flush " + temporary.string() + ": " + systemError(synced ? errno : syncError));
    }

    std::error_code sizeError;
    const auto bytes = std::filesystem::file_size(temporary, sizeError);
    if (!sizeError) logger_.debug("Streaming audio temp file size=" + std::to_string(bytes) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(total));

    DiskBackedAudioSampleSource source(temporary);
    if (source.sampleCount() != total) {
      logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                      ", tracked=" + std::to_string(total) + "); continuing");
    }
    const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    remover.keep = true;
    return Result{std::move(source), loadDuration};
  } catch (const StreamingAudioError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = std::string("Streaming audio source creation failed: ") + e.what();
    logger_.error(text);
    throw StreamingAudioError::processingFailed(text);
  }
}

}  // namespace corvane
