#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/Eventually.hpp"
#include "Platform/Audio/AudioHost.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/AudioProcessQuery.hpp"
#include "Verbatrix/Recording/MicMonitor.hpp"
#include "Verbatrix/Recording/MicRecorder.hpp"
#include "Verbatrix/Recording/RecordingSession.hpp"
#include "Verbatrix/Recording/SystemAudioCapture.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::PulseServer;

using testsupport::eventually;

using LogLines = verbatrix::testing::LogRecorder;

class MonitorEvents final : public MicMonitorDelegate {
 public:
  void micMonitorDidDetectActivation() override { add("activation"); }
  void micMonitorDidDetectDeactivation() override { add("deactivation"); }
  std::vector<std::pair<std::string, Clock::time_point>> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& what) const {
    const auto e = events();
    return std::count_if(e.begin(), e.end(), [&](const auto& x) { return x.first == what; });
  }

 private:
  void add(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(what, Clock::now());
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> events_;
};

class RecordingCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PulseServer>();
    server_->exportToThisProcess();
    host_ = platform::AudioHost::connect("Verbatrix");
    out_ = server_->runtimeDir() / "recordings";
    config_.outputDirectory = out_.string();
  }
  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<platform::AudioHost> host_;
  fs::path out_;
  Config config_;
};

// Another application opens the microphone and lets it go; our own capture never counts.
TEST_F(RecordingCapture, DetectsAnotherApplicationUsingTheMicrophone) {
  LogLines log;
  auto events = std::make_shared<MonitorEvents>();
  auto monitor = MicMonitor::create(config_, makeSoundServerMicActivity(host_));
  monitor->setDelegate(events);
  monitor->startMonitoring();
  monitor->startMonitoring();  // a second start changes nothing

  // Our own microphone capture runs throughout: it must not look like a call.
  auto ownCapture = MicRecorder::create(config_, host_);
  ownCapture->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(events->count("activation"), 0u);
  EXPECT_TRUE(AudioProcessQuery::appsUsingMicInput(*host_).empty()) << "we are not a triggering application";

  // Nor does a program that records what the speakers play (a screen recorder): its stream is on
  // a monitor source, whatever device list the monitor read last.
  {
    auto recorder = testsupport::ChildProcess::spawn(
        {"parecord", "--raw", std::string("--device=") + PulseServer::kSpeakerSink + ".monitor"},
        server_->clientEnvironment());
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& s : host_->recordStreams())
            if (s.client.pid == recorder.pid()) return s.onMonitorSource;
          return false;
        },
        10.0));
    EXPECT_FALSE(makeSoundServerMicActivity(host_)->anyRunning({}));
    EXPECT_TRUE(AudioProcessQuery::appsUsingMicInput(*host_).empty());
  }

  const auto opened = Clock::now();
  auto call = server_->recordFromMicrophone();
  ASSERT_TRUE(eventually([&] { return events->count("activation") == 1; }, 10.0));
  EXPECT_GE(events->events()[0].second - opened, std::chrono::milliseconds(500)) << "activation waits for the debounce";

  const auto apps = AudioProcessQuery::appsUsingMicInput(*host_);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundleID, platform::processExecutableName(call.pid()).value_or("?"));
  EXPECT_FALSE(apps[0].name.empty());
  EXPECT_TRUE(log.containsPrefix("[AudioProcessQuery] Found mic-using app: " + apps[0].name + " (" + apps[0].bundleID +
                                 ", pid=" + std::to_string(call.pid()) + ")"));

  // During the recording the poll looks past our own capture without pausing it.
  std::atomic<int> pauses{0}, resumes{0};
  monitor->startDeactivationPolling([&] { ++pauses; }, [&] { ++resumes; });
  EXPECT_TRUE(eventually([&] { return log.containsPrefix("[MicMonitor] Poll check: isRunningSomewhere=true"); }, 10.0));
  EXPECT_EQ(pauses.load(), 0);

  call.terminate();
  ASSERT_TRUE(eventually([&] { return events->count("deactivation") == 1; }, 10.0));
  EXPECT_EQ(events->count("activation"), 1u);
  monitor->stopDeactivationPolling();

  // After a stop nothing is reported, and a new start sees a microphone in use afresh.
  monitor->stopMonitoring();
  auto again = server_->recordFromMicrophone();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(events->count("activation"), 1u);
  monitor->startMonitoring();
  EXPECT_TRUE(eventually([&] { return events->count("activation") == 2; }, 10.0));
  monitor->stopMonitoring();
  ownCapture->stop();
}

