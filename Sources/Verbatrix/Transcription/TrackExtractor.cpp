#include "Verbatrix/Transcription/TrackExtractor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Platform/Foundation/Paths.hpp"
#include "Platform/Media/AudioFileReader.hpp"

namespace verbatrix {

using platform::media::AudioFileError;
using platform::media::AudioFileReader;

TrackExtractorError TrackExtractorError::trackNotFound(int index, int available) {
  return {Kind::trackNotFound, "Track " + std::to_string(index) + " not found (file has " + std::to_string(available) +
                                   " audio tracks)"};
}

TrackExtractorError TrackExtractorError::cannotCreateReader(const std::string& error) {
  return {Kind::cannotCreateReader, "Cannot create asset reader: " + error};
}

TrackExtractorError TrackExtractorError::readFailed(const std::string& error) {
  return {Kind::readFailed, "Failed to read audio track: " + (error.empty() ? std::string("unknown error") : error)};
}

AudioTrack TrackExtractor::extractTrack(int index, const std::string& path, double targetSampleRate) const {
  int available = 0;
  try {
    available = AudioFileReader::countAudioTracks(path);
  } catch (const AudioFileError& e) {
    throw TrackExtractorError::cannotCreateReader(e.what());
  }
  if (index < 0 || index >= available) throw TrackExtractorError::trackNotFound(index, available);
  const int rate = static_cast<int>(std::lround(targetSampleRate));
  if (rate <= 0) throw TrackExtractorError::readFailed("invalid sample rate " + std::to_string(targetSampleRate));
  std::optional<AudioFileReader> reader;
  try {
    reader.emplace(path, rate, 1, platform::media::WavLength::fromHeader, index);
  } catch (const AudioFileError& e) {
    throw TrackExtractorError::cannotCreateReader(e.what());
  }
  std::string pattern = (platform::temporaryDirectory() / "verbatrix-track-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw TrackExtractorError::readFailed(std::string("cannot create a temporary file: ") + std::strerror(errno));
  ::unlink(pattern.c_str());  // the mapping keeps the data; nothing is left behind
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  size_t count = 0;
  try {
    constexpr size_t kBlock = 16384;
    std::vector<float> block(kBlock);
    for (;;) {
      const size_t got = reader->read(block.data(), kBlock);
      if (got == 0) break;
      const char* bytes = reinterpret_cast<const char*>(block.data());
      size_t left = got * sizeof(float);
      while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n < 0) {
          const int error = errno;  // before anything else can overwrite it
          if (error == EINTR) continue;
          throw TrackExtractorError::readFailed(std::string("cannot write a temporary file: ") + std::strerror(error));
        }
        // A write that takes nothing sets no errno: whatever errno holds belongs to an earlier call.
        if (n == 0) throw TrackExtractorError::readFailed("cannot write a temporary file: no bytes were written");
        bytes += n;
        left -= static_cast<size_t>(n);
      }
      count += got;
    }
  } catch (const AudioFileError& e) {
    throw TrackExtractorError::readFailed(e.what());
  }
  try {
    return AudioTrack::mapFile(fd, count);
  } catch (const std::system_error& e) {
    throw TrackExtractorError::readFailed(e.what());
  }
}

}  // namespace verbatrix
