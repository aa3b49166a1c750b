// The remote side of a call on a real sound server with two outputs, whatever output the call app
// plays to: known tones from scripted players, found in the system track by level and frequency,
// where and when they were played.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioHost.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/Recording/MicRecorder.hpp"
#include "Verbatrix/Recording/MonotonicClock.hpp"
#include "Verbatrix/Recording/RecordingSession.hpp"
#include "Verbatrix/Recording/SystemAudioCapture.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::eventually;
using testsupport::PulseServer;

constexpr int kRate = 48000;
constexpr double kWindow = 0.02;
constexpr double kLevel = 0.3;  // of every tone played

// The amplitude of a tone in each window of 20 ms (a whole number of its periods for the tones here).
std::vector<double> toneLevels(const std::vector<float>& track, double hz) {
  const auto w = static_cast<std::size_t>(kWindow * kRate);
  std::vector<double> out;
  for (std::size_t at = 0; at + w <= track.size(); at += w)
    out.push_back(2 * std::sqrt(testsupport::tonePower(std::span<const float>(track.data() + at, w), kRate, hz)));
  return out;
}

// Where a tone is in the track: the first and last window that hold it at half its level or more,
// its median level there, and how many windows between them lack it.
struct ToneSpan {
  double begin = 0, end = 0;  // seconds
  double level = 0;
  int gaps = 0;
  double loudest = 0;
};
ToneSpan findTone(const std::vector<float>& track, double hz) {
  const auto levels = toneLevels(track, hz);
  ToneSpan span;
  std::optional<std::size_t> first, last;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    span.loudest = std::max(span.loudest, levels[i]);
    if (levels[i] < kLevel / 2) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first) return span;
  span.begin = *first * kWindow;
  span.end = (*last + 1) * kWindow;
  std::vector<double> inside(levels.begin() + static_cast<std::ptrdiff_t>(*first),
                             levels.begin() + static_cast<std::ptrdiff_t>(*last) + 1);
  for (double l : inside) span.gaps += l < kLevel / 2;
  std::nth_element(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(inside.size() / 2), inside.end());
  span.level = inside[inside.size() / 2];
  return span;
}

// Where a short beep begins in a track, to the sample: the first loud sample in the first window
// that holds it (silence precedes it).
std::optional<double> beepOnset(const std::vector<float>& track, int rate, double hz) {
  const auto w = static_cast<std::size_t>(rate / 200);  // 5 ms
  for (std::size_t at = 0; at + w <= track.size(); at += w) {
    if (testsupport::tonePower(std::span<const float>(track.data() + at, w), rate, hz) < 0.01) continue;
    std::size_t i = at >= w ? at - w : 0;
    while (i < at + w && std::abs(track[i]) < 0.1f) ++i;
    return double(i) / rate;
  }
  return std::nullopt;
}

// A second of noise up to a quarter of full scale, its own for each seed. Two of them in one track add
// their energies whatever lies between them, where two copies of a tone can cancel or reinforce.
std::vector<float> noise(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> sample(-0.25f, 0.25f);
  std::vector<float> out(kRate);
  for (auto& s : out) s = sample(random);
  return out;
}

double energy(const std::vector<float>& track) {
  double sum = 0;
  for (const float s : track) sum += double(s) * s;
  return sum;
}

// Where each beep begins, to the sample: the first loud sample of every run of 5 ms windows that
// hold the tone after at least 50 ms without it.
std::vector<double> beepOnsets(const std::vector<float>& track, int rate, double hz) {
  const auto w = static_cast<std::size_t>(rate / 200);
  std::vector<double> out;
  std::size_t quiet = 10;
  for (std::size_t at = 0; at + w <= track.size(); at += w) {
    if (testsupport::tonePower(std::span<const float>(track.data() + at, w), rate, hz) < 0.01) {
      ++quiet;
      continue;
    }
    if (quiet >= 10) {
      std::size_t i = at >= w ? at - w : 0;
      while (i < at + w && std::abs(track[i]) < 0.1f) ++i;
      out.push_back(double(i) / rate);
    }
    quiet = 0;
  }
  return out;
}

// A player of one tone and the span of session time it ran in.
struct Played {
  double hz;
  double spawned = 0, exited = 0;
};

class SystemAudioOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PulseServer>();
    server_->exportToThisProcess();
    host_ = platform::AudioHost::connect("Verbatrix");
    config_.outputDirectory = (server_->runtimeDir() / "recordings").string();
    // A copy of the player under another name stands in for an application the user excluded.
    fs::copy_file("/usr/bin/pacat", server_->runtimeDir() / "otherplay");
  }

  fs::path toneFile(double hz, double seconds) {
    const auto path = server_->runtimeDir() / ("tone" + std::to_string(int(hz)) + "-" + std::to_string(int(seconds * 1000)) + ".wav");
    if (!fs::exists(path)) testsupport::writeWav16(path, testsupport::tone(hz, seconds, kRate, 1, kLevel), kRate, 1);
    return path;
  }
  ChildProcess play(const std::string& sink, double hz, double seconds, bool excluded = false) {
    const std::string player = excluded ? (server_->runtimeDir() / "otherplay").string() : "paplay";
    return server_->spawnClient({player, "--device=" + sink, toneFile(hz, seconds).string()});
  }
  // Plays a tone to its end; the span is in seconds since the session began.
  Played playThrough(const std::string& sink, double hz, double seconds) {
    Played p{hz};
    p.spawned = monotonicSeconds() - began_;
    EXPECT_EQ(play(sink, hz, seconds).wait(20.0), 0);
    p.exited = monotonicSeconds() - began_;
    return p;
  }
  // Another application listening to a device with a short latency, from when the device renders
  // on time. A null sink nobody listens to renders two seconds ahead, and whoever starts listening
  // hears nothing of what it rendered before; a call app's short latency keeps sound cards on time.
  ChildProcess listen(const std::string& sink) {
    const auto heard = server_->runtimeDir() / (sink + ".heard");
    fs::remove(heard);
    auto listener = server_->spawnClient(
        {"parecord", "--raw", "--latency-msec=20", "--device=" + sink + ".monitor", heard.string()});
    EXPECT_TRUE(eventually([&] { return fs::exists(heard) && fs::file_size(heard) > 0; }, 10.0));
    return listener;
  }
  fs::path noiseFile(unsigned seed) {
    const auto path = server_->runtimeDir() / ("noise" + std::to_string(seed) + ".wav");
    if (!fs::exists(path)) testsupport::writeWav16(path, noise(seed), kRate, 1);
    return path;
  }
  // Whether a client has a stream on the server.
  bool onServer(const ChildProcess& client) {
    for (const auto& s : host_->recordStreams())
      if (s.client.pid == client.pid()) return true;
    for (const auto& s : host_->playbackStreams())
      if (s.client.pid == client.pid()) return true;
    return false;
  }
  double systemSeconds() const {
    std::error_code ec;
    const auto bytes = fs::file_size(session_->systemPath(), ec);
    return ec ? 0.0 : double(bytes) / (2 * kRate);
  }
  bool playing(const ChildProcess& player) {
    for (const auto& s : host_->playbackStreams())
      if (s.client.pid == player.pid() && !s.corked) return true;
    return false;
  }

  void startRecording(std::set<std::string> excluded = {}) {
    began_ = monotonicSeconds();
    session_ = RecordingSession::create(config_);
    mic_ = MicRecorder::create(config_, host_);
    system_ = SystemAudioCapture::create(config_, host_);
    mic_->setDelegate(session_);
    system_->setDelegate(session_);
    system_->setExcludedBundleIDs(std::move(excluded));
    mic_->start();
    system_->start();
  }
  // Stops as the app does; returns the call's length: from the session's start to the stop.
  double stopRecording() {
    session_->markStop();
    const double length = monotonicSeconds() - began_;
    mic_->stop();
    system_->stop();
    session_->stop();
    return length;
  }
  std::vector<float> systemTrack() const {
    const auto wav = testsupport::readWav16(session_->systemPath());
    EXPECT_EQ(wav.sampleRate, kRate);
    EXPECT_EQ(wav.channels, 1);
    return wav.mono();
  }

  // The tone lies where and when it was played: whole, at its level, inside its player's run.
  void expectPlayedTone(const std::vector<float>& track, const Played& p, double seconds) {
    SCOPED_TRACE(std::to_string(int(p.hz)) + " Hz");
    const auto span = findTone(track, p.hz);
    EXPECT_NEAR(span.level, kLevel, 0.1 * kLevel) << "at its level, once";
    EXPECT_NEAR(span.end - span.begin, seconds, 0.06) << "all of it";
    EXPECT_EQ(span.gaps, 0);
    EXPECT_GT(span.begin, p.spawned - 0.035) << "not before it was played";
    EXPECT_LT(span.end, p.exited + 0.035) << "nor after";
  }

  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<platform::AudioHost> host_;
  Config config_;
  double began_ = 0;
  std::shared_ptr<RecordingSession> session_;
  std::shared_ptr<MicRecorder> mic_;
  std::shared_ptr<SystemAudioCapture> system_;
};

