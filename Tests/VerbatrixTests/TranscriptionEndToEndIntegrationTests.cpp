// A recorded call becomes a transcript: the coordinator records both sides on a private sound
// server, the user keeps the recording, the call ends, the merge is transcribed with Parakeet and
// the diarizer (fixture models served by a loopback hub, the speech models in their makers'
// published layouts) into "<ts>_transcript.srt", and so it is with the default recognizer, Whisper
// small. The folder watcher transcribes a merged file left from an earlier run, with Parakeet and
// with GigaAM; a hub that is down, an interrupted fetch and a missing file each give one error,
// keep the recording and leave no model that counts as present. With summaries on, the scripted
// language model from the same hub adds
// "<ts>_summary.md"; a language model out of reach gives one error and keeps the transcript.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioHost.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"
#include "Tests/VerbatrixTests/GigaAMTones.hpp"
#include "Tests/VerbatrixTests/PipelineErrors.hpp"
#include "Tests/VerbatrixTests/SoundServerApp.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Tests/VerbatrixTests/TranscriptionFakes.hpp"
#include "Verbatrix/App.hpp"
#include "Verbatrix/Recording/AudioMerger.hpp"
#include "Verbatrix/Recording/MicRecorder.hpp"
#include "Verbatrix/Recording/RecordingSession.hpp"
#include "Verbatrix/Recording/SystemAudioCapture.hpp"
#include "CorvaneAudio/ASR/AsrModels.hpp"
#include "Verbatrix/Transcription/CorvaneEngines.hpp"
#include "Verbatrix/Transcription/GigaAMSpeechRecognizer.hpp"
#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"
#include "Verbatrix/Transcription/SRT.hpp"
#include "Verbatrix/Transcription/TranscriptionUtils.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testsupport::LoopbackHub;
using testsupport::PulseServer;

constexpr const char* kParakeetRepo = "istupakov/parakeet-tdt-0.6b-v3-onnx";
constexpr const char* kGigaamRepo = "istupakov/gigaam-v3-onnx";

// The speech models as the hub serves them: the recognizers' flat published repositories (their
// graphs through the hub's redirect to its content server) and the diarizer's three.
void serveSpeechModels(const LoopbackHub& hub) {
  hub.addTree(kParakeetRepo, "", testsupport::fixturesDir() / "parakeet" / "published");
  const fs::path gigaam = testsupport::fixturesDir() / "gigaam";
  for (const char* name : {"v3_ctc.int8.onnx", "v3_vocab.txt"}) hub.addTree(kGigaamRepo, name, gigaam / name);
  const fs::path diarizer = testsupport::fixturesDir() / "diarizer-published" / "hub";
  for (const char* repo : {"onnx-community/pyannote-segmentation-3.0", "Wespeaker/wespeaker-voxceleb-resnet34-LM",
                           "pyannote/speaker-diarization-community-1"})
    hub.addTree(repo, "", diarizer / repo);
  hub.serveLinked({".onnx", ".onnx.data", ".npz"});
}

