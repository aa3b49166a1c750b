#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Tests/Support/SpeechAudio.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/RecordingSession.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;

using LogLines = verbatrix::testing::LogRecorder;

std::vector<std::uint8_t> pcm16(std::size_t frames, int channels, std::int16_t value) {
  std::vector<std::int16_t> s(frames * channels, value);
  std::vector<std::uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

class RecordingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("session-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    config_.outputDirectory = (dir_ / "out").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<RecordingSession> make() {
    return RecordingSession::create(config_, [this] { return now_; }, 1714557600);
  }
  fs::path dir_;
  Config config_;
  double now_ = 5000.0;  // arbitrary: only differences count
};

TEST_F(RecordingSessionTest, SilenceRuleKeepsTracksOnTheClock) {
  // Chunks of 480 frames (10 ms) at 48 kHz. The first chunk of a track is placed where its first
  // frame was captured; later ones get silence only once the track is more than 0.1 s behind.
  struct Case {
    const char* name;
    double first;                  // arrival of the first chunk, seconds after creation
    double second;                 // arrival of the second chunk (0: none)
    std::int64_t leading, middle;  // silence before the first and before the second chunk
  };
  const Case cases[] = {
      {"first chunk at once", 0.01, 0, 0, 0},
      {"first chunk late", 0.25, 0, 11520, 0},
      {"first chunk a little late", 0.05, 0, 1920, 0},
      {"steady chunks", 0.01, 0.02, 0, 0},
      {"gap of exactly a tenth", 0.01, (480 + 4800 + 0.5) / 48000, 0, 0},
      {"one frame more", 0.01, (480 + 4801 + 0.5) / 48000, 0, 4801},
      {"long gap", 0.01, (480 + 100000 + 0.5) / 48000, 0, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    now_ = 5000.0;
    auto session = make();
    now_ = 5000.0 + c.first;
    session->audioCaptureDidReceiveSamples(pcm16(480, 1, 1000), AudioSourceType::microphone, {48000, 1});
    if (c.second > 0) {
      now_ = 5000.0 + c.second;
      session->audioCaptureDidReceiveSamples(pcm16(480, 1, 2000), AudioSourceType::microphone, {48000, 1});
    }
    session->stop();
    const auto wav = testsupport::readWav16(session->micPath());
    const std::size_t chunks = c.second > 0 ? 2 : 1;
    ASSERT_EQ(wav.samples.size(), std::size_t(c.leading + c.middle) + 480 * chunks);
    const auto& x = wav.samples;
    EXPECT_EQ(std::count(x.begin(), x.begin() + c.leading, 0.0f), c.leading);
    EXPECT_NE(x[c.leading], 0.0f);
    if (c.second > 0) {
      const auto mid = x.begin() + c.leading + 480;
      EXPECT_EQ(std::count(mid, mid + c.middle, 0.0f), c.middle);
      EXPECT_NE(*(mid + c.middle), 0.0f);
    }
    if (c.leading == 11520) {
      EXPECT_TRUE(log.contains("[Session] Mic silence inserted: 11520 frames (240ms)"));
    }
    if (c.leading == 0 && c.middle == 0) {
      EXPECT_EQ(log.countPrefix("[Session] Mic silence inserted"), 0);
    }
    fs::remove_all(dir_);
  }
}

TEST_F(RecordingSessionTest, ChunksWithTheirCaptureTimeArePlacedByTheirFirstFrame) {
  // Chunks of 4800 frames (0.1 s): two on time, then a third whose last frame was captured at
  // `arrival - age`. Silence comes only when its first frame lies a chunk and a half (more than
  // the times' jitter) after the track's end, however long the chunks are.
  struct Case {
    const char* name;
    double arrival, age;
    std::int64_t silence;
  };
  const Case cases[] = {
      {"on time", 0.30, 0, 0},
      {"50 ms late", 0.35, 0, 0},
      {"a frame less than a chunk and a half late", (9600 + 4800 + 7199 + 0.5) / 48000, 0, 0},
      {"a chunk and a half late", (9600 + 4800 + 7200 + 0.5) / 48000, 0, 7200},
      {"late arrival of an old chunk", 0.50, 0.20, 0},
      {"late chunk", 0.60, 0.05, 12000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = 5000.0;
    auto session = make();
    for (int i = 1; i <= 2; ++i) {
      now_ = 5000.0 + 0.1 * i;
      session->audioCaptureDidReceiveTimedSamples(pcm16(4800, 1, std::int16_t(1000 * i)), AudioSourceType::microphone,
                                                  {48000, 1}, 0.0);
    }
    now_ = 5000.0 + c.arrival;
    session->audioCaptureDidReceiveTimedSamples(pcm16(4800, 1, 3000), AudioSourceType::microphone, {48000, 1}, c.age);
    session->stop();
    const auto x = testsupport::readWav16(session->micPath()).samples;
    ASSERT_EQ(x.size(), std::size_t(3 * 4800 + c.silence));
    EXPECT_NE(x[0], 0.0f) << "the first chunk starts the track";
    EXPECT_EQ(std::count(x.begin() + 9600, x.begin() + 9600 + c.silence, 0.0f), c.silence);
    EXPECT_NEAR(x[9600 + c.silence], 3000 / 32768.0f, 1e-4);
    fs::remove_all(dir_);
  }
}

// An hour's call whose microphone card runs 200 ppm fast or slow against the system's clock, with
// the times of its chunks jittering by a few milliseconds, and a system track on the clock. A
// marker every ten minutes, captured at one instant in both, lies at one time in both tracks
// (within 20 ms), and no silence is spliced into the microphone's track.
TEST_F(RecordingSessionTest, AMicrophoneCardsDriftIsResampledAwayOverAnHour) {
  constexpr int kRate = 8000;
  constexpr std::size_t kBlock = 800;  // 0.1 s
  constexpr int kSeconds = 3600;
  constexpr std::int16_t kSound = 1000, kMarker = 20000;
  for (const double pace : {1.0002, 0.9998}) {
    SCOPED_TRACE(pace);
    LogLines log;
    now_ = 5000.0;
    auto session = make();
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(-0.004, 0.004);
    // The microphone's block k holds the card's frames [k, k + 1) blocks, captured up to (k + 1)
    // blocks of the card's time; the system's block k, of the clock's.
    std::int64_t mic = 0, system = 0;
    const auto micEnd = [&](std::int64_t k) { return (k + 1) * 0.1 / pace; };
    // A block that holds the instant of a tenth minute is a marker.
    auto marked = [](double from, double to) {
      for (int j = 0; j < kSeconds / 600; ++j)
        if (from <= 600.0 * j && 600.0 * j < to) return true;
      return false;
    };
    while (system < kSeconds * 10) {
      const double systemEnd = (system + 1) * 0.1;
      if (micEnd(mic) <= systemEnd) {
        const double from = mic * 0.1 / pace, to = micEnd(mic);
        now_ = 5000.0 + to + 0.003;
        session->audioCaptureDidReceiveTimedSamples(pcm16(kBlock, 1, marked(from, to) ? kMarker : kSound),
                                                    AudioSourceType::microphone, {kRate, 1}, 0.003 + jitter(random));
        ++mic;
      } else {
        now_ = 5000.0 + systemEnd + 0.001;
        session->audioCaptureDidReceiveTimedSamples(pcm16(kBlock, 1, marked(system * 0.1, systemEnd) ? kMarker : kSound),
                                                    AudioSourceType::system, {kRate, 1}, 0.001);
        ++system;
      }
    }
    session->markStop();
    session->stop();
    EXPECT_EQ(log.countPrefix("[Session] Mic silence inserted"), 0);
    const auto micTrack = testsupport::readWav16(session->micPath()).samples;
    const auto systemTrack = testsupport::readWav16(session->systemPath()).samples;
    EXPECT_NEAR(double(micTrack.size()), double(systemTrack.size()), 1.0) << "the tracks end together";
    // From where the first chunk lies (its time jitters too) up to the last, which the stop may cut.
    const auto silent = std::count(micTrack.begin() + kRate / 100, micTrack.end() - kBlock, 0.0f);
    EXPECT_EQ(silent, 0) << "no silence in the microphone's track";
    // Where each marker begins: the block captured while the clock passed each tenth minute.
    auto markers = [&](const std::vector<float>& track) {
      std::vector<double> at;
      for (std::size_t i = 0; i < track.size(); ++i)
        if (track[i] > 0.3f && (i == 0 || track[i - 1] <= 0.3f)) at.push_back(double(i) / kRate);
      return at;
    };
    const auto inMic = markers(micTrack), inSystem = markers(systemTrack);
    ASSERT_EQ(inMic.size(), std::size_t(kSeconds / 600));
    ASSERT_EQ(inSystem.size(), inMic.size());
    for (std::size_t j = 0; j < inMic.size(); ++j) {
      SCOPED_TRACE("marker " + std::to_string(j));
      // The microphone's marker block began up to a block before the clock's: where it was captured.
      const std::int64_t k = static_cast<std::int64_t>(std::floor(600.0 * double(j) * pace / 0.1));
      const double captured = double(k) * 0.1 / pace;
      EXPECT_NEAR(inSystem[j], 600.0 * double(j), 0.001);
      EXPECT_NEAR(inMic[j] - captured, inSystem[j] - 600.0 * double(j), 0.02) << "at one time in both tracks";
    }
  }
}

TEST_F(RecordingSessionTest, TracksAheadOfTheClockAreNotTrimmedAndLateChunksAreDropped) {
  LogLines log;
  auto session = make();
  now_ += 0.01;
  for (int i = 0; i < 3; ++i)
    session->audioCaptureDidReceiveSamples(pcm16(48000, 1, 7), AudioSourceType::system, {48000, 1});
  session->stop();
  session->stop();  // a second stop does nothing
  session->audioCaptureDidReceiveSamples(pcm16(100, 1, 7), AudioSourceType::system, {48000, 1});
  EXPECT_EQ(testsupport::readWav16(session->systemPath()).samples.size(), 3u * 48000);
  EXPECT_FALSE(fs::exists(session->micPath())) << "a source without chunks has no file";
  EXPECT_TRUE(log.contains("[Session]   Mic:    0 B -> " + session->micPath()));
  EXPECT_EQ(log.countPrefix("[Session] Session stopped"), 1);
}

TEST_F(RecordingSessionTest, ChunksOfAnotherFormatAreConvertedToTheTracksFirstFormat) {
  auto session = make();
  now_ += 0.01;
  session->audioCaptureDidReceiveSamples(pcm16(4800, 1, 16384), AudioSourceType::microphone, {48000, 1});
  // The device changes to 44.1 kHz stereo mid-track: 0.1 s more, L = R = 0.5.
  session->audioCaptureDidReceiveSamples(pcm16(4410, 2, 16384), AudioSourceType::microphone, {44100, 2});
  session->audioCaptureDidReceiveSamples(pcm16(4410, 2, 16384), AudioSourceType::microphone, {44100, 2});
  session->stop();
  const auto wav = testsupport::readWav16(session->micPath());
  EXPECT_EQ(wav.sampleRate, 48000);
  EXPECT_EQ(wav.channels, 1);
  // 0.3 s of audio at 48 kHz mono, less what the resampling filter still holds.
  EXPECT_NEAR(double(wav.samples.size()), 14400.0, 100.0);
  const auto mid = wav.samples[4800 + 3000];
  EXPECT_NEAR(mid, 0.5f, 0.02f) << "the stereo chunk was mixed and resampled, not appended raw";
}

TEST_F(RecordingSessionTest, NamesSizesAndPaths) {
  struct Case { std::int64_t bytes; const char* text; };
  const Case sizes[] = {{1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(RecordingSession::formatBytes(c.bytes), c.text);

  EXPECT_EQ(RecordingSession::mergedPath("/a/b/2024-05-01_10-00-00_mic.wav"), "/a/b/2024-05-01_10-00-00_merged.m4a");
  EXPECT_EQ(RecordingSession::mergedPath("/a/b/take.wav"), "/a/b/take_merged.m4a");

  auto first = make();
  EXPECT_EQ(fs::path(first->micPath()).parent_path(), fs::path(config_.outputDirectory));
  EXPECT_EQ(fs::path(first->micPath()).filename().string().size(), std::string("2024-05-01_10-00-00_mic.wav").size());
  EXPECT_EQ(fs::path(first->systemPath()).filename().string().substr(19), "_system.wav");
  first->audioCaptureDidReceiveSamples(pcm16(10, 1, 1), AudioSourceType::microphone, {48000, 1});
  first->stop();
  // A second recording in the same second must not reuse (and overwrite) the first one's files.
  auto second = make();
  EXPECT_NE(second->micPath(), first->micPath());
  EXPECT_NE(RecordingSession::mergedPath(second->micPath()), RecordingSession::mergedPath(first->micPath()));

  Config blocked = config_;
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  blocked.outputDirectory = (dir_ / "file" / "sub").string();
  EXPECT_THROW(RecordingSession::create(blocked), std::filesystem::filesystem_error);
}

// A full disk, made with a file-size limit so that it fails for root as well.
TEST_F(RecordingSessionTest, AFolderThatStopsTakingWritesIsReportedOnceAndKeepsWhatWasWritten) {
  LogLines log;
  std::mutex mutex;
  std::vector<std::optional<std::string>> statuses;
  auto session = make();
  session->setOnWriteStatus([&](std::optional<std::string> failure) {
    std::lock_guard lock(mutex);
    statuses.push_back(std::move(failure));
  });
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  const rlimit small{44 + 96000, old.rlim_max};  // the header and 100 blocks of 10 ms
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 300; ++i) {
    now_ += 0.01;
    session->audioCaptureDidReceiveSamples(pcm16(480, 1, 1000), AudioSourceType::microphone, {48000, 1});
  }
  session->stop();  // waits for every block
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], std::nullopt);  // the first blocks were written
  ASSERT_TRUE(statuses[1].has_value());
  EXPECT_NE(statuses[1]->find("Recording to " + config_.outputDirectory + " failed: "), std::string::npos) << *statuses[1];
  EXPECT_EQ(log.countPrefix("[Session] Write error (microphone): "), 1);
  int droppedLines = 0;
  for (const auto& line : log.lines()) droppedLines += line.ends_with(" blocks could not be written");
  EXPECT_EQ(droppedLines, 1);

  // What was written stays, with a header that matches it.
  std::ifstream wav(session->micPath(), std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(wav), {});
  ASSERT_EQ(bytes.size(), 44u + 96000u);
  std::uint32_t dataSize = 0;
  std::memcpy(&dataSize, bytes.data() + 40, 4);
  EXPECT_EQ(dataSize, 96000u);
}

TEST_F(RecordingSessionTest, AFailedMergeSaysWhichWavFilesAreKept) {
  LogLines log;
  auto session = make();
  session->stop();  // nothing was ever written
  std::promise<std::optional<std::string>> merged;
  session->merge([&merged](std::optional<std::string> result) { merged.set_value(std::move(result)); });
  EXPECT_EQ(merged.get_future().get(), std::nullopt);
  EXPECT_TRUE(log.contains("[Session]   No WAV file was written"));
  EXPECT_EQ(log.countPrefix("[Session]   Original WAV file"), 0);
}

}  // namespace
}  // namespace verbatrix
