#pragma once
// Reads media files back through the ffprobe and ffmpeg tools, for checking written files.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct AudioStreamFacts {
  std::string codec;    // "aac"
  std::string profile;  // "LC"
  int sampleRate = 0;
  int channels = 0;
  long bitRate = 0;
  long frames = 0;      // decoded samples per channel, counted by decoding the stream
};

// Facts of every audio stream, in file order. Throws std::runtime_error when ffprobe fails.
std::vector<AudioStreamFacts> probeAudioStreams(const std::filesystem::path& file);

// One audio stream (index among the audio streams) decoded to float, interleaved with `channels`
// at `sampleRate`. Throws std::runtime_error when ffmpeg fails.
std::vector<float> decodeAudioStream(const std::filesystem::path& file, int audioIndex, int sampleRate,
                                     int channels = 1);

}  // namespace testsupport
