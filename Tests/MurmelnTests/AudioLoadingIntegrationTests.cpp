// File loading through FFmpeg: the exact 16 kHz mono route, mixing and resampling per read,
// stretches of long files, start and end times, files that lie or make no sense, and the
// recognizer's file entry points with their log lines, signposts and phases.

#include <cmath>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Murmeln/Murmeln.hpp"
#include "Tests/MurmelnTests/DebugLines.hpp"
#include "Tests/MurmelnTests/WhisperFixture.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/RecordedSignposts.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace murmeln {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<float> bufferSamples(const platform::media::PcmBuffer& buffer) {
  EXPECT_EQ(buffer.format(), platform::media::PcmFormat::standard(16000, 1));
  const float* data = buffer.floatChannelData(0);
  return data ? std::vector<float>(data, data + buffer.frameLength()) : std::vector<float>{};
}

// Overwrites a little-endian 32-bit field of a file.
void patch32(const std::filesystem::path& file, std::streamoff offset, uint32_t value) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  f.seekp(offset);
  f.write(bytes, 4);
}

TEST(MurmelnAudio, SixteenKilohertzMonoComesBackExactlyAndCutAtTheTimes) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "mono.wav";
  testsupport::writeWav16(path, testsupport::tone(440.0, 3.0, 16000, 1, 0.5), 16000, 1);
  const auto expected = testsupport::readWav16(path).samples;
  ASSERT_EQ(expected.size(), 48000u);
  auto slice = [&](size_t b, size_t e) { return std::vector<float>(expected.begin() + b, expected.begin() + e); };

  EXPECT_EQ(bufferSamples(AudioProcessor::loadAudio(path)), expected);
  EXPECT_EQ(bufferSamples(AudioProcessor::loadAudio(path, {}, std::nullopt, std::nullopt, 1000)), expected);
  struct Case {
    std::optional<double> start, end;
    std::vector<float> want;
  };
  const Case cases[] = {
      {1.0, 2.0, slice(16000, 32000)},
      {0.5, std::nullopt, slice(8000, 48000)},
      {std::nullopt, 100.0, expected},  // an end past the file is the file's end
      {3.0, std::nullopt, {}},
      {5.0, 9.0, {}},
      {2.0, 2.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start.value_or(-1) << " to " << c.end.value_or(-1));
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path, {}, c.start, c.end), c.want);
    EXPECT_EQ(bufferSamples(AudioProcessor::loadAudio(path, {}, c.start, c.end)), c.want);
  }
  // An open file positioned forward, then back before where it stands.
  AudioFile file(path);
  EXPECT_EQ(bufferSamples(AudioProcessor::loadAudio(file, {}, 2.0, 3.0)), slice(32000, 48000));
  EXPECT_EQ(bufferSamples(AudioProcessor::loadAudio(file, {}, 0.25, 1.0)), slice(4000, 16000));
  struct Refused {
    std::optional<double> start, end;
    std::optional<uint32_t> readSize;
    const char* message;
  };
  const Refused refused[] = {
      {2.0, 1.0, std::nullopt, "End time 1.0 s is before start time 2.0 s"},
      {std::nan(""), std::nullopt, std::nullopt, "Invalid start time nan s"},
      {-1.0, std::nullopt, std::nullopt, "Invalid start time -1.0 s"},
      {0.0, std::nan(""), std::nullopt, "Invalid end time nan s"},
      {0.0, 1.0, 0u, "Invalid read size of 0 frames"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    try {
      (void)AudioProcessor::loadAudio(path, {}, r.start, r.end, r.readSize);
      ADD_FAILURE() << "loaded";
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.kind(), WhisperError::Case::loadAudioFailed);
      EXPECT_STREQ(e.what(), r.message);
    }
    if (!r.readSize) {
      EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(path, {}, r.start, r.end), WhisperError);
    }
  }
}

