#include "Verbatrix/Recording/AudioFormatConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace verbatrix {
namespace {

std::int16_t floatToInt16(float x) {
  // Scale 32767, truncated; x >= 1 and NaN both fall to the else branch.
  if (x < 1.0f) return static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
  return 32767;
}

std::int16_t clamp16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

std::int32_t read24(const std::uint8_t* p, int bytesPerSrcSample) {
  // Packed: bytes 0..2; 4-byte container: bytes 1..3. The last byte carries the sign.
  const std::uint8_t* s = bytesPerSrcSample == 3 ? p : p + 1;
  std::int32_t v = s[0] | (s[1] << 8) | (s[2] << 16);
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

// Sample formats, each with how a sample is read, converted alone and converted as a mean.
struct Float32Format {
  using Value = float;
  using Sum = float;
  static constexpr std::size_t bytes(int) { return 4; }
  static Value read(const std::uint8_t* p, int) { float v; std::memcpy(&v, p, 4); return v; }
  static std::int16_t convert(Value v) { return floatToInt16(v); }
  static std::int16_t mean(Sum sum, int n) { return floatToInt16(sum / static_cast<float>(n)); }
};
struct Int32Format {
  using Value = std::int32_t;
  using Sum = std::int64_t;
  static constexpr std::size_t bytes(int) { return 4; }
  static Value read(const std::uint8_t* p, int) { std::int32_t v; std::memcpy(&v, p, 4); return v; }
  static std::int16_t convert(Value v) { return static_cast<std::int16_t>(v >> 16); }
  static std::int16_t mean(Sum sum, int n) { return static_cast<std::int16_t>((sum / n) >> 16); }
};
struct Int24Format {
  using Value = std::int32_t;
  using Sum = std::int32_t;
  static std::size_t bytes(int bytesPerSrcSample) { return bytesPerSrcSample == 3 ? 3 : 4; }
  static Value read(const std::uint8_t* p, int bytesPerSrcSample) { return read24(p, bytesPerSrcSample); }
  static std::int16_t convert(Value v) { return static_cast<std::int16_t>(v >> 8); }
  static std::int16_t mean(Sum sum, int n) { return clamp16((sum / n) >> 8); }
};
struct Int16Format {
  using Value = std::int16_t;
  using Sum = std::int32_t;
  static constexpr std::size_t bytes(int) { return 2; }
  static Value read(const std::uint8_t* p, int) { std::int16_t v; std::memcpy(&v, p, 2); return v; }
  static std::int16_t convert(Value v) { return v; }
  static std::int16_t mean(Sum sum, int n) { return clamp16(sum / n); }
};

// Reads sample (frame, channel) from a buffer list; nullopt for a missing buffer or a position
// outside the buffer's stated size.
template <class F>
struct Reader {
  std::span<const AudioBuffer> buffers;
  int srcChannels;
  bool interleaved;
  int bytesPerSrcSample;

  int usableChannels() const {
    if (interleaved) return srcChannels;
    return std::min<int>(srcChannels, static_cast<int>(buffers.size()));
  }
  bool at(int frame, int channel, typename F::Value& out) const {
    const std::size_t width = F::bytes(bytesPerSrcSample);
    const AudioBuffer* b;
    std::size_t offset;
    if (interleaved) {
      if (buffers.empty()) return false;
      b = &buffers[0];
      offset = (static_cast<std::size_t>(frame) * srcChannels + channel) * width;
    } else {
      if (static_cast<std::size_t>(channel) >= buffers.size()) return false;
      b = &buffers[channel];
      offset = static_cast<std::size_t>(frame) * width;
    }
    if (b->data == nullptr || offset + width > b->dataByteSize) return false;
    out = F::read(static_cast<const std::uint8_t*>(b->data) + offset, bytesPerSrcSample);
    return true;
  }
};

template <class F>
std::vector<std::uint8_t> frameLoop(const Reader<F>& reader, int numSamples, int dstChannels, bool mixDown) {
  if (numSamples <= 0 || dstChannels <= 0) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(numSamples) * dstChannels, 0);
  const int usable = reader.usableChannels();
  const bool interleavedWithoutData =
      reader.interleaved && (reader.buffers.empty() || reader.buffers[0].data == nullptr);
  if (!interleavedWithoutData && reader.srcChannels > 0) {
    for (int i = 0; i < numSamples; ++i) {
      if (mixDown) {
        typename F::Sum sum = 0;
        for (int c = 0; c < usable; ++c) {
          typename F::Value v;
          if (reader.at(i, c, v)) sum += v;
        }
        out[i] = F::mean(sum, reader.srcChannels);
      } else {
        for (int j = 0; j < dstChannels; ++j) {
          const int c = j < usable ? j : 0;
          typename F::Value v;
          if (reader.at(i, c, v)) out[static_cast<std::size_t>(i) * dstChannels + j] = F::convert(v);
        }
      }
    }
  }
  std::vector<std::uint8_t> bytes(out.size() * 2);
  std::memcpy(bytes.data(), out.data(), bytes.size());
  return bytes;
}

template <class F>
std::vector<std::uint8_t> convertList(std::span<const AudioBuffer> list, int numSamples, int srcChannels,
                                      int dstChannels, bool isInterleaved, int bytesPerSrcSample = 0) {
  const bool mixDown = isInterleaved ? (dstChannels == 1 && srcChannels > 1) : dstChannels == 1;
  return frameLoop(Reader<F>{list, srcChannels, isInterleaved, bytesPerSrcSample}, numSamples, dstChannels,
                   mixDown);
}

}  // namespace

