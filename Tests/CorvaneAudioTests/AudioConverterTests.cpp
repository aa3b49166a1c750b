#include "CorvaneAudio/Shared/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "CorvaneAudio/Shared/AudioWAV.hpp"

namespace {

using corvane::AudioConverter;
using corvane::AudioConverterErrc;
using corvane::AudioConverterError;
using corvane::AudioWAV;
using platform::media::PcmBuffer;
using platform::media::PcmCommonFormat;
using platform::media::PcmFormat;

// A planar float buffer where channel c, frame i holds values[c][i].
PcmBuffer planar(double rate, const std::vector<std::vector<float>>& values) {
  PcmBuffer b(PcmFormat::standard(rate, static_cast<int>(values.size())), values[0].size());
  b.setFrameLength(values[0].size());
  for (std::size_t c = 0; c < values.size(); ++c) std::copy(values[c].begin(), values[c].end(), b.floatChannelData(static_cast<int>(c)));
  return b;
}

TEST(AudioConverter, TargetFormatAndLinearPathsAreExact) {
  AudioConverter converter(std::nullopt, true);
  EXPECT_EQ(converter.targetFormat(), PcmFormat::standard(16000, 1));

  const std::vector<float> ramp{0.1f, -0.2f, 0.3f, 0.4f, 0.5f};
  EXPECT_EQ(converter.resampleBuffer(planar(16000, {ramp})), ramp);  // copied, no converter

  // Four channels whose mean is i: 32 kHz -> 16 kHz keeps mono samples 0, 2, 4, 6.
  const std::vector<float> ch0{0, 4, 8, 12, 16, 20, 24, 28}, zero(8, 0.0f);
  EXPECT_EQ(converter.resampleBuffer(planar(32000, {ch0, zero, zero, zero})), (std::vector<float>{0, 2, 4, 6}));
  // Same rate: the average alone.
  EXPECT_EQ(converter.resampleBuffer(planar(16000, {ch0, zero, zero, zero})),
            (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Three channels at 24 kHz: ratio 1.5 interpolates halfway between neighbours; the last output
  // index that has no right neighbour repeats the last sample.
  const std::vector<float> threes{0, 3, 6, 9, 12, 15};
  EXPECT_EQ(converter.resampleBuffer(planar(24000, {threes, std::vector<float>(6, 0.0f), std::vector<float>(6, 0.0f)})),
            (std::vector<float>{0, 1.5f, 3, 4.5f}));

  // The linear path needs float samples.
  PcmBuffer ints({32000, 4, PcmCommonFormat::int16, true}, 8);
  ints.setFrameLength(8);
  try {
    converter.resampleBuffer(ints);
    ADD_FAILURE() << "converted int16 with four channels";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.code(), AudioConverterErrc::failedToCreateBuffer);
    EXPECT_STREQ(e.what(), "Failed to create conversion buffer");
  }
}

TEST(AudioConverter, ResamplesMonoAndStereoThroughTheMediaLayer) {
  AudioConverter converter;
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  const std::vector<float> same{0.25f, 0.5f};
  EXPECT_EQ(converter.resample(same, 16000.0), same);

  std::vector<float> sine(48000);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 48000);
  const auto mono = converter.resample(sine, 48000);
  EXPECT_NEAR(static_cast<double>(mono.size()), 16000, 2);

  // Interleaved 16-bit stereo, left a sine and right silent: the mono result is their average.
  PcmBuffer stereo({32000, 2, PcmCommonFormat::int16, true}, 32000);
  stereo.setFrameLength(32000);
  for (std::size_t i = 0; i < 32000; ++i) {
    stereo.int16ChannelData(0)[i * 2] = static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * 440 * i / 32000));
  }
  const auto mixed = converter.resampleBuffer(stereo);
  ASSERT_NEAR(static_cast<double>(mixed.size()), 16000, 2);
  float peak = 0;
  for (std::size_t i = 1000; i + 1000 < mixed.size(); ++i) peak = std::max(peak, std::abs(mixed[i]));
  EXPECT_NEAR(peak, 0.25f, 0.005f);

  // A 24 kHz mono target, as voice cloning asks for.
  AudioConverter to24k(PcmFormat::standard(24000, 1));
  EXPECT_NEAR(static_cast<double>(to24k.resample(sine, 48000).size()), 24000, 2);
  EXPECT_THROW(converter.resample(sine, 0), AudioConverterError);
}

TEST(AudioConverterError, Descriptions) {
  EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
  EXPECT_STREQ(AudioConverterError::conversionFailed("bad input").what(), "Audio conversion failed: bad input");
  EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12731).what(),
               "Failed to copy samples from CMSampleBuffer (status: -12731)");
  EXPECT_STREQ(AudioConverterError(AudioConverterErrc::failedToCreateConverter).what(), "Failed to create audio converter");
  // Rates and ratios in log lines print as a double's text does.
  for (const auto& [value, text] : {std::pair{44100.0, "44100.0"}, std::pair{16000.0, "16000.0"},
                                    std::pair{0.3628117913832199, "0.3628117913832199"}, std::pair{0.5, "0.5"}}) {
    EXPECT_EQ(corvane::decimalText(value), text);
  }
}

TEST(AudioWAV, HeaderNormalisationAndQuantisation) {
  const auto le16 = [](const std::vector<uint8_t>& b, std::size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); };
  const auto le32 = [](const std::vector<uint8_t>& b, std::size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
  };
  const auto wav = AudioWAV::data({0.5f, -0.25f}, 24000);
  ASSERT_EQ(wav.size(), 48u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(le32(wav, 4), 40u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 16u);
  EXPECT_EQ(le16(wav, 20), 1);
  EXPECT_EQ(le16(wav, 22), 1);
  EXPECT_EQ(le32(wav, 24), 24000u);
  EXPECT_EQ(le32(wav, 28), 48000u);
  EXPECT_EQ(le16(wav, 32), 2);
  EXPECT_EQ(le16(wav, 34), 16);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(le32(wav, 40), 4u);
  EXPECT_EQ(le16(wav, 44), 32767);
  EXPECT_EQ(le16(wav, 46), -16383);

  struct Case {
    std::vector<float> in;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, {0, 0, 0}},                 // silence is not divided
      {{-2.0f, 1.0f, 0.5f}, {-32767, 16383, 8191}},     // peak -2 becomes -1
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto bytes = AudioWAV::data(c.in, 16000.9);
    ASSERT_EQ(bytes.size(), 44 + 2 * c.in.size());
    EXPECT_EQ(le32(bytes, 24), 16000u);  // truncated
    EXPECT_EQ(le32(bytes, 28), 32001u);
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(le16(bytes, 44 + 2 * i), c.out[i]) << i;
  }
  EXPECT_THROW(AudioWAV::data({0.1f}, 3.0e9), std::out_of_range);  // twice the rate exceeds 32 bits
  EXPECT_THROW(AudioWAV::data({0.1f}, -1), std::out_of_range);
}

}  // namespace