TEST(MurmelnAudio, OtherFormatsAreMixedAndResampledPerRead) {
  testsupport::TempDir dir;
  DebugLines log;
  // 16 kHz stereo takes the mixing route too: channel 1 alone is the silent one.
  const auto left = testsupport::tone(440.0, 1.0, 16000, 1, 0.5);
  std::vector<float> stereo;
  for (float v : left) stereo.insert(stereo.end(), {v, 0.0f});
  const auto path = dir.path() / "stereo16k.wav";
  testsupport::writeWav16(path, stereo, 16000, 2);
  const auto silent = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::specificChannel(1));
  ASSERT_NEAR(static_cast<double>(silent.size()), 16000.0, 4.0);
  EXPECT_LT(testsupport::rms(silent, 0, silent.size()), 1e-4);
  const auto mixed = AudioProcessor::loadAudioAsFloatArray(path);
  EXPECT_NEAR(*std::max_element(mixed.begin(), mixed.end()), 0.5f, 0.01f);
  EXPECT_THAT(log.take(), Contains("Resampling 0.00s - 1.00s"));

  // 44.1 kHz stereo in reads of 0.1 s: each read is mixed and converted on its own, and the
  // pieces add up to the whole.
  const auto wide = dir.path() / "stereo44k.wav";
  testsupport::writeWav16(wide, testsupport::tone(1000.0, 2.0, 44100, 2, 0.5), 44100, 2);
  auto buffer = AudioProcessor::loadAudio(wide, {}, std::nullopt, std::nullopt, 4410);
  const auto lines = log.take();
  EXPECT_EQ(DebugLines::countStarting(lines, "Resampling 1.90s - 2.00s"), 1u);
  EXPECT_EQ(DebugLines::countStarting(lines, "Resampling "), 21u);  // the total, then 20 reads
  EXPECT_THAT(lines, Contains("Resampling 2.00 seconds of audio"));
  EXPECT_THAT(lines, Contains("Audio source details - Sample Rate: 44100.0 Hz, Channel Count: 2, Frame Length: 88200, "
                              "Duration: 2.0s"));
  EXPECT_THAT(lines, Contains(HasSubstr("After loadAudio function - Memory usage: ")));
  const auto samples = bufferSamples(buffer);
  EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 40.0);
  EXPECT_NEAR(testsupport::tonePower(samples, 16000, 1000.0) * 4.0, 0.25, 0.02);
  EXPECT_THAT(lines, Contains("Audio buffer details - Sample Rate: 16000.0 Hz, Channel Count: 1, Frame Length: " +
                              std::to_string(samples.size()) + ", Duration: " +
                              Logging::shortest(static_cast<double>(samples.size()) / 16000.0) + "s"));
  AudioFile file(wide);
  const auto second = AudioProcessor::loadAudio(file, {}, 0.5, 1.0);
  EXPECT_NEAR(static_cast<double>(second.frameLength()), 8000.0, 20.0);
  EXPECT_EQ(file.framePosition(), 44100);
}

TEST(MurmelnAudio, LongFilesLoadInStretchesThatMeetExactly) {
  testsupport::TempDir dir;
  // 1210 s at 16 kHz mono: stretches of 600, 600 and 10 s, read without conversion, so every
  // sample can be compared.
  const auto path = dir.path() / "long.wav";
  {
    std::vector<float> audio(1210 * 16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(((i * 7919) % 65536) / 65536.0 - 0.5);
    testsupport::writeWav16(path, audio, 16000, 1);
  }
  const auto expected = testsupport::readWav16(path).samples;
  DebugLines log;
  const auto samples = AudioProcessor::loadAudioAsFloatArray(path);
  ASSERT_EQ(samples.size(), expected.size());
  EXPECT_TRUE(samples == expected);
  auto lines = log.take();
  std::vector<std::string> stretches;
  for (const auto& l : lines)
    if (l.rfind("Audio buffer details", 0) == 0) stretches.push_back(l.substr(l.find("Frame Length")));
  EXPECT_THAT(stretches, ElementsAre("Frame Length: 9600000, Duration: 600.0s", "Frame Length: 9600000, Duration: 600.0s",
                                     "Frame Length: 160000, Duration: 10.0s"));

  // The first 30 s: one stretch that stops there, whatever follows in the file.
  const auto first = AudioProcessor::loadAudioAsFloatArray(path, {}, 0.0, 30.0);
  EXPECT_TRUE(first == std::vector<float>(expected.begin(), expected.begin() + 480000));
  lines = log.take();
  EXPECT_EQ(DebugLines::countStarting(lines, "Audio buffer details"), 1u);
  AudioFile file(path);
  EXPECT_EQ(AudioProcessor::loadAudio(file, {}, 0.0, 30.0).frameLength(), 480000u);
  EXPECT_EQ(file.framePosition(), 480000);  // nothing past the end time was decoded
  EXPECT_FALSE(file.atEnd());
  // From inside the first stretch across into the second.
  const auto across = AudioProcessor::loadAudioAsFloatArray(path, {}, 590.0, 620.0);
  EXPECT_TRUE(across == std::vector<float>(expected.begin() + 590 * 16000, expected.begin() + 620 * 16000));
}

TEST(MurmelnAudio, FilesThatLieOrMakeNoSenseGiveAClearAnswer) {
  testsupport::TempDir dir;
  DebugLines log;
  // A header that claims about six hours for one second of audio: the audio that is there, read
  // once, in one stretch.
  const auto liar = dir.path() / "liar.wav";
  testsupport::writeWav16(liar, testsupport::tone(440.0, 1.0, 48000, 2, 0.5), 48000, 2);
  patch32(liar, 4, 0xFFFFFFF0u);
  patch32(liar, 40, 0xFFFFFFC0u);
  const auto samples = AudioProcessor::loadAudioAsFloatArray(liar);
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 40.0);
  const auto lines = log.take();
  EXPECT_EQ(DebugLines::countStarting(lines, "Audio source details"), 1u);
  EXPECT_NEAR(static_cast<double>(AudioProcessor::loadAudio(liar).frameLength()), 16000.0, 40.0);

  // A stream of rate 0, something that is not audio, and no file at all.
  const auto zeroRate = dir.path() / "zero.wav";
  testsupport::writeWav16(zeroRate, testsupport::tone(440.0, 1.0, 16000, 1, 0.5), 16000, 1);
  patch32(zeroRate, 24, 0);
  patch32(zeroRate, 28, 0);
  const auto text = dir.path() / "notes.wav";
  std::ofstream(text) << "not audio at all\n";
  for (const auto& path : {zeroRate, text}) {
    SCOPED_TRACE(path.filename().string());
    try {
      (void)AudioProcessor::loadAudioAsFloatArray(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.filename().string()));
    }
  }
  try {
    (void)AudioProcessor::loadAudio(dir.path() / "absent.wav");
    ADD_FAILURE() << "loaded";
  } catch (const WhisperError& e) {
    EXPECT_EQ(std::string(e.what()), "Resource path does not exist " + (dir.path() / "absent.wav").string());
  }
}