// A deep and a high voice, as the fixture diarizer tells them apart.
fs::path voice(const fs::path& dir, const std::string& name, bool low, const std::string& text) {
  const fs::path wav = dir / (name + ".wav");
  testsupport::speakVoiceToWav(text, low, 48000, wav);
  return wav;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> filesEndingWith(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
  return out;
}

void makeOld(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// One call: the remote utterances to the speakers, then the local one to the microphone; the user
// keeps the recording and the call ends.
void recordCall(const PulseServer& server, App& app, const std::vector<fs::path>& remote, const fs::path& local) {
  auto call = server.recordFromMicrophone();
  ASSERT_TRUE(eventually([&] { return app.state() == App::State::recording; }, 15.0));
  for (const auto& wav : remote) ASSERT_EQ(server.playToSpeakers(wav).wait(30.0), 0);
  ASSERT_EQ(server.playToMicrophone(local).wait(30.0), 0);
  app.confirmRecording();
  ASSERT_TRUE(eventually([&] { return app.recordingConfirmed(); }, 5.0));
  call.terminate();
  ASSERT_TRUE(eventually([&] { return app.state() == App::State::idle; }, 20.0));
}

// The first file of `dir` whose name ends with `suffix`, waiting up to `seconds` for one.
fs::path awaitFileEndingWith(const fs::path& dir, const std::string& suffix, double seconds) {
  fs::path file;
  eventually(
      [&] {
        const auto found = filesEndingWith(dir, suffix);
        if (!found.empty()) file = found.front();
        return !file.empty();
      },
      seconds);
  return file;
}

// Whisper's scripted exports hear sine tones (Tests/Fixtures/fixtures_whisper.py): 500 Hz is "Hello
// world again.", 1000 Hz "Good morning everyone!" and 2000 Hz "See you soon.", each the first
// utterance of the 30 s window that starts after the one before it, its words running 1.9 s from
// the tone's onset. A remote utterance carries one of the two espeak-ng voices the published
// diarizer tells apart, starting just after its tone (the recognizer's onset is the tone's) and
// over by the end of the script's words (the next window opens on the next tone). The deep voice
// takes the 2000 Hz tone: 1000 Hz falls in the band whose low share marks a deep voice. The tone
// fades in and out over 10 ms: a hard edge is a click whose flat spectrum the diarizer's pitch
// score reads as a deep voice. The tone starts `onset` seconds into the file.
fs::path toneUtterance(const fs::path& dir, const std::string& name, double frequency,
                       std::optional<bool> low = std::nullopt, const std::string& text = "", double onset = 0.5) {
  constexpr int kRate = 48000;
  const auto at = [](double seconds) { return static_cast<size_t>(seconds * kRate); };
  std::vector<float> samples(at(onset + 2.5), 0.0f);
  const size_t tone = at(low.has_value() ? 0.5 : 1.5), ramp = at(0.01);
  for (size_t i = 0; i < tone; ++i) {
    const size_t edge = std::min(i, tone - 1 - i);
    const double gain = edge < ramp ? 0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(edge) + 0.5) / ramp) : 1.0;
    samples[at(onset) + i] = static_cast<float>(gain * 0.3 * std::sin(2 * M_PI * frequency * i / kRate));
  }
  if (low) {
    const fs::path said = dir / (name + "-voice.wav");
    testsupport::speakVoiceToWav(text, *low, kRate, said);
    const auto voice = testsupport::readWav16(said).mono();
    size_t first = 0;
    while (first < voice.size() && std::fabs(voice[first]) < 0.003f) ++first;
    const size_t start = at(onset + 0.05), length = at(1.4);
    for (size_t i = 0; i < length && first + i < voice.size(); ++i) samples[start + i] += 0.6f * voice[first + i];
  }
  const fs::path wav = dir / (name + ".wav");
  testsupport::writeWav16(wav, samples, kRate, 1);
  return wav;
}

// The application started over the sound server, keeping every error it reports as "title: message".
struct RunningApp : testing::SoundServerApp {
  std::mutex lock;
  std::vector<std::string> reported;

  RunningApp(const Config& config, const std::shared_ptr<platform::AudioHost>& host) : SoundServerApp(config, host) {
    app->setOnError([this](const std::string& title, const std::string& message) {
      std::lock_guard guard(lock);
      reported.push_back(title + ": " + message);
    });
    app->start();
  }
  std::vector<std::string> errors() {
    std::lock_guard guard(lock);
    return reported;
  }
  // Waits until the pipeline has nothing running.
  bool idle() {
    auto pipeline = app->pipelineForTesting();
    return eventually([&] { return !app->queue().sync([&] { return pipeline->status().busy(); }); }, 30.0);
  }
};