std::vector<std::uint8_t> AudioFormatConverter::convertFloat32ToInt16(const float* const* floatChannelData,
                                                                      int frameCount, int srcChannels,
                                                                      int dstChannels) {
  std::vector<AudioBuffer> planar(static_cast<std::size_t>(std::max(srcChannels, 0)));
  for (int c = 0; c < srcChannels; ++c)
    planar[c] = {1, static_cast<std::uint32_t>(std::max(frameCount, 0)) * 4u, floatChannelData[c]};
  return frameLoop(Reader<Float32Format>{planar, srcChannels, false, 0}, frameCount, dstChannels, dstChannels == 1);
}

std::vector<std::uint8_t> AudioFormatConverter::convertFloat32ToInt16(std::span<const AudioBuffer> list,
                                                                      int numSamples, int srcChannels,
                                                                      int dstChannels, bool isInterleaved) {
  return convertList<Float32Format>(list, numSamples, srcChannels, dstChannels, isInterleaved);
}

std::vector<std::uint8_t> AudioFormatConverter::convertInt32ToInt16(std::span<const AudioBuffer> list,
                                                                    int numSamples, int srcChannels,
                                                                    int dstChannels, bool isInterleaved) {
  return convertList<Int32Format>(list, numSamples, srcChannels, dstChannels, isInterleaved);
}

std::vector<std::uint8_t> AudioFormatConverter::convertInt24ToInt16(std::span<const AudioBuffer> list,
                                                                    int numSamples, int srcChannels,
                                                                    int dstChannels, bool isInterleaved,
                                                                    int bytesPerSrcSample) {
  return convertList<Int24Format>(list, numSamples, srcChannels, dstChannels, isInterleaved, bytesPerSrcSample);
}

std::vector<std::uint8_t> AudioFormatConverter::extractInt16(std::span<const AudioBuffer> list, int numSamples,
                                                             int srcChannels, int dstChannels,
                                                             bool isInterleaved) {
  if (isInterleaved && srcChannels == dstChannels) {
    if (list.empty() || list[0].data == nullptr || numSamples <= 0) return {};
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(numSamples) * srcChannels * 2,
                                                 list[0].dataByteSize);
    const auto* p = static_cast<const std::uint8_t*>(list[0].data);
    return std::vector<std::uint8_t>(p, p + n);
  }
  return convertList<Int16Format>(list, numSamples, srcChannels, dstChannels, isInterleaved);
}

}  // namespace verbatrix