TEST(MurmelnAudio, PathsLoadInParallelWithOneOutcomeEach) {
  testsupport::TempDir dir;
  testsupport::writeWav16(dir.path() / "a.wav", testsupport::tone(440.0, 1.0, 16000, 1, 0.5), 16000, 1);
  testsupport::writeWav16(dir.path() / "c.wav", testsupport::tone(440.0, 2.0, 22050, 1, 0.5), 22050, 1);
  const auto outcomes = AudioProcessor::loadAudio({dir.path() / "a.wav", dir.path() / "b.wav", dir.path() / "c.wav"});
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(outcomes[0]));
  EXPECT_EQ(std::get<std::vector<float>>(outcomes[0]), testsupport::readWav16(dir.path() / "a.wav").samples);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcomes[1]));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(outcomes[1])), WhisperError);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(outcomes[2]));
  EXPECT_NEAR(static_cast<double>(std::get<std::vector<float>>(outcomes[2]).size()), 32000.0, 40.0);
  auto later = AudioProcessor::loadAudioAsync(dir.path() / "a.wav");
  EXPECT_EQ(bufferSamples(later.get()), std::get<std::vector<float>>(outcomes[0]));
  EXPECT_THROW(AudioProcessor::loadAudioAsync(dir.path() / "b.wav").get(), WhisperError);
}

// The three category signposters writing into recording logs for the life of the test.
struct RecordedSignposts {
  testsupport::RecordedSignposts logs[3] = {testsupport::RecordedSignposts(Logging::TranscribeTask::signposter()),
                                            testsupport::RecordedSignposts(Logging::FeatureExtractor::signposter()),
                                            testsupport::RecordedSignposts(Logging::AudioEncoding::signposter())};
  std::vector<std::string> events(size_t log) const { return logs[log].events(); }
};

