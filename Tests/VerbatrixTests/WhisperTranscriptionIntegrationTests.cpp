// The Whisper engine in the application: the scripted exports in the published layout (Tests/
// Fixtures/fixtures_whisper_published.py) served by a loopback hub under the published ids, run
// through the merged-track strategy and the transcriber into an SRT file; and an unreachable hub
// through the post-recording pipeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "Murmeln/Core/WhisperError.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Tests/MurmelnTests/WhisperFixture.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/VerbatrixTests/PipelineErrors.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Tests/VerbatrixTests/TranscriptionFakes.hpp"
#include "Verbatrix/Transcription/MurmelnSpeechRecognizer.hpp"
#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"
#include "Verbatrix/Transcription/SRT.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"
#include "Verbatrix/Transcription/Transcriber.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeDiarizer;
using testing::FakeExtractor;
using testsupport::LoopbackHub;

constexpr const char* kSmall = "onnx-community/whisper-small_timestamped";
constexpr const char* kTurbo = "onnx-community/whisper-large-v3-turbo_timestamped";

// Serves a scripted export as its published repository, the graphs through the hub's redirect.
void serveWhisper(const LoopbackHub& hub, const std::string& repo) {
  hub.addTree(repo, "", testsupport::fixturesDir() / "whisper_published" / repo);
  hub.serveLinked({".onnx", ".onnx_data"});
}

struct Cue {
  std::string speaker, text;
  double start, end;
};

// The fixture's script on a 70 s mix. The microphone is loud during the first utterance only;
// the diarizer hears S1 at the second utterance and S2 at the third.
std::vector<Cue> transcribeScript(const std::string& variant, const std::string& repo,
                                  std::optional<std::string> language, testing::LogRecorder& log,
                                  std::vector<std::string>* progress = nullptr) {
  LoopbackHub hub;
  serveWhisper(hub, repo);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());

  auto recognizer = std::make_shared<MurmelnSpeechRecognizer>(variant, std::move(language));
  EXPECT_THROW(recognizer->transcribe(whisperfixture::makeAudio(1.0), 16000), MurmelnSpeechRecognizerError);
  auto diarizer = std::make_shared<FakeDiarizer>();
  diarizer->segments = {{"S1", 37.5, 40.0}, {"S2", 66.5, 69.5}};
  auto extractor = std::make_shared<FakeExtractor>();
  const auto mix = whisperfixture::makeAudio();
  std::vector<float> mic(mix.size(), 0.0f);
  std::fill(mic.begin() + 9 * 16000, mic.begin() + 12 * 16000, 0.1f);
  extractor->tracks = {{0, mix}, {1, mic}, {2, mix}};
  auto transcriber =
      Transcriber::create(std::make_shared<MergedTrackPipeline>(recognizer, diarizer, 0.01f), extractor);
  std::mutex mutex;
  transcriber->setOnProgress([&](const PipelineProgress& p) {
    std::lock_guard lock(mutex);
    if (progress) progress->push_back(p.compactText());
  });
  transcriber->startLoadingModels();
  transcriber->waitForModels();
  EXPECT_TRUE(recognizer->isLoaded());

  testsupport::TempDir folder;
  const auto merged = (folder.path() / "2020-01-01_09-00-00_merged.m4a").string();
  transcriber->transcribe(merged);
  const auto parsed = SRTParser::parseFile(Transcriber::transcriptPath(merged));
  std::vector<Cue> cues;
  for (const auto& s : parsed.segments) cues.push_back({s.speaker, s.text, s.startTime, s.endTime});
  transcriber->unloadModels();
  EXPECT_FALSE(recognizer->isLoaded());
  EXPECT_TRUE(log.containsPrefix("[Murmeln] Starting Murmeln transcribe: 70.0s audio, model=" + variant));
  EXPECT_TRUE(log.containsPrefix("[Murmeln] Murmeln transcribe done: "));
  return cues;
}