TEST(TranscriptionEndToEnd, ACallBecomesATranscriptWithYouAndTheRemoteSpeakers) {
  testing::TemporaryHome home;
  LoopbackHub hub;
  serveSpeechModels(hub);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  PulseServer server;
  server.exportToThisProcess();
  auto host = platform::AudioHost::connect("Verbatrix");
  const fs::path speech = server.runtimeDir();
  const auto remoteLow = voice(speech, "low", true, "the quick brown fox jumps over the lazy dog near the river bank");
  const auto remoteHigh = voice(speech, "high", false, "she sells sea shells by the sea shore every single morning");
  // The local user speaks in the high voice, which the fixture recognizer hears most readily.
  const auto local = voice(speech, "local", false,
                           "yes I can hear you very well, so let us begin the weekly meeting right now");

  Config config;
  config.outputDirectory = (home.path() / "Calls").string();
  config.gracePeriodSeconds = 1.0;
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::parakeet;
  fs::create_directories(config.outputDirectory);

  // A recording merged in an earlier run and never transcribed.
  const fs::path leftover = fs::path(config.outputDirectory) / "2020-01-01_09-00-00_merged.m4a";
  AudioMerger().merge(local.string(), remoteLow.string(), leftover.string());
  makeOld(leftover);

  RunningApp running(config, host);
  auto& app = running.app;

  // The watcher takes up the earlier recording at its first scan.
  const fs::path leftoverTranscript = fs::path(config.outputDirectory) / "2020-01-01_09-00-00_transcript.srt";
  ASSERT_TRUE(eventually([&] { return fs::exists(leftoverTranscript); }, 120.0));

  ASSERT_NO_FATAL_FAILURE(recordCall(server, *app, {remoteLow, remoteHigh}, local));

  fs::path transcript;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& t : filesEndingWith(config.outputDirectory, "_transcript.srt"))
          if (t != leftoverTranscript) transcript = t;
        return !transcript.empty();
      },
      180.0));
  const std::string stem = transcript.filename().string().substr(0, transcript.filename().string().size() - 15);
  EXPECT_TRUE(fs::exists(transcript.parent_path() / (stem + "_merged.m4a"))) << "beside its recording";
  const std::string text = readFile(transcript);
  SCOPED_TRACE(text);
  EXPECT_NE(text.find("] "), std::string::npos);
  EXPECT_NE(text.find("[You] "), std::string::npos) << "the microphone's words are the local user's";
  EXPECT_NE(text.find("[S1] "), std::string::npos) << "the remote side is diarized";
  EXPECT_NE(text.find("[S2] "), std::string::npos) << "two remote voices, two speakers";
  EXPECT_EQ(running.errors(), std::vector<std::string>{});
  app->stop(true);
}

TEST(TranscriptionEndToEnd, WithWhisperSmallFromItsPublishedExportACallHasYouAndTheRemoteSpeakers) {
  testing::TemporaryHome home;
  LoopbackHub hub;
  serveSpeechModels(hub);
  const std::string whisper = "onnx-community/whisper-small_timestamped";
  hub.addTree(whisper, "", testsupport::fixturesDir() / "whisper_published" / whisper);
  hub.serveLinked({".onnx", ".onnx_data"});
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  PulseServer server;
  server.exportToThisProcess();
  auto host = platform::AudioHost::connect("Verbatrix");
  const fs::path dir = server.runtimeDir();
  // The diarizer's 10 s windows start every 2 s: the first voice, 2.5 s in, lies in two of them as
  // the second does in several. A voice heard in one window alone gives one embedding, and the
  // clustering folds a speaker of one embedding into the other.
  const auto remoteHigh = toneUtterance(dir, "high", 1000.0, false, "she sells sea shells", 2.5);
  const auto remoteLow = toneUtterance(dir, "low", 2000.0, true, "the quick brown fox");
  const auto local = toneUtterance(dir, "local", 500.0);

  Config config;
  config.outputDirectory = (home.path() / "Calls").string();
  config.gracePeriodSeconds = 1.0;
  config.transcriptionEnabled = true;
  ASSERT_EQ(config.sttModel, STTModel::whisperSmall) << "the default recognizer";
  fs::create_directories(config.outputDirectory);
  RunningApp running(config, host);
  auto& app = running.app;

  ASSERT_NO_FATAL_FAILURE(recordCall(server, *app, {remoteHigh, remoteLow}, local));
  const fs::path transcript = awaitFileEndingWith(config.outputDirectory, "_transcript.srt", 180.0);
  ASSERT_FALSE(transcript.empty());
  const auto cues = SRTParser::parseFile(transcript).segments;
  SCOPED_TRACE(readFile(transcript));
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].text, "Good morning every one!");
  EXPECT_EQ(cues[1].text, "See you soon.");
  EXPECT_EQ(cues[2].text, "Hello world again.");
  EXPECT_EQ(cues[2].speaker, "You") << "the microphone's words are the local user's";
  EXPECT_EQ((std::set<std::string>{cues[0].speaker, cues[1].speaker}), (std::set<std::string>{"S1", "S2"}))
      << "two remote voices, two speakers";
  EXPECT_EQ(running.errors(), std::vector<std::string>{});
  app->stop(true);
}