TEST(MurmelnAudio, FileEntriesReportLoadingPhasesSignpostsAndTheirLines) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "hello.wav";
  testsupport::writeWav16(path, whisperfixture::makeAudio(15.0, {{10.0, 500.0}}), 16000, 1);
  DebugLines log;
  MurmelnConfig config;
  config.modelFolder = whisperfixture::modelFolder().string();
  config.verbose = true;
  config.logLevel = Logging::LogLevel::debug;
  auto whisper = Murmeln::create(config);
  std::vector<TranscriptionState> states;
  whisper->setTranscriptionStateCallback([&](TranscriptionState s) { states.push_back(s); });

  RecordedSignposts signposts;
  DecodingOptions options;
  options.language = "en";
  auto results = whisper->transcribe(path, options);
  EXPECT_EQ(results.at(0)->text(), "Hello world again.");
  EXPECT_THAT(states, ElementsAre(TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                  TranscriptionState::finished));
  EXPECT_GT(whisper->currentTimings().audioLoading, 0.0);
  // One loop interval around one decode interval per window; one mel and one encoder interval
  // per window; each closed.
  const auto windows = static_cast<size_t>(results[0]->timings().totalEncodingRuns);
  ASSERT_EQ(windows, 2u);
  std::vector<std::string> loop = {"TranscribeAudio begin"}, mel, encoder;
  for (size_t i = 0; i < windows; ++i) {
    loop.insert(loop.end(), {"Decode begin", "Decode end"});
    mel.insert(mel.end(), {"ExtractAudioFeatures begin", "ExtractAudioFeatures end"});
    encoder.insert(encoder.end(), {"EncodeAudio begin", "EncodeAudio end"});
  }
  loop.push_back("TranscribeAudio end");
  EXPECT_EQ(signposts.events(0), loop);
  EXPECT_EQ(signposts.events(1), mel);
  EXPECT_EQ(signposts.events(2), encoder);

  // The batch form and language detection on a multilingual model without a language.
  states.clear();
  whisper->clearState();
  auto batch = whisper->transcribeWithResults(std::vector<std::filesystem::path>{path, path},
                                              DecodingOptions({.detectLanguage = true}));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_GT(whisper->currentTimings().audioLoading, 0.0);
  EXPECT_THAT(states, ElementsAre(TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                  TranscriptionState::finished));
  const auto lines = log.take();
  const char* expected[] = {
      "Loaded text decoder in ",
      "Loaded audio encoder in ",
      "Audio source details - Sample Rate: 16000.0 Hz, Channel Count: 1, Frame Length: 240000, Duration: 15.0s",
      "Audio buffer details - Sample Rate: 16000.0 Hz, Channel Count: 1, Frame Length: 240000, Duration: 15.0s",
      "After loadAudio function - Memory usage: ",
      "Audio loading and convert time: ",
      "Audio Loading and Convert - Memory usage: ",
      "Total Audio Loading and Converting Time: ",
      "Decoder init time: ",
      "Prefill time: ",
      "Prefill prompt: [\"<|startoftranscript|>\", \"<|en|>\", \"<|transcribe|>\", \"<|0.00|>\"]",
      "Decoding seek clips: [(0, 240000)]",
      "Prefill prompt updated to: [\"<|startoftranscript|>\", \"<|en|>\", \"<|transcribe|>\", \"<|0.00|>\"]",
  };
  for (const char* prefix : expected) {
    SCOPED_TRACE(prefix);
    EXPECT_GE(DebugLines::countStarting(lines, prefix), 1u);
  }
  EXPECT_EQ(DebugLines::countStarting(lines, "Total Audio Loading and Converting Time: "), 1u);

  // A failed transcription still reports the end of the work; a file that cannot be loaded ends
  // the call before it starts.
  states.clear();
  DecodingOptions refused;
  refused.temperatureFallbackCount = -1;
  EXPECT_THROW(whisper->transcribe(path, refused), WhisperError);
  EXPECT_THAT(states, ElementsAre(TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                  TranscriptionState::finished));
  states.clear();
  EXPECT_THROW(whisper->transcribe(dir.path() / "absent.wav", options), WhisperError);
  EXPECT_THAT(states, ElementsAre(TranscriptionState::convertingAudio));
  EXPECT_THAT(log.take(), Contains(HasSubstr("Audio loading and convert time: ")));
}

TEST(MurmelnAudio, LanguageDetectionReadsOnlyTheFirstThirtySeconds) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "long.wav";
  testsupport::writeWav16(path, whisperfixture::makeAudio(45.0, {{10.0, 500.0}}), 16000, 1);
  auto whisper = Murmeln::create([] {
    MurmelnConfig config;
    config.modelFolder = whisperfixture::folder("toy-german").string();
    return config;
  }());
  DebugLines log;
  auto [language, probabilities] = whisper->detectLanguage(path);
  EXPECT_EQ(language, "de");
  EXPECT_THAT(log.take(), Contains("Audio buffer details - Sample Rate: 16000.0 Hz, Channel Count: 1, Frame Length: 480000, "
                                   "Duration: 30.0s"));
}

TEST(MurmelnAudio, SignpostsCloseWhenTheRunFails) {
  auto whisper = Murmeln::create([] {
    MurmelnConfig config;
    config.modelFolder = whisperfixture::modelFolder().string();
    return config;
  }());
  RecordedSignposts signposts;
  auto task = std::make_shared<TranscribeTask>(TranscriptionTimings{}, nullptr, whisper->audioProcessor(),
                                               whisper->audioEncoder(), whisper->featureExtractor(),
                                               whisper->segmentSeeker(), whisper->textDecoder(), whisper->tokenizer());
  DecodingOptions refused;
  refused.temperatureFallbackCount = -1;
  EXPECT_THROW(task->run(whisperfixture::makeAudio(5.0, {}), refused, {}), WhisperError);
  EXPECT_THAT(signposts.events(0), ElementsAre("TranscribeAudio begin", "TranscribeAudio end"));
}

}  // namespace
}  // namespace murmeln
