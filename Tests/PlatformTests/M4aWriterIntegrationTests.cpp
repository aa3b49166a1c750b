#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "Platform/Media/M4aWriter.hpp"
#include "Tests/Support/MediaProbe.hpp"
#include "Tests/Support/SpeechAudio.hpp"

namespace platform::media {
namespace {

namespace fs = std::filesystem;

TEST(M4aWriter, WritesAacTracksInOrderWithTheirContent) {
  const fs::path dir = fs::temp_directory_path() / ("m4awriter-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto path = dir / "three.m4a";
  const int rate = 48000;
  const std::size_t frames = 48000 + 1234;  // not a multiple of the encoder's frame
  auto stereo = testsupport::tone(440, double(frames) / rate, rate, 2, 0.4);
  auto low = testsupport::tone(440, double(frames) / rate, rate, 1, 0.4);
  auto high = testsupport::tone(3000, double(frames) / rate, rate, 1, 0.4);
  // Broadband noise under the tones, so the encoders spend their whole bit budget.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  for (auto* v : {&stereo, &low, &high})
    for (auto& x : *v) x += noise(rng);
  {
    M4aWriter w(path, rate);
    EXPECT_EQ(w.addTrack(2, 128000), 0u);
    EXPECT_EQ(w.addTrack(1, 64000), 1u);
    EXPECT_EQ(w.addTrack(1, 64000), 2u);
    w.begin();
    // Uneven block sizes per call, fed in lockstep.
    for (std::size_t o = 0; o < frames; o += 3000) {
      const std::size_t n = std::min<std::size_t>(3000, frames - o);
      w.append(0, stereo.data() + 2 * o, n);
      w.append(1, low.data() + o, n);
      w.append(2, high.data() + o, n);
    }
    w.finish();
    EXPECT_THROW(w.append(0, stereo.data(), 1), M4aError);
  }
  const auto facts = testsupport::probeAudioStreams(path);
  ASSERT_EQ(facts.size(), 3u);
  const int channels[] = {2, 1, 1};
  const double bitRates[] = {128000, 64000, 64000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(facts[i].codec, "aac");
    EXPECT_EQ(facts[i].profile, "LC");
    EXPECT_EQ(facts[i].sampleRate, rate);
    EXPECT_EQ(facts[i].channels, channels[i]);
    EXPECT_NEAR(double(facts[i].frames), double(frames), 1024.0);
    EXPECT_NEAR(double(facts[i].bitRate), bitRates[i], 0.15 * bitRates[i]);
  }
  const auto track1 = testsupport::decodeAudioStream(path, 1, rate);
  const auto track2 = testsupport::decodeAudioStream(path, 2, rate);
  EXPECT_GT(testsupport::tonePower(track1, rate, 440), 100 * testsupport::tonePower(track1, rate, 3000));
  EXPECT_GT(testsupport::tonePower(track2, rate, 3000), 100 * testsupport::tonePower(track2, rate, 440));
  fs::remove_all(dir);
}

TEST(M4aWriter, ReportsAFileThatCannotBeCreated) {
  EXPECT_THROW(M4aWriter("/nonexistent-folder/x.m4a", 48000), M4aError);
  const fs::path path = fs::temp_directory_path() / ("m4a-bad-" + std::to_string(getpid()) + ".m4a");
  M4aWriter w(path, 48000);
  EXPECT_THROW(w.addTrack(0, 64000), M4aError);
  EXPECT_THROW(w.begin(), M4aError) << "no tracks";
  fs::remove(path);
}

}  // namespace
}  // namespace platform::media