// Three turns of two remote voices as the fixture models hear them: tone bursts that the
// recognizer reads as words (one per 0.08 s frame), high for one voice and low for the other, with
// pauses between the turns. The second and third turns open with a second of voice that the
// recognizer makes no words of (a hum between its word tones), as a speaker's first sounds often
// are. Every word carries its own turn's speaker: the last word of a turn must not stretch over
// the pause into the next turn.
TEST(TranscriptionEndToEnd, ATurnsLastWordKeepsItsSpeaker) {
  testing::TemporaryHome home;
  // The turns are tones: the own format's fixture diarizer tells them apart by pitch, the
  // published one's embedding is matched to espeak-ng's two voices.
  testsupport::ScopedEnv ownDiarizer(platform::modelhub::sourceOverrideVariable("pyannote-segmentation-3.0"), "bundles");
  LoopbackHub hub;
  serveSpeechModels(hub);
  hub.addTree("CorvaneInference/speaker-diarization-coreml", "",
              testsupport::fixturesDir() / "diarizer" / "speaker-diarization-coreml");
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  constexpr int kFrame = 1280;  // samples of one recognizer frame at 16 kHz
  struct Turn {
    int from, to;  // frames
    bool low;
    int hum;  // frames without words at the start
  };
  const Turn turns[] = {{12, 62, false, 0}, {100, 150, true, 12}, {190, 240, false, 12}};  // 20.8 s in all
  std::vector<float> track(260 * kFrame, 0.0f);
  for (const auto& turn : turns) {
    for (int f = turn.from; f < turn.to; ++f) {
      // Word tones are whole multiples of 50 Hz from 150 Hz (token k at 12.5 * (8 + 4k) Hz); the hum
      // lies between them. Token 1 (150 Hz) said again and again is a loud burst; tokens 5..10
      // (300-550 Hz) alternate.
      const int token = turn.low ? 1 : 5 + f % 6;
      const bool hum = f < turn.from + turn.hum;
      const double hz = hum ? (turn.low ? 100.0 : 325.0) : 12.5 * (8 + 4 * token);
      const double amplitude = turn.low && !hum ? 0.9 : 0.5;
      for (int n = 0; n < kFrame; ++n)
        track[static_cast<size_t>(f * kFrame + n)] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * n / 16000));
    }
  }
  CorvaneSpeechRecognizer recognizer;
  CorvaneSpeakerDiarizer diarizer;
  recognizer.loadModels();
  diarizer.loadModels();
  const auto words = recognizer.transcribe(track, 16000);
  const auto labels = SpeakerAttribution::assignSpeakerLabels(words, diarizer.diarize(track, 16000));
  ASSERT_EQ(labels.size(), words.size());
  std::vector<std::vector<std::string>> byTurn(std::size(turns));
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].text + " at " + std::to_string(words[i].startTime) + " to " + std::to_string(words[i].endTime));
    bool placed = false;
    for (size_t t = 0; t < std::size(turns); ++t) {
      if (words[i].startTime >= turns[t].from * 0.08 - 1e-6 && words[i].startTime < turns[t].to * 0.08) {
        byTurn[t].push_back(labels[i]);
        placed = true;
      }
    }
    EXPECT_TRUE(placed) << "a word where nothing was said";
  }
  for (size_t t = 0; t < std::size(turns); ++t) {
    SCOPED_TRACE("turn " + std::to_string(t));
    ASSERT_EQ(byTurn[t].size(), static_cast<size_t>(turns[t].to - turns[t].from - turns[t].hum));
    EXPECT_NE(byTurn[t].front(), "Unknown");
    for (const auto& label : byTurn[t]) EXPECT_EQ(label, byTurn[t].front());
  }
  EXPECT_NE(byTurn[0].front(), byTurn[1].front()) << "two voices";
  EXPECT_EQ(byTurn[0].front(), byTurn[2].front());
}

