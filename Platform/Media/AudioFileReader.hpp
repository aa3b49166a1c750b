#pragma once
// Streaming decoder for any audio file FFmpeg can read. Output is interleaved 32-bit float at a
// sample rate and channel count chosen at open; memory stays bounded by one decoded packet.
//
//   AudioFileReader reader(path, 16000, 1);        // 16 kHz mono
//   for (auto block = reader.read(4096); !block.empty(); block = reader.read(4096)) { ... }
//
// The first audio stream of the file is read. Channel mixing follows Resampler's rules (N -> 1 is
// a plain average).
// Not thread-safe; one reader per thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/Common/Error.hpp"
#include "Platform/Media/AudioFormat.hpp"

namespace platform::media {

enum class AudioFileErrc { kOpenFailed, kNoAudioStream, kUnsupportedCodec, kDecodeFailed, kInvalidArgument };
std::string_view Message(AudioFileErrc code);
// The detail text names the file.
using AudioFileError = platform::Error<AudioFileErrc>;

// Where a WAV file's audio ends. A writer that died before its last header update leaves a data
// size that is too small; fromFileSize then still reads every sample the file holds (but would
// also read any chunk after the audio as samples).
enum class WavLength { fromHeader, fromFileSize };

class AudioFileReader {
 public:
  // A rate or channel count of 0 keeps the source's. Throws AudioFileError naming the file when it
  // cannot be opened, holds no audio stream, or its codec is unsupported.
  // `audioTrack` counts the file's audio streams in file order (0: the first); a file with fewer
  // fails with kNoAudioStream.
  explicit AudioFileReader(const std::filesystem::path& path, int outputSampleRate = 0, int outputChannels = 0,
                           WavLength wavLength = WavLength::fromHeader, int audioTrack = 0);
  // The number of audio streams in the file. Throws AudioFileError (kOpenFailed) when it cannot be read.
  static int countAudioTracks(const std::filesystem::path& path);
  ~AudioFileReader();
  AudioFileReader(AudioFileReader&&) noexcept;
  AudioFileReader& operator=(AudioFileReader&&) noexcept;
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Rate and channels of the decoded audio stream.
  const AudioFormat& sourceFormat() const { return source_; }
  const AudioFormat& outputFormat() const { return output_; }
  // From the container's duration; -1 when the container does not say. Exact for PCM WAV.
  int64_t estimatedSourceFrames() const { return estimatedSourceFrames_; }
  int64_t estimatedOutputFrames() const;
  double estimatedDurationSeconds() const;

  // Up to maxFrames interleaved output frames (maxFrames x channels floats). An empty block means
  // the end of the file; it stays empty on later calls. Throws AudioFileError on a decoder failure.
  std::vector<float> read(std::size_t maxFrames);
  // The same into caller memory holding maxFrames x channels floats; returns the frames written.
  std::size_t read(float* destination, std::size_t maxFrames);
  // Everything that is left, in one block.
  std::vector<float> readAll();
  // Output frames handed out so far.
  int64_t framesRead() const { return framesRead_; }

 private:
  struct Impl;
  bool fillPending();

  std::filesystem::path path_;
  AudioFormat source_;
  AudioFormat output_;
  int64_t estimatedSourceFrames_ = -1;
  int64_t framesRead_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media
