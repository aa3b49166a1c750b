#pragma once
// Conversion of captured PCM of any sample format to the one format the recording session takes:
// interleaved signed 16-bit little-endian samples with a chosen channel count. No resampling: the
// output has the input's frame count.
//
// Mono mix-down takes the mean over the source channels; otherwise output channel j copies source
// channel j, or channel 0 where the source has fewer channels (mono becomes identical left and
// right) and surplus source channels are dropped.

#include <cstdint>
#include <span>
#include <vector>

namespace verbatrix {

// One buffer of a buffer list. Interleaved audio uses buffer 0 only; planar audio has one buffer
// per channel. `data` may be null (a missing buffer).
struct AudioBuffer {
  int numberChannels = 1;
  std::uint32_t dataByteSize = 0;
  const void* data = nullptr;
};

class AudioFormatConverter {
 public:
  AudioFormatConverter() = delete;

  // Planar 32-bit float, one pointer per channel (all srcChannels pointers are used).
  static std::vector<std::uint8_t> convertFloat32ToInt16(const float* const* floatChannelData, int frameCount,
                                                         int srcChannels, int dstChannels);

  static std::vector<std::uint8_t> convertFloat32ToInt16(std::span<const AudioBuffer> audioBufferList,
                                                         int numSamples, int srcChannels, int dstChannels,
                                                         bool isInterleaved);
  static std::vector<std::uint8_t> convertInt32ToInt16(std::span<const AudioBuffer> audioBufferList,
                                                       int numSamples, int srcChannels, int dstChannels,
                                                       bool isInterleaved);
  // bytesPerSrcSample 3: packed samples; any other value: the sample sits in the upper three bytes
  // of a 4-byte little-endian container.
  static std::vector<std::uint8_t> convertInt24ToInt16(std::span<const AudioBuffer> audioBufferList,
                                                       int numSamples, int srcChannels, int dstChannels,
                                                       bool isInterleaved, int bytesPerSrcSample);
  // Interleaved input with as many source as target channels is copied byte for byte; when its
  // buffer has no data the result is empty rather than silent.
  static std::vector<std::uint8_t> extractInt16(std::span<const AudioBuffer> audioBufferList, int numSamples,
                                                int srcChannels, int dstChannels, bool isInterleaved);
};

}  // namespace verbatrix
