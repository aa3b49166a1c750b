#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "Verbatrix/Recording/AudioFormatConverter.hpp"

namespace verbatrix {
namespace {

std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

template <class T>
AudioBuffer buffer(const std::vector<T>& v, int channels = 1) {
  return {channels, static_cast<std::uint32_t>(v.size() * sizeof(T)), v.data()};
}

TEST(RecordingFormatConversion, FloatSamplesScaleBy32767AndClip) {
  struct Case { float in; std::int16_t out; };
  const Case cases[] = {{1.0f, 32767}, {0.5f, 16383}, {-1.0f, -32767}, {-2.0f, -32767},
                        {std::numeric_limits<float>::quiet_NaN(), 32767}, {0.99999f, 32766}, {3.0f, 32767}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const float* ch[] = {&c.in};
    EXPECT_EQ(samples(AudioFormatConverter::convertFloat32ToInt16(ch, 1, 1, 1)), std::vector<std::int16_t>{c.out});
    std::vector<float> one{c.in};
    AudioBuffer b[] = {buffer(one)};
    EXPECT_EQ(samples(AudioFormatConverter::convertFloat32ToInt16(b, 1, 1, 1, true)),
              std::vector<std::int16_t>{c.out});
  }
}

TEST(RecordingFormatConversion, ChannelMappingOfEveryFormat) {
  // Two frames of interleaved stereo float: (0.5, -0.5), (0.5, 0.25).
  std::vector<float> stereo{0.5f, -0.5f, 0.5f, 0.25f};
  AudioBuffer s[] = {buffer(stereo, 2)};
  EXPECT_EQ(samples(AudioFormatConverter::convertFloat32ToInt16(s, 2, 2, 1, true)),
            (std::vector<std::int16_t>{0, 12287}));  // (0.75/2) * 32767 truncated
  // Mono spread to stereo: left and right equal.
  std::vector<float> mono{0.5f, -1.0f};
  AudioBuffer m[] = {buffer(mono)};
  EXPECT_EQ(samples(AudioFormatConverter::convertFloat32ToInt16(m, 2, 1, 2, true)),
            (std::vector<std::int16_t>{16383, 16383, -32767, -32767}));
  // Four channels to two keep channels 0 and 1.
  std::vector<std::int16_t> four{1, 2, 3, 4, 5, 6, 7, 8};
  AudioBuffer f[] = {buffer(four, 4)};
  EXPECT_EQ(samples(AudioFormatConverter::extractInt16(f, 2, 4, 2, true)), (std::vector<std::int16_t>{1, 2, 5, 6}));
  // Planar float, mixed to mono through the channel-pointer form.
  std::vector<float> left{0.5f}, right{-0.5f};
  const float* planar[] = {left.data(), right.data()};
  EXPECT_EQ(samples(AudioFormatConverter::convertFloat32ToInt16(planar, 1, 2, 1)), std::vector<std::int16_t>{0});
}

TEST(RecordingFormatConversion, IntegerFormats) {
  std::vector<std::int32_t> i32{0x7FFFFFFF, -1};
  AudioBuffer a[] = {buffer(i32)};
  EXPECT_EQ(samples(AudioFormatConverter::convertInt32ToInt16(a, 2, 1, 1, true)),
            (std::vector<std::int16_t>{32767, -1}));

  // Packed 24-bit, least significant byte first.
  std::vector<std::uint8_t> packed{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
  AudioBuffer p[] = {buffer(packed)};
  EXPECT_EQ(samples(AudioFormatConverter::convertInt24ToInt16(p, 2, 1, 1, true, 3)),
            (std::vector<std::int16_t>{-32768, 32767}));
  // The same values in 4-byte containers: byte 0 is ignored.
  std::vector<std::uint8_t> boxed{0xAA, 0x00, 0x00, 0x80, 0xAA, 0xFF, 0xFF, 0x7F};
  AudioBuffer q[] = {buffer(boxed)};
  EXPECT_EQ(samples(AudioFormatConverter::convertInt24ToInt16(q, 2, 1, 1, true, 4)),
            (std::vector<std::int16_t>{-32768, 32767}));
  // Non-interleaved stereo 24-bit packed: one 3-byte sample per channel buffer, mixed to mono.
  std::vector<std::uint8_t> l24{0x00, 0x00, 0x40}, r24{0x00, 0x00, 0x20};
  AudioBuffer nl[] = {buffer(l24), buffer(r24)};
  EXPECT_EQ(samples(AudioFormatConverter::convertInt24ToInt16(nl, 1, 2, 1, false, 3)),
            std::vector<std::int16_t>{(0x4000 + 0x2000) / 2});

  // 16-bit stereo to stereo is a byte copy; to mono the truncated mean.
  std::vector<std::int16_t> s16{100, -301, 7, 8};
  AudioBuffer b[] = {buffer(s16, 2)};
  EXPECT_EQ(samples(AudioFormatConverter::extractInt16(b, 2, 2, 2, true)), s16);
  EXPECT_EQ(samples(AudioFormatConverter::extractInt16(b, 2, 2, 1, true)), (std::vector<std::int16_t>{-100, 7}));
}

TEST(RecordingFormatConversion, MissingBuffersAndEmptyInput) {
  // Planar with fewer buffers than source channels: the mean still divides by srcChannels.
  std::vector<float> only{1.0f};
  AudioBuffer one[] = {buffer(only)};
  EXPECT_EQ(samples(AudioFormatConverter::convertFloat32ToInt16(one, 1, 2, 1, false)),
            std::vector<std::int16_t>{16383});
  // A planar buffer without data leaves its output channel silent.
  std::vector<std::int16_t> right{500};
  AudioBuffer holes[] = {{1, 2, nullptr}, buffer(right)};
  EXPECT_EQ(samples(AudioFormatConverter::extractInt16(holes, 1, 2, 2, false)), (std::vector<std::int16_t>{0, 500}));
  // Interleaved without data: silent frames, except the 16-bit pass-through, which is empty.
  AudioBuffer none[] = {{2, 0, nullptr}};
  EXPECT_EQ(samples(AudioFormatConverter::convertInt32ToInt16(none, 3, 2, 1, true)),
            (std::vector<std::int16_t>{0, 0, 0}));
  EXPECT_TRUE(AudioFormatConverter::extractInt16(none, 3, 2, 2, true).empty());
  // Planar without any buffer: channel 0 does not exist either, so every copy stays silent.
  EXPECT_EQ(samples(AudioFormatConverter::convertFloat32ToInt16(std::span<const AudioBuffer>(), 2, 2, 2, false)),
            (std::vector<std::int16_t>{0, 0, 0, 0}));
  // No frames, no bytes.
  EXPECT_TRUE(AudioFormatConverter::convertFloat32ToInt16(one, 0, 1, 1, true).empty());
}

}  // namespace
}  // namespace verbatrix
