#include "Platform/Media/Resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using platform::media::AudioFormat;
using platform::media::Resampler;
using platform::media::ResamplerErrc;
using platform::media::ResamplerError;

// Interleaved frames where channel c carries a 440 Hz sine of amplitude amps[c].
std::vector<float> sines(int rate, double seconds, const std::vector<float>& amps) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(frames * amps.size());
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
    for (std::size_t c = 0; c < amps.size(); ++c) out[i * amps.size() + c] = amps[c] * s;
  }
  return out;
}

float peak(const std::vector<float>& x, std::size_t stride = 1, std::size_t channel = 0) {
  float p = 0;
  // Skip the filter's edges.
  for (std::size_t i = x.size() / 10 + channel; i + x.size() / 10 < x.size(); i += stride) p = std::max(p, std::abs(x[i]));
  return p;
}

TEST(Resampler, MixesAndResamplesByTheChannelRules) {
  struct Case {
    const char* name;
    AudioFormat in;
    AudioFormat out;
    std::vector<float> amps;
    std::vector<float> expectedPeaks;  // per output channel
  };
  const Case cases[] = {
      {"stereo to mono is a plain average", {48000, 2}, {16000, 1}, {0.6f, 0.0f}, {0.3f}},
      {"four channels to mono", {32000, 4}, {16000, 1}, {0.8f, 0.4f, 0.0f, 0.0f}, {0.3f}},
      {"mono to stereo copies", {16000, 1}, {44100, 2}, {0.5f}, {0.5f, 0.5f}},
      {"stereo kept apart", {44100, 2}, {48000, 2}, {0.6f, 0.2f}, {0.6f, 0.2f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = sines(c.in.sampleRate, 1.0, c.amps);
    const auto out = Resampler::convert(input, c.in, c.out);
    const auto frames = out.size() / static_cast<std::size_t>(c.out.channels);
    EXPECT_NEAR(static_cast<double>(frames), c.out.sampleRate, 2.0);
    for (std::size_t ch = 0; ch < c.expectedPeaks.size(); ++ch) {
      EXPECT_NEAR(peak(out, static_cast<std::size_t>(c.out.channels), ch), c.expectedPeaks[ch], 0.01) << "channel " << ch;
    }
  }
}

TEST(Resampler, SameFormatPassesSamplesThroughAndStreamingMatchesOneShot) {
  const auto input = sines(16000, 0.5, {0.7f, -0.2f});
  EXPECT_EQ(Resampler::convert(input, {16000, 2}, {16000, 2}), input);

  // Feeding odd-sized pieces gives the same samples as one call.
  const auto whole = Resampler::convert(input, {16000, 2}, {44100, 1});
  Resampler r({16000, 2}, {44100, 1});
  std::vector<float> pieces;
  for (std::size_t at = 0, n = 1; at < input.size() / 2; at += n, n = n * 3 % 997 + 1) {
    r.process(input.data() + at * 2, std::min(n, input.size() / 2 - at), pieces);
  }
  r.flush(pieces);
  ASSERT_EQ(pieces.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i], whole[i], 1e-6f) << i;
}

TEST(Resampler, RejectsInvalidFormats) {
  for (const auto& [in, out] : {std::pair{AudioFormat{0, 1}, AudioFormat{16000, 1}},
                                std::pair{AudioFormat{16000, 0}, AudioFormat{16000, 1}},
                                std::pair{AudioFormat{16000, 1}, AudioFormat{-5, 1}}}) {
    try {
      Resampler r(in, out);
      ADD_FAILURE() << "accepted " << in.sampleRate << "x" << in.channels;
    } catch (const ResamplerError& e) {
      EXPECT_EQ(e.code(), ResamplerErrc::kInvalidFormat);
    }
  }
}

}  // namespace