// Both captures feed one session: speech where it was played, silence elsewhere, and a tone
// played into both sinks at one instant lands at the same offset in both files.
TEST_F(RecordingCapture, RecordsBothTracksAlignedToOneClock) {
  const auto dir = server_->runtimeDir();
  const auto remote = dir / "remote.wav", local = dir / "local.wav", beep = dir / "beep.wav";
  testsupport::speakToWav("The remote participant is speaking now.", remote);
  testsupport::speakToWav("And this is the local user answering.", local);
  testsupport::writeWav16(beep, testsupport::tone(1000, 0.3, 48000, 1, 0.8), 48000, 1);

  auto session = RecordingSession::create(config_);
  auto mic = MicRecorder::create(config_, host_);
  auto system = SystemAudioCapture::create(config_, host_);
  mic->setDelegate(session);
  system->setDelegate(session);
  mic->start();
  system->start();

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto remoteSpeech = server_->playToSpeakers(remote);
  ASSERT_EQ(remoteSpeech.wait(20.0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto localSpeech = server_->playToMicrophone(local);
  ASSERT_EQ(localSpeech.wait(20.0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto both = server_->playToBoth(beep);
  ASSERT_EQ(both.wait(20.0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  system->stop();
  mic->stop();
  session->stop();

  const auto micWav = testsupport::readWav16(session->micPath());
  const auto systemWav = testsupport::readWav16(session->systemPath());
  EXPECT_EQ(micWav.sampleRate, 44100) << "the microphone keeps its device's rate";
  EXPECT_EQ(micWav.channels, 1);
  EXPECT_EQ(systemWav.sampleRate, 48000);
  EXPECT_EQ(systemWav.channels, 1);
  const auto m = micWav.mono(), s = systemWav.mono();

  // Loud stretches (20 ms windows): each track holds only what was played into it.
  auto loudSeconds = [](const std::vector<float>& x, int rate) {
    std::vector<double> starts;
    const std::size_t w = rate / 50;
    for (std::size_t i = 0; i + w <= x.size(); i += w)
      if (testsupport::rms(x, i, i + w) > 0.02) starts.push_back(double(i) / rate);
    return starts;
  };
  const auto micLoud = loudSeconds(m, micWav.sampleRate), sysLoud = loudSeconds(s, systemWav.sampleRate);
  ASSERT_FALSE(micLoud.empty());
  ASSERT_FALSE(sysLoud.empty());
  // The remote speech comes first: the system track is loud before the microphone track is.
  EXPECT_LT(sysLoud.front() + 0.5, micLoud.front());
  // The beep, the last sound in both, starts at the same offset (onset of the 1 kHz tone).
  auto beepOnset = [](const std::vector<float>& x, int rate) {
    const std::size_t w = rate / 200;  // 5 ms
    std::optional<std::size_t> last;
    bool inBeep = false;
    for (std::size_t i = 0; i + w <= x.size(); i += w) {
      const std::span<const float> win(x.data() + i, w);
      const bool beep = testsupport::tonePower(win, rate, 1000) > 0.02;
      if (beep && !inBeep) last = i;
      inBeep = beep;
    }
    if (!last) return std::optional<double>();
    // To the sample: the first loud one around the window where the tone was found (silence precedes it).
    std::size_t at = *last >= w ? *last - w : 0;
    while (at < *last + w && std::abs(x[at]) < 0.1f) ++at;
    return std::optional<double>(double(at) / rate);
  };
  const auto micBeep = beepOnset(m, micWav.sampleRate), sysBeep = beepOnset(s, systemWav.sampleRate);
  ASSERT_TRUE(micBeep && sysBeep);
  // The microphone's path through the test server (combine sink, resampler, remapped source) is
  // one timer block longer than the speakers' and varies with load: 0 to 21 ms here. A lost
  // buffer, a wrong rate or a misplaced first chunk is larger than the margin.
  EXPECT_NEAR(*micBeep, *sysBeep, 0.035);
}

// A stop that arrives while the capture is still starting ends it as soon as it is open.
TEST_F(RecordingCapture, StopDuringStartLeavesNoStreamBehind) {
  auto capture = SystemAudioCapture::create(config_, host_);
  auto ours = [&] {
    int n = 0;
    for (const auto& s : host_->recordStreams()) n += s.client.pid == getpid();
    return n;
  };
  // With the server frozen, start() hangs in its first round trip and cannot finish; stops keep
  // coming meanwhile, so one lands while it is starting however late its thread gets going.
  server_->freeze();
  auto starting = std::thread([&] { capture->start(); });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    capture->stop();
  }
  server_->thaw();
  starting.join();
  EXPECT_TRUE(eventually([&] { return ours() == 0; }, 5.0));

  // The ordinary order still records until stopped.
  capture->start();
  EXPECT_EQ(ours(), 1);
  capture->stop();
  EXPECT_TRUE(eventually([&] { return ours() == 0; }, 5.0));
}

}  // namespace
}  // namespace verbatrix
