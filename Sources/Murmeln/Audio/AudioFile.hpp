#pragma once
// An audio file open for reading in its own rate and channels, as planar 32-bit float buffers,
// with a read position in frames. The length is what the container claims, which can be wrong:
// reads simply end where the audio does.
//
// Positioning decodes forward (discarding what it passes) so that it lands on the exact frame
// in every format; a position behind the current one reopens the file. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/PcmBuffer.hpp"

namespace murmeln {

class AudioFile {
 public:
  // Throws platform::media::AudioFileError when the file cannot be opened or holds no audio.
  explicit AudioFile(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The stream's own format, non-interleaved.
  platform::media::PcmFormat processingFormat() const;
  double sampleRate() const { return processingFormat().sampleRate; }
  int channelCount() const { return processingFormat().channelCount; }
  // Frames the container claims; none when it does not say.
  std::optional<int64_t> length() const;

  int64_t framePosition() const { return position_; }
  // Stops early at the end of the audio (framePosition() then tells where that is).
  void setFramePosition(int64_t frame);
  // True once a read has found the end of the audio.
  bool atEnd() const { return atEnd_; }

  // Up to `frames` frames (at most the buffer's capacity) into `buffer`, whose format must be
  // processingFormat(); its frame length becomes the frames read, 0 at the end. Throws
  // platform::media::AudioFileError on a decoder failure.
  std::size_t read(platform::media::PcmBuffer& buffer, std::size_t frames);

 private:
  std::size_t readInterleaved(std::size_t frames);

  std::filesystem::path path_;
  std::unique_ptr<platform::media::AudioFileReader> reader_;
  std::vector<float> interleaved_;
  int64_t position_ = 0;
  bool atEnd_ = false;
};

}  // namespace murmeln
