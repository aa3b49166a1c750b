#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "Tests/Support/Eventually.hpp"
#include "Platform/Audio/AudioHost.hpp"
#include "Tests/Support/MediaProbe.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/VerbatrixTests/SoundServerApp.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/App.hpp"
#include "Verbatrix/Recording/MicRecorder.hpp"
#include "Verbatrix/Recording/RecordingSession.hpp"
#include "Verbatrix/Recording/SystemAudioCapture.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testsupport::PulseServer;

using testsupport::eventually;

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// Another application opens the microphone, Verbatrix records both sides, the user keeps the
// recording, the call ends, the grace period passes and the merged file appears.
TEST(RecordingEndToEnd, ACallBecomesAMergedRecording) {
  testing::TemporaryHome home;
  PulseServer server;
  server.exportToThisProcess();
  auto host = platform::AudioHost::connect("Verbatrix");
  const auto remote = server.runtimeDir() / "remote.wav", local = server.runtimeDir() / "local.wav";
  testsupport::speakToWav("Good morning, can you hear me?", remote);
  testsupport::speakToWav("Yes, I can hear you well.", local);

  for (const bool keepWAVFiles : {false, true}) {
    SCOPED_TRACE(keepWAVFiles ? "keeping WAV files" : "deleting WAV files");
    Config config;
    config.outputDirectory = (home.path() / (keepWAVFiles ? "kept" : "plain")).string();
    config.keepWAVFiles = keepWAVFiles;
    config.gracePeriodSeconds = 1.0;
    testing::SoundServerApp running(config, host);
    auto& app = running.app;
    app->start();

    auto call = server.recordFromMicrophone();
    ASSERT_TRUE(eventually([&] { return app->state() == App::State::recording; }, 15.0));
    auto remoteSpeech = server.playToSpeakers(remote);
    ASSERT_EQ(remoteSpeech.wait(20.0), 0);
    auto localSpeech = server.playToMicrophone(local);
    ASSERT_EQ(localSpeech.wait(20.0), 0);
    app->confirmRecording();
    ASSERT_TRUE(eventually([&] { return app->recordingConfirmed(); }, 5.0));

    call.terminate();
    ASSERT_TRUE(eventually([&] { return app->state() == App::State::idle; }, 20.0));
    fs::path merged;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& f : filesIn(config.outputDirectory))
            if (f.filename().string().ends_with("_merged.m4a")) merged = f;
          return !merged.empty();
        },
        60.0));
    const auto stem = merged.filename().string().substr(0, merged.filename().string().size() - 11);
    const auto micWav = merged.parent_path() / (stem + "_mic.wav");
    const auto systemWav = merged.parent_path() / (stem + "_system.wav");
    // The WAV files go once the merge is done, unless the settings keep them.
    EXPECT_TRUE(eventually([&] { return fs::exists(micWav) == keepWAVFiles && fs::exists(systemWav) == keepWAVFiles; },
                           10.0));

    const auto facts = testsupport::probeAudioStreams(merged);
    ASSERT_EQ(facts.size(), 3u);
    EXPECT_EQ(facts[0].channels, 2);
    EXPECT_EQ(facts[1].channels, 1);
    EXPECT_EQ(facts[2].channels, 1);
    for (const auto& f : facts) {
      EXPECT_EQ(f.codec, "aac");
      EXPECT_EQ(f.sampleRate, 48000);
      EXPECT_NEAR(double(f.frames), double(facts[0].frames), 1024.0);
    }
    EXPECT_GT(facts[0].frames, 48000) << "the recording holds the call";
    const auto micTrack = testsupport::decodeAudioStream(merged, 1, 48000);
    const auto systemTrack = testsupport::decodeAudioStream(merged, 2, 48000);
    EXPECT_GT(testsupport::rms(micTrack, 0, micTrack.size()), 0.005) << "the local user's speech";
    EXPECT_GT(testsupport::rms(systemTrack, 0, systemTrack.size()), 0.005) << "the remote side's speech";
    EXPECT_TRUE(running.notifier.posted().empty()) << "no error was reported";

    app->stop(false);
  }
}

// Calls in a row: the first is left unanswered until its microphone is released, the second is
// discarded by the user while it still holds the microphone, the third is kept. Only the release
// ends a discard's hold on its call, so the second and third calls are both recorded and only the
// third is merged.
TEST(RecordingEndToEnd, CallsAfterADiscardAreRecorded) {
  testing::TemporaryHome home;
  testing::LogRecorder log;
  PulseServer server;
  server.exportToThisProcess();
  auto host = platform::AudioHost::connect("Verbatrix");
  Config config;
  config.outputDirectory = (home.path() / "out").string();
  config.gracePeriodSeconds = 1.0;
  testing::SoundServerApp running(config, host);
  auto& app = running.app;
  app->start();
  const std::string started = "[App] Recording started";
  auto recorded = [&](int calls) {
    return eventually([&] { return log.count(started) == calls && app->state() == App::State::recording; }, 15.0);
  };

  auto first = server.recordFromMicrophone();
  ASSERT_TRUE(recorded(1));
  first.terminate();
  ASSERT_TRUE(eventually([&] { return log.contains("[App] Unconfirmed recording, auto-discarding on mic deactivation"); },
                         15.0));

  auto second = server.recordFromMicrophone();
  ASSERT_TRUE(recorded(2)) << "the call after a discard on release is recorded";
  app->discardRecording();
  ASSERT_TRUE(eventually([&] { return app->state() == App::State::idle; }, 10.0));
  // Another program joins the discarded call; the monitor looks again and starts nothing.
  const int looks = log.countPrefix("[MicMonitor] checkMicStatus: anyActive=true");
  auto joining = server.recordFromMicrophone();
  ASSERT_TRUE(eventually([&] { return log.countPrefix("[MicMonitor] checkMicStatus: anyActive=true") > looks; }, 10.0));
  app->drainQueue();
  EXPECT_EQ(app->state(), App::State::idle);
  EXPECT_EQ(log.count(started), 2) << "the rest of a discarded call is not recorded";
  second.terminate();
  joining.terminate();
  ASSERT_TRUE(eventually([&] { return log.count("[MicMonitor] Mic deactivation detected") >= 2; }, 15.0));

  auto third = server.recordFromMicrophone();
  ASSERT_TRUE(recorded(3));
  app->confirmRecording();
  ASSERT_TRUE(eventually([&] { return app->recordingConfirmed(); }, 5.0));
  third.terminate();
  std::vector<fs::path> merged;
  ASSERT_TRUE(eventually(
      [&] {
        merged.clear();
        for (const auto& f : filesIn(config.outputDirectory))
          if (f.filename().string().ends_with("_merged.m4a")) merged.push_back(f);
        return !merged.empty() && app->state() == App::State::idle;
      },
      60.0));
  app->stop(false);
  EXPECT_EQ(merged.size(), 1u);
  EXPECT_EQ(filesIn(config.outputDirectory).size(), 1u) << "the discarded calls left no tracks";
}

}  // namespace
}  // namespace verbatrix
