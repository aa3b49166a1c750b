#pragma once
// A buffer of PCM frames with its format: the stand-in for the platform's PCM buffer type.
// Planar buffers keep channel after channel, each frameCapacity samples long; interleaved buffers
// keep one block of frameCapacity x channelCount samples.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace platform::media {

enum class PcmCommonFormat { float32, float64, int16, int32 };

struct PcmFormat {
  double sampleRate = 0;  // Hz
  int channelCount = 0;
  PcmCommonFormat commonFormat = PcmCommonFormat::float32;
  bool interleaved = false;
  bool operator==(const PcmFormat&) const = default;

  std::size_t bytesPerSample() const {
    switch (commonFormat) {
      case PcmCommonFormat::float32: return 4;
      case PcmCommonFormat::float64: return 8;
      case PcmCommonFormat::int16: return 2;
      case PcmCommonFormat::int32: return 4;
    }
    return 4;
  }
  // 32-bit float, non-interleaved: the processing format of audio files.
  static PcmFormat standard(double sampleRate, int channels) { return {sampleRate, channels, PcmCommonFormat::float32, false}; }
};

class PcmBuffer {
 public:
  // Zero-filled, frameLength 0. Throws std::invalid_argument for a channel count below 1.
  PcmBuffer(PcmFormat format, std::size_t frameCapacity)
      : format_(format), frameCapacity_(frameCapacity) {
    if (format.channelCount < 1) throw std::invalid_argument("PCM buffer needs at least one channel");
    storage_.resize(frameCapacity * static_cast<std::size_t>(format.channelCount) * format.bytesPerSample());
  }

  const PcmFormat& format() const { return format_; }
  std::size_t frameCapacity() const { return frameCapacity_; }
  std::size_t frameLength() const { return frameLength_; }
  void setFrameLength(std::size_t frames) {
    if (frames > frameCapacity_) throw std::out_of_range("PCM frame length beyond capacity");
    frameLength_ = frames;
  }
  // Samples between two frames of one channel.
  std::size_t stride() const { return format_.interleaved ? static_cast<std::size_t>(format_.channelCount) : 1; }

  // First sample of channel c; step by stride(). Null when the type does not match the format.
  float* floatChannelData(int c) { return channel<float>(PcmCommonFormat::float32, c); }
  const float* floatChannelData(int c) const { return const_cast<PcmBuffer*>(this)->floatChannelData(c); }
  int16_t* int16ChannelData(int c) { return channel<int16_t>(PcmCommonFormat::int16, c); }
  const int16_t* int16ChannelData(int c) const { return const_cast<PcmBuffer*>(this)->int16ChannelData(c); }
  int32_t* int32ChannelData(int c) { return channel<int32_t>(PcmCommonFormat::int32, c); }
  const int32_t* int32ChannelData(int c) const { return const_cast<PcmBuffer*>(this)->int32ChannelData(c); }
  double* float64ChannelData(int c) { return channel<double>(PcmCommonFormat::float64, c); }
  const double* float64ChannelData(int c) const { return const_cast<PcmBuffer*>(this)->float64ChannelData(c); }

 private:
  template <class T>
  T* channel(PcmCommonFormat type, int c) {
    if (format_.commonFormat != type || c < 0 || c >= format_.channelCount || storage_.empty()) return nullptr;
    T* base = reinterpret_cast<T*>(storage_.data());
    return format_.interleaved ? base + c : base + static_cast<std::size_t>(c) * frameCapacity_;
  }

  PcmFormat format_;
  std::size_t frameCapacity_;
  std::size_t frameLength_ = 0;
  std::vector<std::uint8_t> storage_;  // vector<uint8_t> from new[] is suitably aligned for double
};

}  // namespace platform::media