// The call app plays to headphones while the speakers stay the default; a second application plays
// to the speakers, an excluded one to both. Every tone is in the track at its level, once, except
// the excluded application's, on either output.
TEST_F(SystemAudioOutputs, EveryOutputIsRecordedLessTheExcludedApplications) {
  server_->addSink("headphones");
  struct Player {
    const char* sink;
    double hz;
    bool excludable;
  };
  const Player players[] = {{"headphones", 440, false},  // the call app
                            {PulseServer::kSpeakerSink, 1000, false},
                            {PulseServer::kSpeakerSink, 2500, true},
                            {"headphones", 3500, true}};
  for (const bool excluding : {false, true}) {
    SCOPED_TRACE(excluding ? "one application excluded" : "nothing excluded");
    startRecording(excluding ? std::set<std::string>{"otherplay"} : std::set<std::string>{});
    std::vector<ChildProcess> running;
    for (const auto& p : players) running.push_back(play(p.sink, p.hz, 1.5, p.excludable));
    for (auto& r : running) EXPECT_EQ(r.wait(20.0), 0);
    stopRecording();

    const auto track = systemTrack();
    for (const auto& p : players) {
      SCOPED_TRACE(std::to_string(int(p.hz)) + " Hz on " + p.sink);
      const auto span = findTone(track, p.hz);
      if (excluding && p.excludable) {
        EXPECT_LT(span.loudest, kLevel / 20) << "not in the track";
      } else {
        EXPECT_NEAR(span.level, kLevel, 0.1 * kLevel) << "at its level, once";
        // An application's first moments may come before its stream is found.
        EXPECT_GT(span.end - span.begin, 1.2) << "most of it";
        EXPECT_EQ(span.gaps, 0);
      }
    }
  }
}

// The only output device goes and comes back mid-call (unplugged and plugged in again; the sound
// server restarting): the tone played after its return is in the track, where it was played, the
// track is as long as the call, silent in between, and still aligned with the microphone's.
TEST_F(SystemAudioOutputs, TheTrackGoesOnThroughALostOutput) {
  testing::LogRecorder log;
  const std::string none = "[AudioCapture] No output device is left; system audio is silent until one is back";
  const std::string back = "[AudioCapture] System audio now records speakers";
  const std::string micBack = "[MicRecorder] Now recording the default input device mic";
  for (const bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplugged and plugged in again" : "the sound server restarts");
    const int lost = log.count(none), returned = log.count(back), micReturned = log.count(micBack);
    startRecording();
    const auto before = playThrough(PulseServer::kSpeakerSink, 440, 1.0);
    if (unplug) {
      server_->removeSink(PulseServer::kSpeakerSink);
    } else {
      server_->stop();
    }
    ASSERT_TRUE(eventually([&] { return log.count(none) > lost; }, 10.0));
    const double gone = monotonicSeconds() - began_;
    if (unplug) {
      // The user talks meanwhile, which the microphone records.
      EXPECT_EQ(server_->playToMicrophone(toneFile(700, 1.0)).wait(20.0), 0);
      server_->addSink(PulseServer::kSpeakerSink);
    } else {
      server_->start();
    }
    ASSERT_TRUE(eventually([&] { return log.count(back) > returned; }, 20.0));
    const double again = monotonicSeconds() - began_;
    if (!unplug) {
      ASSERT_TRUE(eventually([&] { return log.count(micBack) > micReturned; }, 20.0)) << "the microphone as well";
    }
    const auto after = playThrough(PulseServer::kSpeakerSink, 1000, 1.0);
    // Into the speakers and the microphone at one instant.
    ASSERT_EQ(server_->playToBoth(toneFile(3000, 0.2)).wait(20.0), 0);
    const double length = stopRecording();

    const auto track = systemTrack();
    EXPECT_NEAR(double(track.size()) / kRate, length, 0.05) << "as long as the call";
    expectPlayedTone(track, before, 1.0);
    expectPlayedTone(track, after, 1.0);
    const auto micWav = testsupport::readWav16(session_->micPath());
    const auto inSystem = beepOnset(track, kRate, 3000), inMic = beepOnset(micWav.mono(), micWav.sampleRate, 3000);
    ASSERT_TRUE(inSystem && inMic);
    EXPECT_NEAR(*inSystem, *inMic, 0.035) << "the tracks are aligned after the gap";
    EXPECT_NEAR(micWav.seconds(), length, 0.05) << "and as long as each other";
    EXPECT_NEAR(findTone(track, 3000).level, kLevel, 0.1 * kLevel) << "what a combined sink plays, once";
    const auto silence = static_cast<std::size_t>(gone * kRate), end = static_cast<std::size_t>(again * kRate);
    EXPECT_LT(testsupport::rms(track, silence, end), 0.001) << "silence while no output was there";
    EXPECT_GT(end - silence, static_cast<std::size_t>(unplug ? kRate : 0));
  }
}

