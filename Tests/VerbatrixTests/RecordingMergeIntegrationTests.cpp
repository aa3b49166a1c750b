#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <future>
#include <limits>
#include <vector>

#include "Tests/Support/MediaProbe.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Verbatrix/Recording/AudioMerger.hpp"
#include "Verbatrix/Recording/RecordingSession.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testsupport::rms;
using testsupport::tonePower;

// The left channel of the stereo mix (both channels carry the same sum).
std::vector<float> decodedMix(const fs::path& file) {
  const auto stereo = testsupport::decodeAudioStream(file, 0, 48000, 2);
  std::vector<float> left(stereo.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = stereo[2 * i];
  return left;
}

class RecordingMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("merge-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Files of the folder other than the given ones (a leftover temporary file shows here).
  std::vector<std::string> others(std::initializer_list<fs::path> known) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      bool listed = false;
      for (const auto& k : known) listed |= e.path() == k;
      if (!listed) out.push_back(e.path().filename().string());
    }
    return out;
  }
  fs::path dir_;
};

TEST(RecordingMergeMix, AddsClampsAndIgnoresNaN) {
  struct Case { float mic, system, mix; };
  const Case cases[] = {{0.7f, 0.6f, 1.0f}, {-0.7f, -0.6f, -1.0f}, {0.25f, 0.25f, 0.5f}, {0.5f, 0.0f, 0.5f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(AudioMerger::mixSample(c.mic, c.system), c.mix) << c.mic;
}

// Speech from espeak-ng (22.05 kHz) as the microphone, a 440 Hz tone at 44.1 kHz stereo after one
// second of silence as the system audio: both are converted, padded and encoded.
TEST_F(RecordingMerge, ThreeAacTracksEachWithItsOwnContent) {
  const auto mic = dir_ / "x_mic.wav", system = dir_ / "x_system.wav", out = dir_ / "x_merged.m4a";
  testsupport::speakToWav("Hello, this is the local speaker talking into the microphone.", mic);
  testsupport::writeWav16(system, testsupport::tone(440, 1.5, 44100, 2, 0.5, 1.0), 44100, 2);
  std::ofstream(out) << "an earlier, broken merge";
  AudioMerger().merge(mic.string(), system.string(), out.string());
  EXPECT_TRUE(others({mic, system, out}).empty()) << "no temporary file is left";

  const auto micFrames = testsupport::decodeAudioStream(mic, 0, 48000).size();
  const auto systemFrames = std::size_t(2.5 * 48000);
  const auto longest = std::max(micFrames, systemFrames);
  const auto facts = testsupport::probeAudioStreams(out);
  ASSERT_EQ(facts.size(), 3u);
  const int channels[] = {2, 1, 1};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(facts[i].codec, "aac");
    EXPECT_EQ(facts[i].profile, "LC");
    EXPECT_EQ(facts[i].sampleRate, 48000);
    EXPECT_EQ(facts[i].channels, channels[i]);
    EXPECT_NEAR(double(facts[i].frames), double(longest), 1024.0);
  }
  const auto mix = decodedMix(out);
  const auto micTrack = testsupport::decodeAudioStream(out, 1, 48000);
  const auto systemTrack = testsupport::decodeAudioStream(out, 2, 48000);
  const std::size_t firstSecond = 43000;  // before the tone starts
  // The tone: in the mix and the system track, not in the microphone track.
  EXPECT_GT(tonePower(systemTrack, 48000, 440), 1000 * tonePower(micTrack, 48000, 440));
  EXPECT_GT(tonePower(mix, 48000, 440), 0.5 * tonePower(systemTrack, 48000, 440));
  // The speech: in the mix and the microphone track; the system track is silent before its tone.
  EXPECT_GT(rms(micTrack, 0, firstSecond), 0.02);
  EXPECT_GT(rms(mix, 0, firstSecond), 0.5 * rms(micTrack, 0, firstSecond));
  EXPECT_LT(rms(systemTrack, 0, firstSecond), 0.002);
}

TEST_F(RecordingMerge, OneMissingInputGivesASilentTrack) {
  const auto mic = dir_ / "m_mic.wav", out = dir_ / "m_merged.m4a";
  testsupport::writeWav16(mic, testsupport::tone(1000, 1.0, 48000, 1, 0.5), 48000, 1);
  AudioMerger().merge(mic.string(), (dir_ / "m_system.wav").string(), out.string());
  const auto facts = testsupport::probeAudioStreams(out);
  ASSERT_EQ(facts.size(), 3u);
  for (const auto& f : facts) EXPECT_NEAR(double(f.frames), 48000.0, 1024.0);
  EXPECT_LT(rms(testsupport::decodeAudioStream(out, 2, 48000), 0, 48000), 1e-4);
  EXPECT_NEAR(rms(decodedMix(out), 2000, 46000), 0.5 / std::sqrt(2.0), 0.03) << "the mix is the microphone alone";
}

TEST_F(RecordingMerge, FailuresLeaveEverythingAsItWas) {
  const auto mic = dir_ / "f_mic.wav", system = dir_ / "f_system.wav", out = dir_ / "f_merged.m4a";
  struct Case { const char* name; std::function<void()> setup; AudioMergerError::Kind kind; const char* message; };
  const Case cases[] = {
      {"no inputs", [] {}, AudioMergerError::Kind::noInputFiles, "No input WAV files exist"},
      {"empty inputs",
       [&] {
         testsupport::writeWav16(mic, {}, 48000, 1);
         testsupport::writeWav16(system, {}, 48000, 1);
       },
       AudioMergerError::Kind::emptyInput, "Both input files are empty"},
      {"unreadable microphone file",
       [&] {
         std::ofstream(mic) << "not audio at all";
         testsupport::writeWav16(system, testsupport::tone(440, 0.5, 48000), 48000, 1);
       },
       AudioMergerError::Kind::cannotReadFile, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.setup();
    std::ofstream(out) << "earlier result";
    try {
      AudioMerger().merge(mic.string(), system.string(), out.string());
      ADD_FAILURE() << "merge succeeded";
    } catch (const AudioMergerError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    std::ifstream in(out);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "earlier result");
    EXPECT_TRUE(others({mic, system, out}).empty());
  }
  try {
    testsupport::writeWav16(mic, testsupport::tone(440, 0.5, 48000), 48000, 1);
    AudioMerger().merge(mic.string(), system.string(), (dir_ / "missing" / "x_merged.m4a").string());
    ADD_FAILURE() << "merge into a missing folder succeeded";
  } catch (const AudioMergerError& e) {
    EXPECT_EQ(e.kind(), AudioMergerError::Kind::cannotCreateOutputFile);
  }
}

// A write that fails part-way (here at the file size limit) ends the merge with an error rather
// than a hang; the partial file goes, and the tracks and an earlier result stay as they were.
TEST_F(RecordingMerge, AWriteFailurePartWayEndsTheMergeWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process, which reports through its exit status.
  auto mergeUnderSizeLimit = [this] {
    alarm(120);  // a hang fails the test instead of stalling the suite
    const auto mic = dir_ / "w_mic.wav", system = dir_ / "w_system.wav", out = dir_ / "w_merged.m4a";
    testsupport::writeWav16(mic, testsupport::tone(440, 20.0, 48000, 1, 0.5), 48000, 1);
    testsupport::writeWav16(system, testsupport::tone(880, 20.0, 48000, 1, 0.5), 48000, 1);
    std::ofstream(out) << "earlier result";
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};  // after the inputs; the merge needs about 700 KB
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 1;
    try {
      AudioMerger().merge(mic.string(), system.string(), out.string());
    } catch (const AudioMergerError& e) {
      const bool writeError =
          e.kind() == AudioMergerError::Kind::appendFailed || e.kind() == AudioMergerError::Kind::writeFailed;
      std::ifstream in(out);
      const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      code = !writeError ? 2 : kept != "earlier result" ? 3 : !others({mic, system, out}).empty() ? 4 : 0;
    }
    fs::remove_all(dir_);
    std::_Exit(code);
  };
  EXPECT_EXIT(mergeUnderSizeLimit(), ::testing::ExitedWithCode(0), "");
}

// The session's end: WAVs deleted after a good merge unless kept; always kept after a failed one.
TEST_F(RecordingMerge, SessionDeletesTracksOnlyAfterASuccessfulMerge) {
  struct Case { bool keep; bool breakMic; bool wavsRemain; bool merged; };
  const Case cases[] = {{false, false, false, true}, {true, false, true, true}, {false, true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.keep) + std::to_string(c.breakMic));
    Config config;
    config.outputDirectory = (dir_ / (std::to_string(c.keep) + std::to_string(c.breakMic))).string();
    config.keepWAVFiles = c.keep;
    auto session = RecordingSession::create(config);
    std::vector<std::uint8_t> chunk(9600, 0);
    for (std::size_t i = 0; i < chunk.size(); i += 2) chunk[i + 1] = (i / 2) % 40 < 20 ? 0x20 : 0xE0;
    session->audioCaptureDidReceiveSamples(chunk, AudioSourceType::microphone, {48000, 1});
    session->audioCaptureDidReceiveSamples(chunk, AudioSourceType::system, {48000, 1});
    session->stop();
    if (c.breakMic) std::ofstream(session->micPath(), std::ios::trunc) << "garbage";
    std::promise<std::optional<std::string>> result;
    session->merge([&](std::optional<std::string> path) { result.set_value(std::move(path)); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto path = future.get();
    EXPECT_EQ(path.has_value(), c.merged);
    if (path) {
      EXPECT_EQ(*path, RecordingSession::mergedPath(session->micPath()));
      EXPECT_TRUE(fs::exists(*path));
    }
    EXPECT_EQ(fs::exists(session->micPath()), c.wavsRemain);
    EXPECT_EQ(fs::exists(session->systemPath()), c.wavsRemain);
  }
}

}  // namespace
}  // namespace verbatrix