TEST(TranscriptionEndToEnd, GigaAMTranscribesARecordingFromItsPublishedFiles) {
  testing::TemporaryHome home;
  LoopbackHub hub;
  serveSpeechModels(hub);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::ScratchDir speech("gigaam-call");
  std::vector<float> local, remote;
  testing::sayLetters(local, 1.0, {"д", "о", "м", " ", "д", "а"}, 48000);
  testing::sayLetters(remote, 4.0, {"к", "о", "т"}, 48000);
  local.resize(8 * 48000, 0.0f);
  remote.resize(8 * 48000, 0.0f);
  testsupport::writeWav16(speech / "local.wav", local, 48000, 1);
  testsupport::writeWav16(speech / "remote.wav", remote, 48000, 1);

  Config config;
  config.outputDirectory = (home.path() / "Calls").string();
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::gigaam;
  fs::create_directories(config.outputDirectory);
  const fs::path merged = fs::path(config.outputDirectory) / "2020-01-01_09-00-00_merged.m4a";
  AudioMerger().merge((speech / "local.wav").string(), (speech / "remote.wav").string(), merged.string());
  makeOld(merged);

  PulseServer server;
  server.exportToThisProcess();
  RunningApp running(config, platform::AudioHost::connect("Verbatrix"));
  const fs::path transcript = fs::path(config.outputDirectory) / "2020-01-01_09-00-00_transcript.srt";
  ASSERT_TRUE(eventually([&] { return fs::exists(transcript); }, 120.0));
  const std::string text = readFile(transcript);
  SCOPED_TRACE(text);
  EXPECT_NE(text.find("[You] дом да"), std::string::npos) << "the microphone's words";
  EXPECT_NE(text.find("кот"), std::string::npos) << "the remote side's";
  EXPECT_EQ(running.errors(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(platform::dataHome() / "Verbatrix" / "GigaAM" / "v3_ctc.mlmodelc" / "coremldata.bin"));
  running.app->stop(true);
}

// Whatever stops the speech model's download, the user hears of it once, the recording stays as it
// was and nothing is left that a later load would take for the model.
TEST(TranscriptionEndToEnd, AFailedModelDownloadGivesOneErrorAndKeepsTheRecording) {
  struct Case {
    const char* name;
    STTModel model;
    std::function<void(const LoopbackHub&)> setUp;
    bool hubDown;
    std::string mentions;  // the error names what failed
  } cases[] = {
      {"a hub that is down", STTModel::parakeet, [](const LoopbackHub&) {}, true, ""},
      {"an interrupted fetch", STTModel::parakeet,
       [](const LoopbackHub& hub) {
         hub.setRules({{.path = LoopbackHub::contentPath(kParakeetRepo, "encoder-model.int8.onnx"),
                        .body = std::string(700, 'x'), .cut = true}});
       },
       false, "encoder-model.int8.onnx"},
      {"a content server that flips a bit", STTModel::parakeet,
       [](const LoopbackHub& hub) {
         hub.setRules({{.path = LoopbackHub::contentPath(kParakeetRepo, "encoder-model.int8.onnx"), .flip = 100}});
       },
       false, "encoder-model.int8.onnx: its SHA-256 is "},
      {"a missing file", STTModel::parakeet,
       [](const LoopbackHub& hub) { fs::remove(hub.root() / kParakeetRepo / "decoder_joint-model.int8.onnx"); }, false,
       "decoder_joint-model.int8.onnx"},
      {"GigaAM: a hub that is down", STTModel::gigaam, [](const LoopbackHub&) {}, true, ""},
      {"GigaAM: an interrupted fetch", STTModel::gigaam,
       [](const LoopbackHub& hub) {
         hub.setRules({{.path = LoopbackHub::contentPath(kGigaamRepo, "v3_ctc.int8.onnx"),
                        .body = std::string(700, 'x'), .cut = true}});
       },
       false, "v3_ctc.int8.onnx"},
      {"GigaAM: a missing file", STTModel::gigaam,
       [](const LoopbackHub& hub) { fs::remove(hub.root() / kGigaamRepo / "v3_vocab.txt"); }, false, "v3_vocab.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryHome home;
    LoopbackHub hub;
    serveSpeechModels(hub);
    c.setUp(hub);
    testsupport::ScopedEnv registry("REGISTRY_URL", c.hubDown ? testsupport::unreachableLoopbackURL() : hub.baseURL());
    testsupport::ScratchDir speech("failed-download");
    const fs::path wav = speech / "speech.wav";
    testsupport::speakToWav("nobody will transcribe this", wav);

    Config config;
    config.outputDirectory = (home.path() / "Calls").string();
    config.transcriptionEnabled = true;
    config.sttModel = c.model;
    fs::create_directories(config.outputDirectory);
    const fs::path merged = fs::path(config.outputDirectory) / "2020-01-01_09-00-00_merged.m4a";
    const fs::path second = fs::path(config.outputDirectory) / "2020-01-02_09-00-00_merged.m4a";
    AudioMerger().merge(wav.string(), wav.string(), merged.string());
    fs::copy_file(merged, second);
    makeOld(merged);
    makeOld(second);
    const auto size = fs::file_size(merged);

    testing::LogRecorder log;
    PulseServer server;
    server.exportToThisProcess();
    RunningApp running(config, platform::AudioHost::connect("Verbatrix"));
    auto& app = running.app;
    ASSERT_TRUE(eventually([&] { return log.containsPrefix("[Pipeline] Transcription model loading failed: "); }, 120.0));
    // Later scans find nothing new to try: the menu is not left busy and no second error comes.
    ASSERT_TRUE(running.idle());
    app->drainQueue();
    const auto errors = running.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Model Download Failed: ")) << errors[0];
    EXPECT_NE(errors[0].find(c.mentions), std::string::npos) << errors[0];
    EXPECT_EQ(fs::file_size(merged), size) << "the recording is kept as it was";
    EXPECT_TRUE(fs::exists(second));
    EXPECT_FALSE(fs::exists(fs::path(config.outputDirectory) / "2020-01-01_09-00-00_transcript.srt"));
    const fs::path cache = corvane::AsrModels::defaultCacheDirectory();
    EXPECT_FALSE(corvane::AsrModels::modelsExist(cache));
    for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"})
      EXPECT_FALSE(fs::exists(cache / bundle)) << bundle << " would count as present";
    EXPECT_FALSE(fs::exists(GigaAMSpeechRecognizer::Settings::defaults().cacheDir / GigaAMSpeechRecognizer::bundleName));
    app->stop(false);
  }
}

// The diarizer's published embedding graph downloads but does not fit the pooling we put in its
// place: the user reads of a model that cannot be loaded, not of a download or the network.
TEST(TranscriptionEndToEnd, AnEmbeddingGraphThatDoesNotFitIsALoadFailure) {
  testing::TemporaryHome home;
  LoopbackHub hub;
  serveSpeechModels(hub);
  fs::copy_file(testsupport::fixturesDir() / "diarizer-published" / "oracle" / "mean_only.onnx",
                hub.root() / "Wespeaker" / "wespeaker-voxceleb-resnet34-LM" / "voxceleb_resnet34_LM.onnx",
                fs::copy_options::overwrite_existing);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::TempDir folder;
  const fs::path merged = folder.path() / "2020-01-01_09-00-00_merged.m4a";
  std::ofstream(merged) << "the recording";

  Config config;
  config.outputDirectory = folder.path().string();
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::parakeet;
  const auto result = testing::transcribeUntilAnError(config, merged, 120.0);
  ASSERT_TRUE(result.settled);
  const auto& seen = result.shown;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "Model Load Failed");
  EXPECT_NE(seen[0].second.find("voxceleb_resnet34_LM.onnx"), std::string::npos) << seen[0].second;
  const auto& active = result.active;
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].kind, AppErrorKind::modelLoadFailed);
  EXPECT_EQ(readFile(merged), "the recording");
}

