#pragma once
// Audio the Parakeet fixture models recognise: tone bursts that fill one encoder frame (1280
// samples) each. Token k is a sine of 12.5 * (8 + 4k) Hz, a whole number of cycles per frame,
// which the fixture front end tells apart. Tokens 33..40 last no time (zero duration); a loud
// burst (at one of `loudFrames`) is the word said again right after itself.

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

namespace corvane::tonebursts {

struct PlacedToken {
  int64_t id;
  int64_t frame;
};

inline std::vector<float> toneBursts(int64_t frames, const std::vector<PlacedToken>& tokens,
                                     const std::set<int64_t>& loudFrames = {}) {
  constexpr int64_t kFrame = 1280;
  std::vector<float> samples(static_cast<size_t>(frames * kFrame), 0.0f);
  for (const auto& t : tokens) {
    const double hz = 12.5 * static_cast<double>(8 + 4 * t.id);
    const double amplitude = loudFrames.count(t.frame) ? 0.9 : 0.5;
    for (int64_t n = 0; n < kFrame; ++n) {
      samples[static_cast<size_t>(t.frame * kFrame + n)] =
          static_cast<float>(amplitude * std::sin(2 * M_PI * hz * n / 16000.0));
    }
  }
  return samples;
}

}  // namespace corvane::tonebursts
