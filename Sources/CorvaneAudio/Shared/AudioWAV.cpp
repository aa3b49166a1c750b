#include "CorvaneAudio/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace corvane {

namespace {

// Writes little-endian fields into a buffer sized up front.
struct Writer {
  std::uint8_t* at;
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u16(std::uint16_t v) {
    *at++ = static_cast<std::uint8_t>(v);
    *at++ = static_cast<std::uint8_t>(v >> 8);
  }
  void text(const char (&four)[5]) {
    std::memcpy(at, four, 4);
    at += 4;
  }
};

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(const std::vector<float>& samples, double sampleRate) {
  constexpr double kMax32 = std::numeric_limits<std::uint32_t>::max();
  const double rate = std::trunc(sampleRate);
  const double byteRate = std::trunc(sampleRate * 2);
  if (!(rate >= 0 && rate <= kMax32 && byteRate >= 0 && byteRate <= kMax32)) {
    throw std::out_of_range("WAV sample rate out of range");
  }
  const std::uint64_t dataSize = std::uint64_t{2} * samples.size();
  if (dataSize + 36 > kMax32) throw std::out_of_range("WAV data too long for a 32-bit size");

  float peak = 0.0f;
  for (float v : samples) {
    if (std::abs(v) > peak) peak = std::abs(v);  // NaN samples never become the peak
  }
  const bool normalise = peak > 0.0f && std::isfinite(peak);

  std::vector<std::uint8_t> out(44 + dataSize);
  Writer w{out.data()};
  w.text("RIFF");
  w.u32(static_cast<std::uint32_t>(36 + dataSize));
  w.text("WAVE");
  w.text("fmt ");
  w.u32(16);
  w.u16(1);  // integer PCM
  w.u16(1);  // channels
  w.u32(static_cast<std::uint32_t>(rate));
  w.u32(static_cast<std::uint32_t>(byteRate));
  w.u16(2);   // block align
  w.u16(16);  // bits per sample
  w.text("data");
  w.u32(static_cast<std::uint32_t>(dataSize));
  for (float v : samples) {
    if (normalise) v /= peak;
    const float scaled = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
    w.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return out;
}

}  // namespace corvane
