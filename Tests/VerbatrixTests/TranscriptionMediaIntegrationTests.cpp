// Reading the merged recording's tracks through FFmpeg, and the watcher's merges from WAV tracks:
// WAVs whose header lags their data (a killed recorder) and a merged file that cannot be read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/Tools.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Tests/VerbatrixTests/TranscriptionFakes.hpp"
#include "Verbatrix/Recording/AudioMerger.hpp"
#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"
#include "Verbatrix/Transcription/TrackExtractor.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

constexpr int kRate = 48000;

// Two WAV tracks: a 440 Hz microphone and a 1000 Hz system side, `seconds` long.
void writeTracks(const fs::path& dir, const std::string& prefix, double seconds) {
  testsupport::writeWav16(dir / (prefix + "_mic.wav"), testsupport::tone(440, seconds, kRate, 1, 0.4), kRate, 1);
  testsupport::writeWav16(dir / (prefix + "_system.wav"), testsupport::tone(1000, seconds, kRate, 1, 0.2), kRate, 1);
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(TrackExtractor, ReadsEachTrackAsMonoAtTheEnginesRate) {
  testsupport::ScratchDir dir("track-extractor");
  writeTracks(dir.path(), "a", 2.0);
  const fs::path merged = dir / "a_merged.m4a";
  AudioMerger().merge((dir / "a_mic.wav").string(), (dir / "a_system.wav").string(), merged.string());
  const TrackExtractor extractor;
  const auto mix = extractor.extractTrack(0, merged.string(), 16000);
  const auto mic = extractor.extractTrack(1, merged.string(), 16000);
  const auto system = extractor.extractTrack(2, merged.string(), 16000);
  for (const auto* track : {&mix, &mic, &system}) EXPECT_NEAR(double(track->size()), 32000.0, 1024.0);
  EXPECT_GT(testsupport::tonePower(mic.samples(), 16000, 440), 100 * testsupport::tonePower(mic.samples(), 16000, 1000));
  EXPECT_GT(testsupport::tonePower(system.samples(), 16000, 1000), 100 * testsupport::tonePower(system.samples(), 16000, 440));
  // The stereo mix is averaged, so its level is that of the sum of both sides, not raised.
  const auto expected = testsupport::tone(440, 1.0, 16000, 1, 0.4), other = testsupport::tone(1000, 1.0, 16000, 1, 0.2);
  std::vector<float> sum(expected.size());
  for (size_t i = 0; i < sum.size(); ++i) sum[i] = AudioMerger::mixSample(expected[i], other[i]);
  EXPECT_NEAR(testsupport::rms(mix.samples(), 4000, 28000), testsupport::rms(sum, 0, sum.size()), 0.03);

  EXPECT_EQ(errorOf([&] { extractor.extractTrack(3, merged.string(), 16000); }),
            "Track 3 not found (file has 3 audio tracks)");
  EXPECT_EQ(errorOf([&] { extractor.extractTrack(0, (dir / "none.m4a").string(), 16000); }).rfind(
                "Cannot create asset reader: ", 0),
            0u);
  const fs::path twoTracks = dir / "two.m4a";
  ASSERT_EQ(testsupport::runTool({"ffmpeg", "-v", "error", "-y", "-i", merged.string(), "-map", "0:a:0", "-map",
                                  "0:a:1", "-c", "copy", twoTracks.string()}),
            0);
  EXPECT_EQ(errorOf([&] { extractor.extractTrack(2, twoTracks.string(), 16000); }),
            "Track 2 not found (file has 2 audio tracks)");
}

// The decoded track goes through a temporary file. When that file may not grow past 100000 bytes,
// the second block is written only in part and the next write fails: the error gives that
// write's own reason.
TEST(TrackExtractor, ATemporaryFileThatCannotGrowGivesTheWritesOwnReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::ScratchDir dir("track-extractor-full");
  writeTracks(dir.path(), "f", 2.0);
  const fs::path merged = dir / "f_merged.m4a";
  AudioMerger().merge((dir / "f_mic.wav").string(), (dir / "f_system.wav").string(), merged.string());
  const auto body = [&] {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    const rlimit limit{100000, 100000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
    const std::string error = errorOf([&] { TrackExtractor().extractTrack(1, merged.string(), 16000); });
    std::_Exit(error == "Failed to read audio track: cannot write a temporary file: File too large" ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

struct Harness {
  platform::SerialQueue queue{"test.pipeline.media"};
  testing::RecordingNotifier notifier;
  std::shared_ptr<ErrorReporter> reporter = ErrorReporter::create(notifier);
  std::shared_ptr<PostRecordingPipeline> pipeline;
  std::vector<std::string> errors;
  Config config;

  Harness(std::shared_ptr<Transcriber> transcriber, const fs::path& dir) {
    pipeline = PostRecordingPipeline::create(std::move(transcriber), nullptr, nullptr, reporter, queue);
    pipeline->onError = [this](const std::string& title, const std::string&) { errors.push_back(title); };
    pipeline->setWatcherTiming(0, 60);
    config.outputDirectory = dir.string();
    config.transcriptionEnabled = true;
    queue.sync([&] { pipeline->start(config); });
  }
  // A notification the pipeline queued is posted before the notifier it goes to is destroyed.
  ~Harness() {
    queue.sync([] {});
    reporter->flush();
  }
  bool idle() {
    return eventually([&] { return !queue.sync([&] { return pipeline->status().busy(); }); }, 60.0);
  }
};

void ageFiles(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(PipelineMerges, WatcherMergesEverySampleOfAKilledRecording) {
  testsupport::ScratchDir dir("killed-recording");
  writeTracks(dir.path(), "k", 3.0);
  // The recorder died 2 s after its last header update: the headers claim 1 s.
  for (const char* name : {"k_mic.wav", "k_system.wav"}) {
    std::fstream f(dir / name, std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t riff = 36 + kRate * 2, data = kRate * 2;
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(&riff), 4);
    f.seekp(40);
    f.write(reinterpret_cast<const char*>(&data), 4);
  }
  ageFiles(dir.path());
  Harness h(nullptr, dir.path());
  h.queue.sync([&] { h.pipeline->scanStep(h.config); });
  ASSERT_TRUE(h.idle());
  const auto mic = TrackExtractor().extractTrack(1, (dir / "k_merged.m4a").string(), 16000);
  EXPECT_NEAR(double(mic.size()), 48000.0, 1024.0) << "all three seconds";
  EXPECT_TRUE(fs::exists(dir / "k_mic.wav")) << "the watcher leaves the WAV tracks in place";
}

TEST(PipelineMerges, AnUnreadableMergedFileIsMergedAgainFromItsTracks) {
  testsupport::ScratchDir dir("unreadable-merge");
  writeTracks(dir.path(), "u", 2.0);
  std::ofstream(dir / "u_merged.m4a") << "cut short";
  ageFiles(dir.path());
  auto recognizer = std::make_shared<testing::FakeRecognizer>();
  recognizer->words = {{"hello", 0.1, 0.5, std::nullopt}};
  Harness h(Transcriber::create(recognizer, nullptr, std::make_shared<TrackExtractor>()), dir.path());
  h.queue.sync([&] { h.pipeline->scanStep(h.config); });
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "u_transcript.srt"); }, 60.0));
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(h.queue.sync([&] { return h.errors; }).empty());
  EXPECT_EQ(TrackExtractor().extractTrack(1, (dir / "u_merged.m4a").string(), 16000).size() / 16000, 2u);
}

}  // namespace
}  // namespace verbatrix
