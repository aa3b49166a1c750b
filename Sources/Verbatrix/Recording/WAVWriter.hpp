#pragma once
// One track of a recording as a RIFF/WAVE file of integer PCM: the 44-byte canonical header,
// then the PCM bytes exactly as written.
//
// The header's size fields are refreshed every 5 s of writing (on a monotonic clock) and at
// stop(), so a file cut off mid-recording has a header at most about 5 s behind its data.
// All operations are serialised; call them from any thread.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Recording/MonotonicClock.hpp"

namespace verbatrix {

class WAVWriterError : public std::runtime_error {
 public:
  enum class Kind { cannotCreateFile, alreadyStarted, notStarted, invalidFormat, writeFailed };
  static WAVWriterError cannotCreateFile(const std::string& path);
  static WAVWriterError alreadyStarted();
  static WAVWriterError notStarted();
  // The format fields do not fit the header (channels, block align, bits 0..65535; rate and byte
  // rate 0..4294967295).
  static WAVWriterError invalidFormat(const std::string& detail);
  // Appending, rewriting the header or closing failed.
  static WAVWriterError writeFailed(const std::string& path, const std::string& reason);
  Kind kind() const { return kind_; }

 private:
  WAVWriterError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

class WAVWriter final : public AudioWriter {
 public:
  static constexpr double headerUpdateInterval = 5.0;

  explicit WAVWriter(SecondsClock clock = monotonicSeconds);
  ~WAVWriter() override;
  WAVWriter(const WAVWriter&) = delete;
  WAVWriter& operator=(const WAVWriter&) = delete;

  // Creates the parent folder and the file (an existing file is replaced by an empty one) and
  // writes the header with data size 0.
  void start(const std::string& path, int sampleRate, int channels, int bitsPerSample);
  // The same on a new file "verbatrix_<UTC time>_<UUID>.wav" in the temporary folder.
  void start(int sampleRate, int channels, int bitsPerSample) override;
  void write(const std::vector<std::uint8_t>& data) override;
  // Finalises the header and closes the file. A stopped writer may be started again.
  void stop() override;
  std::int64_t bytesWritten() const override;
  std::optional<std::string> filePath() const;

  // The 44-byte header. Sizes beyond the 32-bit fields are clamped to their maximum; the data then
  // runs to the end of the file.
  static std::array<std::uint8_t, 44> buildHeader(std::int64_t dataSize, int sampleRate, int channels,
                                                  int bitsPerSample);

 private:
  void startLocked(const std::string& path, bool createFolder, int sampleRate, int channels, int bitsPerSample);
  void writeHeaderLocked();

  mutable std::mutex mutex_;
  SecondsClock clock_;
  int fd_ = -1;
  std::optional<std::string> filePath_;
  std::int64_t bytesWritten_ = 0;
  int sampleRate_ = 48000;
  int channels_ = 1;
  int bitsPerSample_ = 16;
  double lastHeaderUpdate_ = 0;
};

}  // namespace verbatrix
