#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioHost.hpp"
#include "Platform/Audio/SystemAudioStream.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"

namespace platform {
namespace {

using testsupport::PulseServer;

template <class Pred>
bool eventually(Pred pred) {
  return testsupport::eventually(pred, 5.0);
}

class PulseAudioHost : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PulseServer>();
    server_->exportToThisProcess();
    host_ = AudioHost::connect("PulseAudioHostTests");
  }
  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<AudioHost> host_;
};

TEST_F(PulseAudioHost, ListsCaptureDevicesAndDefaults) {
  const auto inputs = host_->inputDevices();
  ASSERT_EQ(inputs.size(), 1u) << "monitor sources are not capture devices";
  EXPECT_EQ(inputs[0].name, PulseServer::kMicSource);
  const auto in = host_->defaultInputDevice();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->sampleRate, 44100);
  EXPECT_EQ(in->channels, 2);
  const auto out = host_->defaultOutputDevice();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->name, PulseServer::kSpeakerSink);
  EXPECT_EQ(out->monitorSourceName, std::string(PulseServer::kSpeakerSink) + ".monitor");
}

TEST_F(PulseAudioHost, SeesAnotherProcessRecordingAndTellsListeners) {
  std::atomic<int> changes{0};
  const int id = host_->addListener([&](AudioHostEvent e) {
    if (e == AudioHostEvent::recordStreamsChanged) ++changes;
  });
  const auto mic = host_->defaultInputDevice();
  ASSERT_TRUE(mic);
  auto parecord = server_->recordFromMicrophone();
  auto onMic = [&] {
    for (const auto& s : host_->recordStreams())
      if (s.sourceIndex == mic->index && s.client.pid == parecord.pid()) return true;
    return false;
  };
  ASSERT_TRUE(eventually(onMic));
  EXPECT_GT(changes.load(), 0);
  for (const auto& s : host_->recordStreams()) {
    if (s.client.pid != parecord.pid()) continue;
    EXPECT_FALSE(s.peakMeter);
    EXPECT_FALSE(s.corked);
  }
  EXPECT_EQ(processExecutableName(parecord.pid()), "pacat");  // parecord is a link to pacat
  parecord.terminate();
  EXPECT_TRUE(eventually([&] { return !onMic(); }));
  host_->removeListener(id);
  EXPECT_THROW(
      {
        // A blocking query from a listener would deadlock; it is refused instead.
        std::atomic<bool> threw{false};
        const int inner = host_->addListener([&](AudioHostEvent) {
          try {
            host_->inputDevices();
          } catch (const AudioError& e) {
            threw = e.code() == AudioErrc::calledFromAudioThread;
          }
        });
        auto again = server_->recordFromMicrophone();
        eventually([&] { return threw.load(); });
        host_->removeListener(inner);
        if (threw) throw AudioError(AudioErrc::calledFromAudioThread);
      },
      AudioError);
}