// Headphones are plugged in while the call app plays to the speakers, then the speakers go while
// it plays to the headphones: neither tone has a gap, and a beep played into the microphone and
// the recorded output at one instant lies at one time in both tracks, before the change and after.
TEST_F(SystemAudioOutputs, AnOutputAddedAndOneRemovedLeaveNoGap) {
  testing::LogRecorder log;
  // Each beep reaches an output and the microphone's feed at one instant.
  auto combine = [&](const std::string& name, const std::string& output) {
    ASSERT_EQ(server_->runClient({"pactl", "load-module", "module-combine-sink", "sink_name=" + name,
                                  "slaves=" + output + "," + PulseServer::kMicSink}),
              0);
  };
  auto beep = [&](const std::string& sink, double hz) {
    ASSERT_EQ(server_->spawnClient({"paplay", "--device=" + sink, toneFile(hz, 0.2).string()}).wait(20.0), 0);
  };
  startRecording();
  beep(PulseServer::kBothSinks, 2000);

  Played first{440}, second{1000};
  first.spawned = monotonicSeconds() - began_;
  auto call = play(PulseServer::kSpeakerSink, 440, 2.0);
  ASSERT_TRUE(eventually([&] { return playing(call); }, 10.0));
  server_->addSink("headphones");
  ASSERT_TRUE(eventually([&] { return log.contains("[AudioCapture] System audio now records speakers, headphones"); }, 10.0));
  EXPECT_EQ(call.wait(20.0), 0);
  first.exited = monotonicSeconds() - began_;

  second.spawned = monotonicSeconds() - began_;
  call = play("headphones", 1000, 2.0);
  ASSERT_TRUE(eventually([&] { return playing(call); }, 10.0));
  server_->removeSink(PulseServer::kSpeakerSink);
  ASSERT_TRUE(eventually([&] { return log.contains("[AudioCapture] System audio now records headphones"); }, 10.0));
  EXPECT_EQ(call.wait(20.0), 0);
  second.exited = monotonicSeconds() - began_;
  combine("headphones_and_mic", "headphones");
  beep("headphones_and_mic", 3000);
  stopRecording();

  const auto system = systemTrack();
  expectPlayedTone(system, first, 2.0);
  expectPlayedTone(system, second, 2.0);
  const auto micWav = testsupport::readWav16(session_->micPath());
  const auto mic = micWav.mono();
  std::vector<double> offsets;
  for (const double hz : {2000.0, 3000.0}) {
    SCOPED_TRACE(std::to_string(int(hz)) + " Hz beep");
    const auto inSystem = beepOnset(system, kRate, hz), inMic = beepOnset(mic, micWav.sampleRate, hz);
    ASSERT_TRUE(inSystem && inMic);
    // The microphone's path through the test server is a timer block longer (see
    // RecordingCapture.RecordsBothTracksAlignedToOneClock).
    EXPECT_NEAR(*inSystem, *inMic, 0.035);
    offsets.push_back(*inSystem - *inMic);
  }
  EXPECT_NEAR(offsets[0], offsets[1], 0.02) << "the change of devices moved neither track";
}

