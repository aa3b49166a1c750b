#pragma once
// Random access to a mono stream of 32-bit float samples at the rate its maker chose (16 kHz in
// every caller), so long recordings can be processed window by window without decoding them into
// one array.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

class StreamingAudioSampleSource {
 public:
  virtual ~StreamingAudioSampleSource() = default;
  virtual int64_t sampleCount() const = 0;
  // Copies min(sampleCount - offset, count) samples from `offset` on (a negative offset counts as
  // 0). Nothing is copied for count <= 0 or an offset at or past the end. Destination elements
  // past the copied ones are left as they were. Implementations here never throw.
  virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;
};

// Samples held in memory.
struct ArrayAudioSampleSource final : StreamingAudioSampleSource {
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(samples.size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override;

  std::vector<float> samples;
};

// Read-only bytes of a whole file, memory-mapped.
class MappedFile;

// Samples in a temporary file of raw native-endian floats, memory-mapped. Copies share the file
// and the mapping; the mapping lives until the last copy goes, so a copy stays readable even after
// another one has called cleanup().
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  static constexpr int floatStride = 4;

  // Maps the file. Throws std::runtime_error naming the file when it cannot be opened or mapped.
  explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);

  int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, int64_t offset, int64_t count) const override;
  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Removes the temporary file; a failure to remove it is ignored.
  void cleanup() const;

 private:
  std::shared_ptr<const MappedFile> mappedData_;
  std::filesystem::path fileURL_;
  int64_t sampleCount_ = 0;
};

class StreamingAudioError : public std::exception {
 public:
  static StreamingAudioError processingFailed(std::string message);
  // "Failed to allocate <kind in lower case> buffer (<frames> frames)"
  static StreamingAudioError failedToAllocateBuffer(const std::string& kind, uint32_t requestedFrames);

  // The text carried by processingFailed.
  const std::string& message() const noexcept { return message_; }
  // "Processing failed: " + message
  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit StreamingAudioError(std::string message);
  std::string message_;
  std::string description_;
};

class StreamingAudioSourceFactory {
 public:
  struct Result {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds
  };

  StreamingAudioSourceFactory();

  // Decodes `audioFile` piece by piece into a temporary mono float file at targetSampleRate and maps
  // it. The caller owns the file from then on and calls cleanup() when done. Every failure is a
  // StreamingAudioError; a failed call leaves no temporary file behind.
  Result makeDiskBackedSource(const std::filesystem::path& audioFile, int targetSampleRate) const;

  // Output frames asked for per 16384-frame input piece: ceil(out rate x 16384 / in rate).
  static uint32_t requestedOutputFrames(double inputRate, double outputRate);
  // The output buffer holds at least 1024 frames.
  static uint32_t outputBufferFrames(double inputRate, double outputRate);
  static constexpr uint32_t inputPieceFrames = 16384;

 private:
  std::filesystem::path makeTemporaryURL() const;

  AppLogger logger_;
};

}  // namespace corvane
