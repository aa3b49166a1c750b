#include "Platform/Media/RealFft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using platform::media::RealFft;

// Agrees with a direct O(N^2) DFT, frame after frame; a zero frame after noisy ones gives zeros
// (nothing of an earlier frame leaks into a later one).
TEST(RealFft, MatchesDirectDftAcrossRepeatedCalls) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (std::size_t n : {512u, 400u, 8u}) {
    SCOPED_TRACE(n);
    RealFft fft(n);
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    std::vector<float> x(n), power(fft.bins());
    std::vector<std::complex<float>> spectrum(fft.bins());
    for (int round = 0; round < 5; ++round) {
      for (auto& v : x) v = round == 4 ? 0.0f : uniform(rng);
      fft.forward(x.data(), spectrum.data());
      fft.powerSpectrum(x.data(), power.data());
      for (std::size_t k = 0; k < fft.bins(); ++k) {
        std::complex<double> direct = 0;
        for (std::size_t i = 0; i < n; ++i) direct += double(x[i]) * std::polar(1.0, -2 * std::numbers::pi * double(k * i) / double(n));
        ASSERT_NEAR(spectrum[k].real(), direct.real(), 1e-3) << "bin " << k << " round " << round;
        ASSERT_NEAR(spectrum[k].imag(), direct.imag(), 1e-3) << "bin " << k << " round " << round;
        ASSERT_NEAR(power[k], std::norm(direct), 1e-2 + 1e-4 * std::norm(direct)) << "bin " << k;
      }
    }
  }
  EXPECT_THROW(RealFft(7), platform::media::FftError);
  EXPECT_THROW(RealFft(0), platform::media::FftError);
}

}  // namespace