// A stream this process records ends while the process is held up, so that the block the stream
// was gathering comes late, together with the stream's end: the process is stopped, 0.1 s later
// the output is suspended (what it played up to then is all the stream gets), and 0.2 s later the
// stream ends,
// by the only output being unplugged (and plugged in again), by an excluded application's stream
// ending, or by a recorded one's. The call goes on through twenty of each, and what the recorded
// application played up to the end of its stream is in the track.
TEST_F(SystemAudioOutputs, StreamsThatEndWhileABlockIsHeldLate) {
  testing::LogRecorder log;
  const std::string none = "[AudioCapture] No output device is left; system audio is silent until one is back";
  const std::string back = "[AudioCapture] System audio now records speakers";
  enum class Ends { output, excludedApplication, recordedApplication };
  const struct {
    const char* name;
    Ends ends;
  } cases[] = {{"the only output unplugged", Ends::output},
               {"an excluded application's stream", Ends::excludedApplication},
               {"a recorded application's stream", Ends::recordedApplication}};
  constexpr int kRounds = 20;
  const std::string self = std::to_string(::getpid());
  const std::string speakers = PulseServer::kSpeakerSink;
  // Our streams on output devices' monitors: one per device, one per recorded application.
  auto ownFeeds = [&] {
    int n = 0;
    for (const auto& s : host_->recordStreams()) n += s.client.pid == ::getpid() && s.onMonitorSource;
    return n;
  };
  auto endWhileHeld = [&](const std::string& end) {
    const std::string script = "kill -STOP " + self + "; sleep 0.1; pactl suspend-sink " + speakers + " 1; sleep 0.2; " + end +
                               "; pactl suspend-sink " + speakers + " 0; kill -CONT " + self;
    ASSERT_EQ(server_->spawnClient({"sh", "-c", script}).wait(20.0), 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int lost = log.count(none), returned = log.count(back);
    startRecording(c.ends == Ends::output ? std::set<std::string>{} : std::set<std::string>{"otherplay"});
    ASSERT_TRUE(eventually([&] { return ownFeeds() > 0; }, 10.0));
    const int feeds = ownFeeds();
    std::vector<double> heldAt;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(eventually([&] { return ownFeeds() == feeds; }, 10.0)) << "the outputs are recorded";
      if (c.ends == Ends::output) {
        // Once another listener hears the device, so do we.
        auto listener = listen(speakers);
        endWhileHeld("pactl unload-module " + server_->sinkModule(speakers));
        ASSERT_TRUE(eventually([&] { return log.count(none) > lost + round; }, 10.0));
        server_->addSink(speakers);
        ASSERT_TRUE(eventually([&] { return log.count(back) > returned + round; }, 10.0));
        continue;
      }
      auto player = play(speakers, 440, 30.0, c.ends == Ends::excludedApplication);
      std::optional<std::uint32_t> input;
      ASSERT_TRUE(eventually(
          [&] {
            for (const auto& s : host_->playbackStreams())
              if (s.client.pid == player.pid() && !s.corked) input = s.index;
            return input.has_value();
          },
          10.0));
      if (c.ends == Ends::recordedApplication) {
        ASSERT_TRUE(eventually([&] { return ownFeeds() == feeds + 1; }, 10.0)) << "the application is recorded";
      }
      auto listener = listen(speakers);
      heldAt.push_back(monotonicSeconds() - began_);
      endWhileHeld("pactl kill-sink-input " + std::to_string(*input));
      player.terminate();
    }
    const double length = stopRecording();
    const auto track = systemTrack();
    EXPECT_NEAR(double(track.size()) / kRate, length, 0.05) << "as long as the call";
    const auto levels = toneLevels(track, 440);
    for (const double at : heldAt) {
      // Played while the process was held: it reached the track as the stream ended.
      const auto window = static_cast<std::size_t>((at + 0.05) / kWindow);
      ASSERT_LT(window, levels.size());
      if (c.ends == Ends::recordedApplication) {
        EXPECT_NEAR(levels[window], kLevel, 0.1 * kLevel) << "played before its stream ended, at " << at;
      } else {
        EXPECT_LT(levels[window], kLevel / 20) << "excluded";
      }
    }
  }
}

