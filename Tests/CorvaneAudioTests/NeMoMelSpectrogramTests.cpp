#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

using corvane::NeMoMelSpectrogram;

const float kSilence = std::log(5.9604645e-8f);  // ln(2^-24)

TEST(NeMoMelSpectrogram, FrameCountsAndShapes) {
  struct Case {
    std::size_t length;
    int flatFrames;
    int transposedFrames;
    int transposedLength;
  };
  const Case cases[] = {
      {16000, 101, 100, 100},
      {1650, 12, 10, 10},
      {160, 2, 1, 1},
      {159, 2, 1, 0},  // below one hop: one zero frame, no valid frames
      {1, 1, 1, 0},
      {0, 1, 1, 0},    // empty audio: the padding's one frame, and no read past the input
  };
  NeMoMelSpectrogram mel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<float> zeros(c.length, 0.0f);
    const auto flat = mel.computeFlat(zeros, 0.0f);
    EXPECT_EQ(flat.numFrames, c.flatFrames);
    EXPECT_EQ(flat.melLength, c.flatFrames);
    ASSERT_EQ(flat.mel.size(), 128u * c.flatFrames);
    for (float v : flat.mel) ASSERT_FLOAT_EQ(v, kSilence);

    const auto transposed = mel.computeFlatTransposed(zeros, 0.0f);
    EXPECT_EQ(transposed.numFrames, c.transposedFrames);
    EXPECT_EQ(transposed.melLength, c.transposedLength);
    ASSERT_EQ(transposed.mel.size(), 128u * c.transposedFrames);
    const float expected = c.transposedLength == 0 ? 0.0f : kSilence;
    for (float v : transposed.mel) ASSERT_FLOAT_EQ(v, expected);
  }
  EXPECT_NEAR(kSilence, -16.635532f, 1e-5f);
}

TEST(NeMoMelSpectrogram, PlainComputeFramingAndFloor) {
  NeMoMelSpectrogram mel;
  struct Case {
    std::size_t length;
    int frames;
  };
  for (const auto& c : {Case{0, 0}, Case{240, 0}, Case{241, 1}, Case{399, 1}, Case{400, 1}, Case{560, 2}, Case{16000, 98}}) {
    SCOPED_TRACE(c.length);
    const auto out = mel.compute(std::vector<float>(c.length, 0.0f));
    EXPECT_EQ(out.melLength, c.frames);
    if (c.frames == 0) {
      EXPECT_TRUE(out.mel.empty());
      continue;
    }
    ASSERT_EQ(out.mel.size(), 1u);
    ASSERT_EQ(out.mel[0].size(), 128u);
    for (const auto& band : out.mel[0]) {
      ASSERT_EQ(band.size(), static_cast<std::size_t>(c.frames));
      for (float v : band) ASSERT_NEAR(v, -23.02585f, 1e-4f);  // ln(1e-10)
    }
  }
}

TEST(NeMoMelSpectrogram, WindowAndFilterbank) {
  NeMoMelSpectrogram mel;
  const auto& w = mel.getHannWindow();
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w.front(), 0.0f);
  EXPECT_NEAR(w.back(), 0.0f, 1e-6f);
  EXPECT_GT(w[199], 0.9999f);
  EXPECT_GT(w[200], 0.9999f);
  const auto peakAt = std::max_element(w.begin(), w.end()) - w.begin();
  EXPECT_TRUE(peakAt == 199 || peakAt == 200) << peakAt;
  EXPECT_TRUE(NeMoMelSpectrogram::createHannWindow(0, false).empty());
  EXPECT_NEAR(NeMoMelSpectrogram::createHannWindow(4, true)[2], 1.0f, 1e-6f);

  const auto& bank = mel.getFilterbank();
  ASSERT_EQ(bank.size(), 128u);
  for (std::size_t m = 0; m < bank.size(); ++m) {
    ASSERT_EQ(bank[m].size(), 257u);
    EXPECT_GT(*std::max_element(bank[m].begin(), bank[m].end()), 0.0f) << "band " << m;
  }
  // Band 0 spans 0 .. 46.77 Hz with its peak at 23.38 Hz: only bin 1 (31.25 Hz) falls inside.
  EXPECT_EQ(std::count_if(bank[0].begin(), bank[0].end(), [](float v) { return v != 0.0f; }), 1);
  EXPECT_NEAR(bank[0][1], 0.0284f, 0.0001f);
  // The last band ends at about 8000 Hz (bin 256), where its weight is all but 0.
  EXPECT_LT(bank[127][256], 1e-6f);
  EXPECT_GT(bank[127][255], 0.0f);
}

TEST(NeMoMelSpectrogram, PreEmphasisCarriesTheLastSample) {
  NeMoMelSpectrogram mel;
  // 0.97 - 0.97 * 1.0 is exactly 0, so the whole chunk is silent.
  for (float v : mel.computeFlat({0.97f}, 1.0f).mel) ASSERT_FLOAT_EQ(v, kSilence);
  for (float v : mel.computeFlatTransposed(std::vector<float>(160, 0.0f), 0.0f).mel) ASSERT_FLOAT_EQ(v, kSilence);
  const auto carried = mel.computeFlat({0.97f}, 0.0f).mel;
  EXPECT_GT(*std::max_element(carried.begin(), carried.end()), kSilence + 1.0f);
  // A chunk of constant 0.5 after a sample of 0.5 pre-emphasises to 0.015 throughout; after 0 its
  // first sample jumps to 0.5, which shows as more energy in the first frame.
  const std::vector<float> steady(1600, 0.5f);
  const auto a = mel.computeFlatTransposed(steady, 0.5f).mel;
  const auto b = mel.computeFlatTransposed(steady, 0.0f).mel;
  EXPECT_GT(b[64], a[64] + 1.0f);
}

TEST(NeMoMelSpectrogram, SineEnergyPeaksInTheBandCentredNearItsFrequency) {
  NeMoMelSpectrogram mel;
  std::vector<float> sine(16000);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * i / 16000.0f);
  const auto flat = mel.computeFlat(sine, 0.0f);
  const auto transposed = mel.computeFlatTransposed(sine, 0.0f);
  ASSERT_EQ(transposed.numFrames, 100);
  for (int t : {10, 50, 90}) {
    SCOPED_TRACE(t);
    int best = 0;
    for (int m = 1; m < 128; ++m) {
      if (flat.mel[static_cast<std::size_t>(m) * 101 + t] > flat.mel[static_cast<std::size_t>(best) * 101 + t]) best = m;
    }
    EXPECT_EQ(best, 42);  // centre about 1005 Hz
    // Both layouts hold the same frames.
    for (int m = 0; m < 128; ++m) {
      ASSERT_EQ(transposed.mel[static_cast<std::size_t>(t) * 128 + m], flat.mel[static_cast<std::size_t>(m) * 101 + t]);
    }
  }
}

}  // namespace
