#include "CorvaneAudio/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <bit>
#include <cassert>

namespace corvane {

SeededRNG::SeededRNG(std::uint64_t seed) {
  for (std::uint64_t k = 0; k < 4; ++k) {
    std::uint64_t z = seed + (k + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    s_[k] = z ^ (z >> 31);
  }
}

std::uint64_t SeededRNG::next() {
  const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

std::uint32_t SeededRNG::next(std::uint32_t upperBound) {
  assert(upperBound > 0);
  std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
  if (static_cast<std::uint32_t>(m) < upperBound) {
    const std::uint32_t threshold = (0u - upperBound) % upperBound;  // 2^32 mod upperBound
    while (static_cast<std::uint32_t>(m) < threshold)
      m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
  }
  return static_cast<std::uint32_t>(m >> 32);
}

}  // namespace corvane