// The sound server shares its core with a busy loop for the whole call: beeps played into the
// speakers and the microphone at one instant lie at one time in both tracks (within 50 ms), and
// both tracks are as long as the call.
TEST_F(SystemAudioOutputs, BothTracksKeepTheirTimeOnALoadedServer) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int core = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) core = c;
  const std::string cpu = std::to_string(core), server = std::to_string(server_->serverPid());
  ASSERT_EQ(ChildProcess::spawn({"taskset", "-a", "-p", "-c", cpu, server}).wait(10.0), 0);
  auto busy = ChildProcess::spawn({"taskset", "-c", cpu, "sh", "-c", "while :; do :; done"});
  constexpr int kBeeps = 12;
  constexpr double kHz = 2000, kEvery = 0.5;
  std::vector<float> beeps;
  for (int i = 0; i < kBeeps; ++i) {
    const auto one = testsupport::tone(kHz, 0.15, kRate, 1, kLevel, kEvery - 0.15);
    beeps.insert(beeps.end(), one.begin(), one.end());
  }
  const auto file = server_->runtimeDir() / "beeps.wav";
  testsupport::writeWav16(file, beeps, kRate, 1);
  startRecording();
  ASSERT_EQ(server_->playToBoth(file).wait(30.0), 0);
  const double length = stopRecording();
  busy.terminate();

  const auto track = systemTrack();
  const auto micWav = testsupport::readWav16(session_->micPath());
  EXPECT_NEAR(double(track.size()) / kRate, length, 0.05) << "as long as the call";
  EXPECT_NEAR(micWav.seconds(), length, 0.05) << "the microphone's track too";
  const auto inSystem = beepOnsets(track, kRate, kHz), inMic = beepOnsets(micWav.mono(), micWav.sampleRate, kHz);
  ASSERT_EQ(inSystem.size(), std::size_t(kBeeps));
  ASSERT_EQ(inMic.size(), std::size_t(kBeeps));
  for (int i = 0; i < kBeeps; ++i) EXPECT_NEAR(inSystem[i], inMic[i], 0.05) << "beep " << i;
}

// The sound server stalls in the middle of a call, or this process does (a machine under heavy
// load): what was played meanwhile reaches the track once they go on, whole and where it was
// played, and the microphone's track stays aligned with it.
TEST_F(SystemAudioOutputs, ACallOutlastsAStalledServerOrRecorder) {
  struct Case {
    const char* name;
    bool server;  // else this process
    double seconds;
  };
  const Case cases[] = {{"the server stalls", true, 0.5}, {"this process stalls", false, 0.5}};
  // The call app on the microphone, and another application listening to the speakers (see
  // listen()).
  auto callApp = server_->recordFromMicrophone();
  auto listener = listen(PulseServer::kSpeakerSink);
  // Each case's beep has a pitch of its own: the last one's may still sound in the microphone as
  // the next recording starts.
  double beep = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    beep += 500;
    startRecording();
    Played remote{440};
    remote.spawned = monotonicSeconds() - began_;
    auto call = play(PulseServer::kSpeakerSink, 440, 3.0);
    // Both tracks record, and the call's first moments are in the system track, before the stall.
    ASSERT_TRUE(eventually(
        [&] {
          std::error_code ec;
          const auto system = fs::file_size(session_->systemPath(), ec);
          return !ec && double(system) / (2 * kRate) > remote.spawned + 0.3 && fs::exists(session_->micPath(), ec) &&
                 fs::file_size(session_->micPath(), ec) > 1000;
        },
        10.0));
    const auto pid = std::to_string(c.server ? server_->serverPid() : ::getpid());
    const auto seconds = std::to_string(c.seconds);
    ASSERT_EQ(ChildProcess::spawn({"sh", "-c", "kill -STOP " + pid + "; sleep " + seconds + "; kill -CONT " + pid})
                  .wait(20.0),
              0);
    EXPECT_EQ(call.wait(20.0), 0);
    remote.exited = monotonicSeconds() - began_;
    ASSERT_EQ(server_->playToBoth(toneFile(beep, 0.2)).wait(20.0), 0);
    const double length = stopRecording();

    // What the server says of its timing after a stall is off by a fragment or two for a while:
    // the tone may have one short gap, and the tracks are aligned within 50 ms.
    const auto track = systemTrack();
    const auto span = findTone(track, 440);
    EXPECT_NEAR(span.level, kLevel, 0.1 * kLevel) << "at its level, once";
    EXPECT_NEAR(span.end - span.begin, 3.0, 0.06) << "all of it";
    EXPECT_LE(span.gaps, 1);
    EXPECT_GT(span.begin, remote.spawned - 0.035) << "not before it was played";
    EXPECT_LT(span.end, remote.exited + 0.05) << "nor after";
    EXPECT_NEAR(double(track.size()) / kRate, length, 0.05) << "as long as the call";
    const auto micWav = testsupport::readWav16(session_->micPath());
    EXPECT_NEAR(micWav.seconds(), length, 0.05) << "the microphone's track too";
    const auto inSystem = beepOnset(track, kRate, beep), inMic = beepOnset(micWav.mono(), micWav.sampleRate, beep);
    ASSERT_TRUE(inSystem && inMic);
    EXPECT_NEAR(*inSystem, *inMic, 0.05) << "the tracks are aligned after the stall";
  }
}

