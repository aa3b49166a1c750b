#pragma once
// The seeded random source of synthesis: xoshiro256** whose four state words are SplitMix64's
// first four outputs for the seed, and Lemire's multiply-high bounded draw on 32-bit values.
// One seed always gives one sequence. A value type; one generator serves one synthesis.

#include <array>
#include <cstdint>

namespace corvane {

class SeededRNG {
 public:
  explicit SeededRNG(std::uint64_t seed);

  std::uint64_t next();
  // A value in [0, upperBound - 1]; upperBound must be above 0.
  std::uint32_t next(std::uint32_t upperBound);

  const std::array<std::uint64_t, 4>& state() const { return s_; }

 private:
  std::array<std::uint64_t, 4> s_{};
};

}  // namespace corvane