// The scripted summary model (its every reply is one fixed text) under the default model's id.
std::string serveSummaryModel(const LoopbackHub& hub) {
  const std::string repo = Config::defaultSummaryModel;
  hub.addTree(repo, "", testsupport::fixturesDir() / "summary" / "scripted");
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
    hub.addTree(repo, name, testsupport::depsDir() / "tokenizers" / "qwen3" / name);
  const auto script = nlohmann::json::parse(readFile(testsupport::fixturesDir() / "summary" / "script.json"));
  return script.at("text").get<std::string>();
}

TEST(SummaryEndToEnd, ACallEndsAsRecordingTranscriptAndSummary) {
  testing::TemporaryHome home;
  LoopbackHub hub;
  serveSpeechModels(hub);
  const std::string script = serveSummaryModel(hub);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  PulseServer server;
  server.exportToThisProcess();
  auto host = platform::AudioHost::connect("Verbatrix");
  const fs::path speech = server.runtimeDir();
  const auto remote = voice(speech, "low", true, "the quick brown fox jumps over the lazy dog near the river bank");
  const auto local = voice(speech, "local", false, "yes I can hear you very well, so let us begin the meeting");

  Config config;
  config.outputDirectory = (home.path() / "Calls").string();
  config.gracePeriodSeconds = 1.0;
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::parakeet;
  config.summaryEnabled = true;
  fs::create_directories(config.outputDirectory);
  RunningApp running(config, host);
  auto& app = running.app;

  ASSERT_NO_FATAL_FAILURE(recordCall(server, *app, {remote}, local));
  const fs::path summary = awaitFileEndingWith(config.outputDirectory, "_summary.md", 300.0);
  ASSERT_FALSE(summary.empty());
  const std::string name = summary.filename().string();
  const std::string stem = name.substr(0, name.size() - std::string("_summary.md").size());
  EXPECT_TRUE(fs::exists(summary.parent_path() / (stem + "_merged.m4a")));
  EXPECT_TRUE(fs::exists(summary.parent_path() / (stem + "_transcript.srt")));
  // The meeting template's summary, and the same reply once more as its action items.
  EXPECT_EQ(readFile(summary), script + "\n\n---\n\n## Action Items\n\n" + script);
  auto pipeline = app->pipelineForTesting();
  ASSERT_TRUE(eventually([&] { return !app->queue().sync([&] { return pipeline->status().busy(); }); }, 30.0));
  EXPECT_EQ(running.errors(), std::vector<std::string>{});
  app->stop(true);
}

