#include "Platform/AudioFeatures/WhisperMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace platform::features {
namespace {

// One frame through a plain double DFT, framed by the rule itself rather than the class's block
// loop: frame t starts at 160 t, or is centred there over the audio reflected at both ends.
std::vector<double> directPower(const std::vector<float>& audio, int64_t t, MelFraming framing) {
  const auto n = static_cast<int64_t>(audio.size());
  auto sample = [&](int64_t j) -> double {
    if (framing == MelFraming::fromStart) return j < n ? audio[j] : 0.0;
    while (j < 0 || j >= n) j = j < 0 ? -j : 2 * (n - 1) - j;
    return audio[j];
  };
  const int64_t start = t * 160 - (framing == MelFraming::centred ? 200 : 0);
  std::vector<double> power(201);
  for (int k = 0; k < 201; ++k) {
    double re = 0, im = 0;
    for (int i = 0; i < 400; ++i) {
      const double x = sample(start + i) * (0.5 - 0.5 * std::cos(2 * M_PI * i / 400));
      re += x * std::cos(2 * M_PI * k * i / 400);
      im -= x * std::sin(2 * M_PI * k * i / 400);
    }
    power[k] = re * re + im * im;
  }
  return power;
}

TEST(WhisperMelSpectrogram, BlocksJoinAndBothFramingsMatchADirectTransform) {
  // 1600 frames and a 37-sample tail: a full block of 1500 frames and a short one.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> audio(1600 * 160 + 37);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.00002f * i * i / 16.0f) + noise(rng);
  for (const MelOptions& options : {MelOptions::qwen3(), MelOptions::whisper(80)}) {
    SCOPED_TRACE(options.nMels);
    const WhisperMelSpectrogram mel(options);
    const auto rows = mel.compute(audio);
    ASSERT_EQ(rows.size(), static_cast<size_t>(options.nMels));
    ASSERT_EQ(rows[0].size(), 1600u);
    float peak = -1e9f;
    for (const auto& row : rows)
      for (float v : row) peak = std::max(peak, v);
    for (int64_t t : {0, 1, 1499, 1500, 1501, 1599}) {
      const auto power = directPower(audio, t, options.framing);
      for (int b = 0; b < options.nMels; b += 7) {
        double energy = 0;
        for (int k = 0; k < 201; ++k) energy += mel.melFilterbankFlat()[b * 201 + k] * power[k];
        const double expected = (std::max(std::log10(std::max(energy, 1e-10)), peak * 4.0 - 4.0 - 8.0) + 4.0) / 4.0;
        EXPECT_NEAR(rows[b][t], expected, 2e-3) << "frame " << t << " band " << b;
      }
    }
  }
}

TEST(WhisperMelSpectrogram, FrameCountsAndRefusals) {
  const WhisperMelSpectrogram centred(MelOptions::whisper(80));
  for (auto [samples, frames] : std::vector<std::pair<size_t, size_t>>{{159, 0}, {160, 1}, {201, 1}, {16159, 100}}) {
    SCOPED_TRACE(samples);
    const auto rows = centred.compute(std::vector<float>(samples, 0.1f));
    EXPECT_EQ(rows.empty() ? 0u : rows[0].size(), frames);
  }
  std::vector<float> out(80 * 99);
  EXPECT_THROW(centred.compute(std::vector<float>(16000, 0.0f), std::span<float>(out)), std::invalid_argument);
  EXPECT_THROW(WhisperMelSpectrogram(MelOptions{0}), std::invalid_argument);
  EXPECT_THROW(WhisperMelSpectrogram(MelOptions{WhisperMelSpectrogram::maxMels + 1}), std::invalid_argument);
}

}  // namespace
}  // namespace platform::features
