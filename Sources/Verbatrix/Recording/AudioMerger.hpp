#pragma once
// Merges the two WAV tracks of a recording into one M4A file with three AAC tracks, in this order:
//   0  stereo mix of both sources (128 kbit/s)    1  microphone alone (mono, 64 kbit/s)
//   2  system audio alone (mono, 64 kbit/s)
// All at 48 kHz and of equal length: the shorter source is padded with silence. The mix adds both
// sources with gain 1, clamps to -1..1 and carries the same sum on both channels.
//
// The merge streams block by block, so memory stays bounded whatever the length of the call. The
// file is written under a temporary name in the output folder and renamed into place only when
// complete; on any failure the temporary file is removed and an earlier file at the output path
// stays as it was. The inputs are never modified.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/Media/AudioFileReader.hpp"

namespace verbatrix {

class AudioMergerError : public std::runtime_error {
 public:
  enum class Kind {
    cannotReadFile,
    conversionFailed,
    cannotCreateOutputFile,
    cannotAddTrack,
    writeFailed,
    appendFailed,
    writerFinishedUnexpectedly,
    noInputFiles,
    emptyInput,
    cannotCreateFormat,
    cannotCreateBuffer,
    cannotCreateConverter,
  };
  static AudioMergerError cannotReadFile(const std::string& path, const std::string& error);
  static AudioMergerError conversionFailed(const std::string& error);
  static AudioMergerError cannotCreateOutputFile(const std::string& path, const std::string& error);
  static AudioMergerError cannotAddTrack(const std::string& name);  // "stereo mix", "mic", "system"
  static AudioMergerError writeFailed(const std::string& error);
  static AudioMergerError appendFailed(std::int64_t frame);
  static AudioMergerError writerFinishedUnexpectedly(int status);
  static AudioMergerError noInputFiles();
  static AudioMergerError emptyInput();
  static AudioMergerError cannotCreateFormat();
  static AudioMergerError cannotCreateBuffer();
  static AudioMergerError cannotCreateConverter();
  Kind kind() const { return kind_; }

 private:
  AudioMergerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

class AudioMerger {
 public:
  static constexpr double outputSampleRate = 48000.0;
  static constexpr std::size_t chunkFrameCount = 4096;

  AudioMerger() = default;
  // fromFileSize reads each WAV to its last byte: a recorder that was killed leaves a header
  // that lags the data by up to one header interval.
  explicit AudioMerger(platform::media::WavLength wavLength) : wavLength_(wavLength) {}

  // Blocks until the file is complete; throws AudioMergerError. A missing input counts as empty;
  // both missing is noInputFiles, both empty is emptyInput. Safe to run concurrently for
  // different recordings.
  void merge(const std::string& micPath, const std::string& systemPath, const std::string& outputPath) const;

  // Left and right of one mix frame: max(min(mic + system, 1), -1), NaN-ignoring.
  static float mixSample(float mic, float system);

 private:
  platform::media::WavLength wavLength_ = platform::media::WavLength::fromHeader;
};

}  // namespace verbatrix