TEST(SummaryEndToEnd, ALanguageModelOutOfReachGivesOneErrorAndKeepsTheTranscript) {
  testing::TemporaryHome home;
  LoopbackHub hub;
  serveSpeechModels(hub);
  // The speech models come from the hub; every request for the language model is sent on to an
  // address where nothing listens.
  const std::string repo = Config::defaultSummaryModel;
  hub.setRules({{.path = "/api/models/" + repo, .prefix = true, .status = 302,
                 .redirect = testsupport::unreachableLoopbackURL() + "/x"},
                {.path = "/" + repo + "/", .prefix = true, .status = 302,
                 .redirect = testsupport::unreachableLoopbackURL() + "/x"}});
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::ScratchDir speech("summary-out-of-reach");
  const fs::path wav = speech / "speech.wav";
  testsupport::speakToWav("the budget was approved and the release ships on friday", wav);

  Config config;
  config.outputDirectory = (home.path() / "Calls").string();
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::parakeet;
  config.summaryEnabled = true;
  fs::create_directories(config.outputDirectory);
  const fs::path merged = fs::path(config.outputDirectory) / "2020-01-01_09-00-00_merged.m4a";
  AudioMerger().merge(wav.string(), wav.string(), merged.string());
  makeOld(merged);

  testing::LogRecorder log;
  PulseServer server;
  server.exportToThisProcess();
  RunningApp running(config, platform::AudioHost::connect("Verbatrix"));
  auto& app = running.app;
  ASSERT_TRUE(eventually([&] { return log.containsPrefix("[Pipeline] Summarization failed: "); }, 300.0));
  ASSERT_TRUE(running.idle());
  // Later scans leave the recording alone until its cooldown has passed.
  auto pipeline = app->pipelineForTesting();
  app->queue().sync([&] { pipeline->scanStep(config); });
  app->drainQueue();
  EXPECT_EQ(running.errors(), std::vector<std::string>{"Summarization Failed: Failed to download model " + repo +
                                                       ". Check internet connection. If problem persists, clear cache: "
                                                       "rm -rf '" + (home.path() / ".cache" / "models" / repo).string() +
                                                       "'"});
  EXPECT_TRUE(fs::exists(fs::path(config.outputDirectory) / "2020-01-01_09-00-00_transcript.srt"));
  EXPECT_TRUE(fs::exists(merged));
  EXPECT_FALSE(fs::exists(fs::path(config.outputDirectory) / "2020-01-01_09-00-00_summary.md"));
  app->stop(false);
}

}  // namespace
}  // namespace verbatrix
