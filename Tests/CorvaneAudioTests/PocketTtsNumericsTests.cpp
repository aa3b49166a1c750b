#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "CorvaneAudio/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "CorvaneAudio/TTS/Shared/AudioPostProcessor.hpp"

namespace corvane {
namespace {

namespace P = AudioPostProcessor;

TEST(SeededRNG, MatchesSplitMix64SeedingAndXoshiro256StarStar) {
  // Reference values from a reimplementation of the published definitions.
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 4> state;
    std::array<std::uint64_t, 3> outputs;
  };
  const Case cases[] = {
      {0,
       {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full, 0xF88BB8A8724C81ECull},
       {0x99EC5F36CB75F2B4ull, 0xBF6E1F784956452Aull, 0x1A5F849D4933E6E0ull}},
      {42,
       {0xBDD732262FEB6E95ull, 0x28EFE333B266F103ull, 0x47526757130F9F52ull, 0x581CE1FF0E4AE394ull},
       {0x15780B2E0C2EC716ull, 0x6104D9866D113A7Eull, 0xAE17533239E499A1ull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    SeededRNG rng(c.seed);
    EXPECT_EQ(rng.state(), c.state);
    for (const std::uint64_t expected : c.outputs) EXPECT_EQ(rng.next(), expected);
  }
}

TEST(SeededRNG, BoundedDrawsStayBelowTheBound) {
  SeededRNG rng(7);
  std::uint32_t largest = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t k = rng.next((1u << 24) + 1);
    ASSERT_LE(k, 1u << 24);
    largest = std::max(largest, k);
    ASSERT_LT(rng.next(3), 3u);
  }
  EXPECT_GT(largest, (1u << 24) - 2000);  // the whole range is reached
}

std::vector<float> tone(double hz, int n, float rate = 24000.0f) {
  std::vector<float> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

double energy(const std::vector<float>& x, std::size_t from) {
  double e = 0;
  for (std::size_t i = from; i < x.size(); ++i) e += double(x[i]) * x[i];
  return e;
}

TEST(AudioPostProcessor, RumbleFilterIsTheFirstOrderHighPassAtEightyHertz) {
  std::vector<float> constant(100, 0.3f);
  P::removeRumble(constant, 24000.0f, 80.0f);
  EXPECT_EQ(constant[0], 0.3f);
  for (std::size_t i = 1; i < constant.size(); ++i) ASSERT_EQ(constant[i], 0.0f);

  std::vector<float> impulse(3, 0.0f);
  impulse[0] = 1.0f;
  P::removeRumble(impulse, 24000.0f, 80.0f);
  EXPECT_NEAR(impulse[1], -0.9794857f, 1e-7f);  // -alpha
  EXPECT_NEAR(impulse[2], -0.9794857f * 0.9794857f, 1e-7f);
}

TEST(AudioPostProcessor, DeEsserLowersOnlyTheHighBand) {
  std::vector<float> low = tone(200, 24000), high = tone(10000, 24000);
  const double lowBefore = energy(low, 2400), highBefore = energy(high, 2400);
  P::deEss(low, 24000.0f, 6000.0f, -3.0f);
  P::deEss(high, 24000.0f, 6000.0f, -3.0f);
  EXPECT_NEAR(10 * std::log10(energy(low, 2400) / lowBefore), 0.0, 0.1);
  EXPECT_NEAR(10 * std::log10(energy(high, 2400) / highBefore), -3.0, 0.3);

  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-1, 1);
  std::vector<float> signal(1000);
  for (float& v : signal) v = noise(random);
  std::vector<float> flat = signal;
  P::deEss(flat, 24000.0f, 6000.0f, 0.0f);  // 0 dB: every b equals its a
  for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(flat[i], signal[i], 1e-5f);
}

TEST(AudioPostProcessor, ShortArraysAndTheChain) {
  for (const std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n, 0.5f);
    if (n == 2) x[1] = -0.5f;
    const std::vector<float> original = x;
    std::vector<float> deEssed = x, smoothed = x, rumble = x;
    P::deEss(deEssed, 24000.0f, 6000.0f, -3.0f);
    EXPECT_EQ(deEssed, original);
    P::smoothHighFrequencies(smoothed, 24000.0f, 10000.0f);
    P::removeRumble(rumble, 24000.0f, 80.0f);
    EXPECT_EQ(smoothed == original, n == 1);
    EXPECT_EQ(rumble == original, n == 1);
  }

  std::vector<float> constant(50, 0.2f);
  P::smoothHighFrequencies(constant, 24000.0f, 10000.0f);
  for (const float v : constant) ASSERT_NEAR(v, 0.2f, 1e-6f);

  // An amount of 0 or one that is not a number is the rumble filter alone; smoothing adds the low-pass.
  const std::vector<float> signal = tone(9000, 500);
  std::vector<float> rumbleOnly = signal;
  P::removeRumble(rumbleOnly, 24000.0f, 80.0f);
  for (const float amount : {0.0f, 2.0f, std::nanf("")}) {
    std::vector<float> x = signal;
    P::applyTtsPostProcessing(x, 24000.0f, amount, false);
    EXPECT_EQ(x, rumbleOnly);
  }
  std::vector<float> full = signal, manual = rumbleOnly;
  P::applyTtsPostProcessing(full, 24000.0f, -3.0f, true);
  P::deEss(manual, 24000.0f, 6000.0f, -3.0f);
  P::smoothHighFrequencies(manual, 24000.0f, 10000.0f);
  EXPECT_EQ(full, manual);
  EXPECT_NE(full, rumbleOnly);
}

}  // namespace
}  // namespace corvane
