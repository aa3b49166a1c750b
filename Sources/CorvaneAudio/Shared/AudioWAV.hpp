#pragma once
// Float samples as a peak-normalised 16-bit mono WAV file in memory (44-byte header, little-endian).

#include <cstdint>
#include <vector>

namespace corvane {

struct AudioWAV {
  AudioWAV() = delete;
  // Throws std::out_of_range when the rate (or twice it) or the data size does not fit the
  // header's 32-bit fields.
  static std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate);
};

}  // namespace corvane
