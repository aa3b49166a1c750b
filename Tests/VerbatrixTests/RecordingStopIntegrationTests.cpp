// The end of a call on a real sound server, through the coordinator's own stop order: whatever
// stops the recording, both tracks hold what was played up to the stop and end there together.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "Platform/Audio/AudioHost.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/VerbatrixTests/SoundServerApp.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Tests/VerbatrixTests/TrackEnds.hpp"
#include "Verbatrix/App.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::PulseServer;

constexpr double kHz = 1000, kLevel = 0.3;

std::uintmax_t sizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// A tone plays into the speakers and the microphone at one instant from before the call until
// after its recording stopped: by the call's end (the grace period runs out), from the menu, from
// the menu after the folder was full for a while, or by the sound server going away (the tone ends
// with it, and what the server had not sent yet may be missing from the last few hundredths of a
// second; a few times over, as the server may go at any moment between two of our wakeups).
TEST(RecordingStop, BothTracksHoldTheCallUpToTheStopAndEndThere) {
  enum class Way { release, menu, diskFull, serverLost };
  const struct {
    const char* name;
    Way way;
    int runs;
  } cases[] = {{"the call ends", Way::release, 1},
               {"the menu", Way::menu, 1},
               {"the folder was full", Way::diskFull, 1},
               {"the sound server went away", Way::serverLost, 5}};
  testing::TemporaryHome home;
  PulseServer server;
  server.exportToThisProcess();
  auto host = platform::AudioHost::connect("Verbatrix");
  const auto toneFile = server.runtimeDir() / "tone.wav";
  testsupport::writeWav16(toneFile, testsupport::tone(kHz, 60.0, 48000, 1, kLevel), 48000, 1);
  for (const auto& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run + 1));
      ASSERT_TRUE(eventually([&] { return host->connected(); }, 15.0));
      testing::LogRecorder log;
      Config config;
      config.outputDirectory = (home.path() / (c.name + std::to_string(run))).string();
      config.keepWAVFiles = true;
      config.gracePeriodSeconds = 0.5;
      testing::SoundServerApp running(config, host);
      auto& app = running.app;
      app->start();
      auto tone = server.playToBoth(toneFile);
      auto call = server.recordFromMicrophone();
      ASSERT_TRUE(eventually([&] { return app->state() == App::State::recording; }, 15.0));
      app->confirmRecording();
      std::string micPath, systemPath;
      for (const auto& line : log.lines()) {
        if (line.starts_with("[Session] Session started: ")) micPath = line.substr(27);
      }
      ASSERT_FALSE(micPath.empty());
      systemPath = micPath.substr(0, micPath.size() - 8) + "_system.wav";
      // A second of the call in both files.
      ASSERT_TRUE(eventually([&] { return sizeOf(micPath) > 88200 && sizeOf(systemPath) > 96000; }, 15.0));

      if (c.way == Way::diskFull) {
        // A file-size limit fails the writes for root as well.
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        const rlimit full{std::max(sizeOf(micPath), sizeOf(systemPath)) + 20000, old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        const bool failed = eventually(
            [&] { return log.containsPrefix("[Session] Write error (microphone)") && log.containsPrefix("[Session] Write error (system)"); },
            10.0);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        ASSERT_TRUE(failed);
        ASSERT_TRUE(eventually(
            [&] {
              int resumed = 0;
              for (const auto& line : log.lines()) resumed += line.find(" writing resumed after ") != std::string::npos;
              return resumed == 2;
            },
            10.0))
            << "both tracks take writes again";
      }
      if (c.way == Way::release) {
        call.terminate();
      } else if (c.way == Way::serverLost) {
        server.stop();
      } else {
        app->stopRecording();
      }
      ASSERT_TRUE(eventually([&] { return log.containsPrefix("[Session]   Merged: "); }, 30.0))
          << "the recording is merged";
      tone.terminate();
      call.terminate();
      if (c.way == Way::serverLost) server.start();
      std::string text;
      for (const auto& line : log.lines()) text += line + "\n";
      const auto duration = testing::loggedDuration(text);
      ASSERT_TRUE(duration);
      // The release pauses our microphone capture at once (the poll that finds it does); the grace
      // period that follows is silence in the microphone's track.
      testing::expectTracksEndAtTheStop(micPath, systemPath, *duration, kHz, kLevel, c.way != Way::release,
                                        c.way == Way::serverLost ? 0.03 : 0.0);
      app->stop(false);
    }
  }
}

}  // namespace
}  // namespace verbatrix
