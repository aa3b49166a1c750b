#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

using corvane::AudioConverter;
using corvane::StreamingAudioError;
using corvane::StreamingAudioSourceFactory;
using testsupport::runTool;
using testsupport::ScratchDir;

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Points $TMPDIR at a folder of the test's own while it lives.
class TemporaryFolderOverride {
 public:
  explicit TemporaryFolderOverride(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryFolderOverride() {
    if (old_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

struct Fixtures {
  ScratchDir dir;
  std::filesystem::path speech = dir / "speech.wav";
  std::filesystem::path stereo = dir / "stereo.wav";
  std::filesystem::path quad = dir / "quad.wav";
  Fixtures() {
    EXPECT_TRUE(testsupport::makeSpeechWav(speech, "Please send the slides before the meeting on Thursday."));
    EXPECT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo.string(), "synth", "2", "sine", "440",
                       "sine", "440", "remix", "1v0.6", "0"}),
              0);
    EXPECT_EQ(runTool({"sox", "-n", "-r", "48000", "-b", "16", quad.string(), "synth", "1", "sine", "440", "sine",
                       "440", "sine", "440", "sine", "440", "remix", "1v0.8", "2v0.4", "0", "0"}),
              0);
  }
};

TEST(AudioConversion, FilesBecomeSixteenKilohertzMono) {
  Fixtures f;
  AudioConverter converter;
  struct Case {
    std::filesystem::path file;
    double seconds;  // < 0: speech
    double expectedRms;
  };
  for (const auto& c : {Case{f.speech, -1, 0}, Case{f.stereo, 2.0, 0.3 / std::sqrt(2.0)},
                        Case{f.quad, 1.0, 0.3 / std::sqrt(2.0)}}) {
    SCOPED_TRACE(c.file.filename().string());
    const auto samples = converter.resampleAudioFile(c.file);
    // Decoding in pieces gives what converting the whole file as one buffer gives.
    platform::media::AudioFileReader whole(c.file);
    const auto interleaved = whole.readAll();
    const int channels = whole.sourceFormat().channels;
    platform::media::PcmBuffer buffer(platform::media::PcmFormat::standard(whole.sourceFormat().sampleRate, channels),
                                      interleaved.size() / static_cast<std::size_t>(channels));
    buffer.setFrameLength(buffer.frameCapacity());
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
      buffer.floatChannelData(static_cast<int>(i % channels))[i / static_cast<std::size_t>(channels)] = interleaved[i];
    }
    const auto reference = converter.resampleBuffer(buffer);
    ASSERT_EQ(samples.size(), reference.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], reference[i], 1e-5f) << i;
    if (c.seconds < 0) {
      EXPECT_NEAR(static_cast<double>(samples.size()), whole.estimatedDurationSeconds() * 16000, 2);
      EXPECT_GT(rms(samples), 0.01);
    } else {
      // Stereo: averaged by the resampler; four channels: averaged and linearly resampled here.
      EXPECT_NEAR(static_cast<double>(samples.size()), c.seconds * 16000, 2);
      EXPECT_NEAR(rms(samples), c.expectedRms, 0.005);
    }
  }
  EXPECT_THROW(converter.resampleAudioFile(f.dir / "absent.wav"), platform::media::AudioFileError);
}

TEST(AudioConversion, ABoundedConversionStopsPastItsLimitWithTheWholeConversionsFrames) {
  Fixtures f;
  AudioConverter converter;
  for (const auto& file : {f.speech, f.stereo, f.quad}) {
    SCOPED_TRACE(file.filename().string());
    const auto whole = converter.resampleAudioFile(file);
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1000}, whole.size() - 1, whole.size(), whole.size() + 5}) {
      SCOPED_TRACE(limit);
      const auto bounded = converter.resampleAudioFile(file, limit);
      const std::vector<float> expected(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(limit + 1, whole.size())));
      ASSERT_EQ(bounded.size(), expected.size());
      for (std::size_t i = 0; i < bounded.size(); ++i) ASSERT_NEAR(bounded[i], expected[i], 1e-6f) << i;
    }
  }
}

TEST(AudioConversion, DiskBackedSourceStreamsTheFileThroughATemporaryFile) {
  Fixtures f;
  ScratchDir temporary;
  TemporaryFolderOverride override(temporary.path());
  StreamingAudioSourceFactory factory;

  for (const auto& file : {f.speech, f.stereo}) {
    SCOPED_TRACE(file.filename().string());
    auto [source, loadDuration] = factory.makeDiskBackedSource(file, 16000);
    EXPECT_GE(loadDuration, 0.0);
    EXPECT_EQ(source.fileURL().parent_path(), temporary.path());
    EXPECT_THAT(source.fileURL().filename().string(),
                testing::MatchesRegex("corvaneaudio-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw"));
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(source.fileURL())), source.sampleCount() * 4);

    const auto expected = platform::media::AudioFileReader(file, 16000, 1).readAll();
    ASSERT_EQ(source.sampleCount(), static_cast<int64_t>(expected.size()));
    std::vector<float> window(4000);
    for (int64_t at = 0; at < source.sampleCount(); at += 4000) {
      std::fill(window.begin(), window.end(), 0.0f);
      source.copySamples(window.data(), at, 4000);
      for (int64_t i = 0; i < 4000 && at + i < source.sampleCount(); ++i) {
        ASSERT_EQ(window[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(at + i)]) << at + i;
      }
    }
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
  }

  // Failures: the file cannot be read, or the target rate is unusable. Nothing is left behind.
  std::ofstream(f.dir / "notes.wav") << "not audio";
  struct Failure {
    std::filesystem::path file;
    int rate;
    const char* prefix;
  };
  for (const auto& c : {Failure{f.dir / "absent.wav", 16000, "Processing failed: Streaming audio source creation failed: "},
                        Failure{f.dir / "notes.wav", 16000, "Processing failed: Streaming audio source creation failed: "},
                        Failure{f.speech, 0, "Processing failed: Unsupported audio format "}}) {
    SCOPED_TRACE(c.file.filename().string());
    try {
      factory.makeDiskBackedSource(c.file, c.rate);
      ADD_FAILURE() << "no error";
    } catch (const StreamingAudioError& e) {
      EXPECT_THAT(e.what(), testing::StartsWith(c.prefix));
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

}  // namespace