// Sinks whose monitor another application records, from before the call: a voice tool plays the
// user's voice into a null sink whose monitor the call app takes for its microphone; an effects
// chain takes the call from a null sink and plays it on the speakers; a screen recorder records the
// speakers. In each, the track holds the remote side once, and never the user's voice.
TEST_F(SystemAudioOutputs, AVirtualSinkThatAClientRecordsIsHeardOnlyWhereThatClientPlays) {
  struct Sound {
    std::string sink;
    unsigned seed;
    bool heard;  // else never in the track
  };
  struct Setup {
    const char* name;
    const char* sink;  // a null sink of the setup's own
    std::vector<std::vector<std::string>> clients;  // running through the call
    std::vector<Sound> sounds;
  };
  const auto chain = (server_->runtimeDir() / "chain").string();
  ASSERT_EQ(::mkfifo(chain.c_str(), 0600), 0);
  auto client = [](const char* tool, const std::string& device, const std::string& file) {
    return std::vector<std::string>{tool, "--raw", "--latency-msec=20", "--format=s16le", "--rate=48000",
                                    "--channels=1", "--device=" + device, file};
  };
  const std::string speakers = PulseServer::kSpeakerSink;
  const Setup setups[] = {
      {"a virtual microphone", "vmic", {client("parec", "vmic.monitor", "/dev/null")},
       {{"vmic", 1, false}, {speakers, 2, true}}},
      {"an effects chain", "fx", {client("parec", "fx.monitor", chain), client("pacat", speakers, chain)},
       {{"fx", 3, true}}},
      {"a screen recorder", nullptr, {client("parec", speakers + ".monitor", "/dev/null")}, {{speakers, 4, true}}},
  };
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    if (setup.sink) server_->addSink(setup.sink);
    {
      std::vector<ChildProcess> clients;
      for (const auto& argv : setup.clients) clients.push_back(server_->spawnClient(argv));
      for (const auto& c : clients) ASSERT_TRUE(eventually([&] { return onServer(c); }, 10.0));
      double expected = 0;
      for (const auto& s : setup.sounds)
        if (s.heard) expected += energy(testsupport::readWav16(noiseFile(s.seed)).mono());
      for (const bool excluding : {false, true}) {
        SCOPED_TRACE(excluding ? "one application excluded" : "nothing excluded");
        startRecording(excluding ? std::set<std::string>{"otherplay"} : std::set<std::string>{});
        std::vector<ChildProcess> players;
        for (const auto& s : setup.sounds) players.push_back(server_->playTo(s.sink, noiseFile(s.seed)));
        for (auto& p : players) EXPECT_EQ(p.wait(20.0), 0);
        // What the chain still holds reaches the speakers within a few of its fragments.
        const double played = monotonicSeconds() - began_;
        ASSERT_TRUE(eventually([&] { return systemSeconds() > played + 0.25; }, 10.0));
        stopRecording();
        EXPECT_NEAR(energy(systemTrack()) / expected, 1.0, 0.15) << "the remote side once, nothing else";
      }
    }
    if (setup.sink) server_->removeSink(setup.sink);
  }
}
}  // namespace
}  // namespace verbatrix