TEST_F(PulseAudioHost, RecordsTheSpeakersMonitorAndOnePlaybackStream) {
  const auto dir = server_->runtimeDir();
  const auto toneWav = dir / "tone.wav";
  const auto tone = testsupport::tone(1000, 1.5, 48000);
  testsupport::writeWav16(toneWav, tone, 48000, 1);

  std::mutex m;
  std::vector<std::int16_t> all, only;
  auto collect = [&](std::vector<std::int16_t>& into) {
    return [&m, &into](const std::uint8_t* data, std::size_t n, double) {
      std::lock_guard<std::mutex> lock(m);
      const auto* s = reinterpret_cast<const std::int16_t*>(data);
      into.insert(into.end(), s, s + n / 2);
    };
  };
  const auto sink = host_->defaultOutputDevice();
  ASSERT_TRUE(sink);
  AudioRecordStream::Options opts;
  opts.source = sink->monitorSourceName;
  opts.format = {AudioSampleFormat::int16, 48000, 1};
  auto whole = AudioRecordStream::open(host_, opts, collect(all), nullptr);
  EXPECT_EQ(whole->format().sampleRate, 48000);

  auto player = server_->playToSpeakers(toneWav);
  std::optional<std::uint32_t> playback;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : host_->playbackStreams())
      if (p.client.pid == player.pid()) playback = p.index;
    return playback.has_value();
  }));
  opts.playbackStream = playback;
  auto single = AudioRecordStream::open(host_, opts, collect(only), nullptr);
  EXPECT_EQ(player.wait(10.0), 0);
  whole->close();
  single->close();

  std::lock_guard<std::mutex> lock(m);
  auto peak = [](const std::vector<std::int16_t>& v) {
    int p = 0;
    for (auto s : v) p = std::max(p, std::abs(int(s)));
    return p;
  };
  EXPECT_GT(peak(all), 8000) << "the tone reached the monitor";
  EXPECT_GT(peak(only), 8000) << "the tone reached the single-stream capture";
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Two applications play at once: paplay (pacat) a low tone, a renamed copy of the same player a
// high tone. Only the excluded one is left out of the system track.
TEST_F(PulseAudioHost, SystemAudioLeavesOutExcludedApplications) {
  const auto dir = server_->runtimeDir();
  const auto other = dir / "otherplay";  // pacat picks playback mode from a name containing "play"
  std::filesystem::copy_file("/usr/bin/pacat", other);
  const auto low = dir / "low.wav", high = dir / "high.wav";
  testsupport::writeWav16(low, testsupport::tone(440, 2.0, 48000), 48000, 1);
  testsupport::writeWav16(high, testsupport::tone(3000, 2.0, 48000), 48000, 1);

  struct Case { std::set<std::string> excluded; bool highExpected; };
  const Case cases[] = {{{}, true}, {{"otherplay"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excluded.size());
    std::mutex m;
    std::vector<float> captured;
    auto stream = SystemAudioStream::open(
        host_, {48000, 1, c.excluded, 0, nullptr},
        [&](const SystemAudioStream::Buffer& b) {
          std::lock_guard<std::mutex> lock(m);
          const auto* s = reinterpret_cast<const std::int16_t*>(b.data);
          for (std::size_t i = 0; i < b.bytes / 2; ++i) captured.push_back(s[i] / 32768.0f);
        });
    // Both applications start while the capture runs.
    auto highPlayer = server_->spawnClient({other.string(), std::string("--device=") + PulseServer::kSpeakerSink, high.string()});
    auto lowPlayer = server_->playToSpeakers(low);
    EXPECT_EQ(lowPlayer.wait(10.0), 0);
    EXPECT_EQ(highPlayer.wait(10.0), 0);
    stream->close();
    std::lock_guard<std::mutex> lock(m);
    const double lowPower = testsupport::tonePower(captured, 48000, 440);
    const double highPower = testsupport::tonePower(captured, 48000, 3000);
    EXPECT_GT(lowPower, 1e-3);
    if (c.highExpected) {
      EXPECT_GT(highPower, 1e-3);
    } else {
      EXPECT_LT(highPower, lowPower / 1000);
    }
  }

  // An excluded application that plays when the capture opens is named once.
  auto playing = server_->spawnClient({other.string(), std::string("--device=") + PulseServer::kSpeakerSink, high.string()});
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : host_->playbackStreams())
      if (p.client.pid == playing.pid()) return true;
    return false;
  }));
  auto stream = SystemAudioStream::open(host_, {48000, 1, {"otherplay", "not-running"}, 0, nullptr}, nullptr);
  EXPECT_EQ(stream->excludedAtStart().size(), 1u);
  stream->close();
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A gathering stream: its first block comes at once and short, the later ones hold a tenth of a
// second each, and close() hands over everything captured up to then.
TEST_F(PulseAudioHost, GatheringStreamDeliversLongBlocksAndEverythingUpToItsClose) {
  using Clock = std::chrono::steady_clock;
  struct Block {
    std::size_t frames;
    Clock::time_point at;
  };
  std::mutex m;
  std::vector<Block> blocks;
  const auto sink = host_->defaultOutputDevice();
  ASSERT_TRUE(sink);
  AudioRecordStream::Options opts;
  opts.source = sink->monitorSourceName;
  opts.format = {AudioSampleFormat::int16, 48000, 1};
  opts.fragmentFrames = 960;
  opts.blockFrames = 4800;
  const auto opened = Clock::now();
  auto stream = AudioRecordStream::open(
      host_, opts,
      [&](const std::uint8_t*, std::size_t n, double) {
        std::lock_guard<std::mutex> lock(m);
        blocks.push_back({n / 2, Clock::now()});
      },
      nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto closing = Clock::now();
  stream->close();

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_LT(blocks.front().frames, 4800u) << "the first block is not held back";
  EXPECT_LT(blocks.front().at - opened, std::chrono::milliseconds(500));
  for (std::size_t i = 1; i + 1 < blocks.size(); ++i) EXPECT_GE(blocks[i].frames, 4800u) << i;
  EXPECT_LE(blocks.size(), 2u + 1500 / 100) << "about ten blocks a second";
  // Every frame from the first block's end to the close: close() waits for what the server still
  // held, and takes what came meanwhile (a fragment or two).
  std::size_t frames = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) frames += blocks[i].frames;
  const double span = std::chrono::duration<double>(closing - blocks.front().at).count();
  EXPECT_GT(double(frames) / 48000.0, span - 0.005);
  EXPECT_LT(double(frames) / 48000.0, span + 0.07);
}

}  // namespace
}  // namespace platform