void expectScriptedCues(const std::vector<Cue>& cues) {
  // Word times are the package's, rounded to the millisecond (and cut to it in the file). The
  // fixture ends a segment inside "everyone", so the word's two halves are two words.
  const std::vector<Cue> expected = {
      {"You", "Hello world again.", 9.98, 11.78},
      {"S1", "Good morning every one!", 37.98, 39.78},
      {"S2", "See you soon.", 67.18, 68.98},
  };
  ASSERT_EQ(cues.size(), expected.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cues[i].speaker, expected[i].speaker);
    EXPECT_EQ(cues[i].text, expected[i].text);
    EXPECT_NEAR(cues[i].start, expected[i].start, 0.0015);
    EXPECT_NEAR(cues[i].end, expected[i].end, 0.0015);
  }
}

TEST(WhisperTranscription, ScriptedWordsBecomeCuesWithTheirTimesAndSpeakers) {
  testing::TemporaryHome home;
  testsupport::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  testing::LogRecorder log;
  std::vector<std::string> progress;
  const auto cues = transcribeScript("openai_whisper-small", kSmall, "en", log, &progress);
  expectScriptedCues(cues);
  EXPECT_TRUE(fs::exists(home.path() / ".cache" / "models" / kSmall / "fp32" / "tokenizer.json"))
      << "downloaded into the user's cache";
  // Three windows of the 70 s mix.
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Transcribing 33%"), progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Transcribing 66%"), progress.end());
  EXPECT_FALSE(log.containsPrefix("[Murmeln] Detected language: "));
}

TEST(WhisperTranscription, WithoutALanguageTheModelDetectsIt) {
  testing::TemporaryHome home;
  testsupport::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  testing::LogRecorder log;
  const auto cues = transcribeScript("openai_whisper-large-v3_turbo", kTurbo, std::nullopt, log);
  expectScriptedCues(cues);
  EXPECT_TRUE(log.contains("[Murmeln] Detected language: de"));
}

TEST(WhisperTranscription, AnUnloadStopsADownloadInProgress) {
  testing::TemporaryHome home;
  testsupport::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  auto recognizer = std::make_shared<MurmelnSpeechRecognizer>("openai_whisper-small", "en");
  std::future<void> load;  // outlives the hub: a failing test ends the stall by ending the hub
  LoopbackHub hub;
  serveWhisper(hub, kSmall);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  // The decoder's graph comes from the content server, and hangs halfway.
  const std::string files = LoopbackHub::contentPath(kSmall, "onnx/decoder_model_merged.onnx");
  hub.setRules({{.path = files, .body = std::string(4096, 'x'), .stall = true}});

  load = std::async(std::launch::async, [&] { recognizer->loadModels(); });
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : hub.requests())
          if (r.path.starts_with(files)) return true;
        return false;
      },
      60.0));
  recognizer->unloadModels();
  ASSERT_EQ(load.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the download went on";
  EXPECT_THROW(load.get(), murmeln::CancellationError);
  EXPECT_FALSE(recognizer->isLoaded()) << "nothing is loaded after the unload";
}

TEST(WhisperTranscription, AnUnreachableHubGivesOneErrorAndKeepsTheRecording) {
  testing::TemporaryHome home;
  testsupport::ScopedEnv registry("REGISTRY_URL", testsupport::unreachableLoopbackURL());
  testsupport::TempDir folder;
  const fs::path merged = folder.path() / "2020-01-01_09-00-00_merged.m4a";
  std::ofstream(merged) << "the recording";

  Config config;
  config.outputDirectory = folder.path().string();
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::whisperSmall;
  // A second recording does not try the failed load again.
  const auto result = testing::transcribeUntilAnError(config, merged, 60.0, 1);
  ASSERT_TRUE(result.settled);
  const auto& seen = result.shown;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "Model Download Failed");
  EXPECT_NE(seen[0].second.find(kSmall), std::string::npos) << "the Whisper model's published repository failed";
  std::ifstream in(merged);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the recording");
  EXPECT_FALSE(fs::exists(folder.path() / "2020-01-01_09-00-00_transcript.srt"));
}

}  // namespace
}  // namespace verbatrix
