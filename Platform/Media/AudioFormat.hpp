#pragma once
// Sample rate and channel count of interleaved 32-bit float audio.

namespace platform::media {

struct AudioFormat {
  int sampleRate = 0;  // Hz
  int channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

}  // namespace platform::media
