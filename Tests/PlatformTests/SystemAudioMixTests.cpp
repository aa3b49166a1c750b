// The system track's mix on a scripted clock, and which devices and streams it records.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Platform/Audio/SystemAudioMix.hpp"
#include "Platform/Audio/SystemAudioStream.hpp"

namespace platform {
namespace {

constexpr int kRate = 8000;
constexpr double kBlock = 0.1;  // seconds per block, as the streams deliver them

// Everything the mix hands out, in order.
struct Track {
  SystemAudioMix mix;
  std::vector<std::int16_t> samples;
  explicit Track(int channels = 1) : mix(kRate, channels, 0.0) {}
  void take(double now) {
    const auto block = mix.take(now);
    samples.insert(samples.end(), block.begin(), block.end());
  }
  void rest(double now) {
    const auto block = mix.takeRest(now);
    samples.insert(samples.end(), block.begin(), block.end());
  }
  void add(std::uint64_t source, const std::vector<std::int16_t>& block, double end) { mix.add(source, block, end); }
};

std::vector<std::int16_t> constant(std::size_t frames, std::int16_t value) { return std::vector<std::int16_t>(frames, value); }

// Frames [first, first + n) of a ramp that counts 1, 2, ... 30000, 1, ...
std::vector<std::int16_t> ramp(std::int64_t first, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((first + std::int64_t(i)) % 30000 + 1);
  return out;
}

// Two devices and a stretch with none: each source lies where its capture time puts it, the
// overlap is their sum, and the track runs on by the clock, silent where nothing played.
TEST(SystemAudioMix, SourcesLieWhereTheyWereCapturedAndTheTrackRunsByTheClock) {
  Track t;
  const auto frames = static_cast<std::size_t>(kBlock * kRate);
  for (int k = 1; k <= 40; ++k) {
    const double now = k * kBlock;
    if (k <= 20) t.add(1, constant(frames, 100), now);            // 0.0 s to 2.0 s
    if (k >= 16 && k <= 35) t.add(2, constant(frames, 10), now);  // 1.5 s to 3.5 s
    // The devices go once they played.
    if (k == 20) t.mix.end(1);
    if (k == 35) t.mix.end(2);
    t.take(now + 0.001);
  }
  // Nothing plays from 3.5 s on; the track still reaches the clock less its lag.
  ASSERT_EQ(t.samples.size(), static_cast<std::size_t>((4.0 + 0.001 - SystemAudioMix::kLagSeconds) * kRate));
  auto at = [&](double s) { return t.samples[static_cast<std::size_t>(s * kRate)]; };
  EXPECT_EQ(at(0.0), 100);
  EXPECT_EQ(at(1.49), 100);
  EXPECT_EQ(at(1.51), 110);
  EXPECT_EQ(at(1.99), 110);
  EXPECT_EQ(at(2.01), 10);
  EXPECT_EQ(at(3.49), 10);
  EXPECT_EQ(at(3.51), 0);
  EXPECT_EQ(t.samples[static_cast<std::size_t>(1.5 * kRate) - 1], 100) << "to the frame";
  EXPECT_EQ(t.samples[static_cast<std::size_t>(1.5 * kRate)], 110);
  EXPECT_EQ(t.mix.takenUntilSeconds(), double(t.samples.size()) / kRate);

  // The rest: up to the clock, silent, then nothing more.
  t.rest(5.0);
  EXPECT_EQ(t.samples.size(), static_cast<std::size_t>(5.0 * kRate));
  EXPECT_EQ(t.samples.back(), 0);
}

// Stereo frames stay whole, and the sum saturates rather than wraps.
TEST(SystemAudioMix, StereoFramesStayWholeAndLoudSumsSaturate) {
  Track t(2);
  std::vector<std::int16_t> a(2 * 800), b(2 * 800);
  for (std::size_t i = 0; i < 800; ++i) {
    a[2 * i] = 30000;
    a[2 * i + 1] = -5;
    b[2 * i] = 30000;
    b[2 * i + 1] = -30000;
  }
  t.add(1, a, 0.1);
  t.add(2, b, 0.1);
  t.rest(0.1);
  ASSERT_EQ(t.samples.size(), 1600u);
  EXPECT_EQ(t.samples[0], 32767);
  EXPECT_EQ(t.samples[1], -30005);
  EXPECT_EQ(t.samples[1598], 32767);
  EXPECT_EQ(t.samples[1599], -30005);
}

// The times a server reports jitter by a block's fragment: a steady source is neither moved nor
// cut, every frame follows the one before.
TEST(SystemAudioMix, JitteringTimesDoNotMoveASteadySource) {
  Track t;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-0.009, 0.009);
  const auto frames = static_cast<std::size_t>(kBlock * kRate);
  for (int k = 1; k <= 600; ++k) {
    const double now = k * kBlock;
    t.add(1, ramp(std::int64_t(k - 1) * std::int64_t(frames), frames), now + jitter(random));
    t.take(now + 0.002);
  }
  t.rest(600 * kBlock);
  std::size_t first = 0, last = t.samples.size();
  while (first < last && t.samples[first] == 0) ++first;
  while (last > first && t.samples[last - 1] == 0) --last;
  EXPECT_LT(first, static_cast<std::size_t>(0.01 * kRate)) << "the first block lies at its time";
  EXPECT_NEAR(double(last - first), 600 * kBlock * kRate, 0.01 * kRate) << "nothing lost, nothing added";
  for (std::size_t i = first + 1; i < last; ++i) ASSERT_EQ(t.samples[i], t.samples[i - 1] % 30000 + 1) << "frame " << i;
}

// One device's clock runs fast against the system's, another's slow (a few hundredths of a
// percent, as sound cards do): over ten minutes neither drifts from where its capture times put
// it, where left alone they would be 0.12 s off.
TEST(SystemAudioMix, DevicesWhoseClocksDriftStayAtTheirTime) {
  for (const double pace : {1.0002, 0.9998}) {
    SCOPED_TRACE(pace);
    Track t;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> jitter(-0.005, 0.005);
    const auto frames = static_cast<std::size_t>(kBlock * kRate);
    // Block k holds the value k; it was captured up to (k + 1) blocks of the device's time.
    const int blocks = 6000;
    for (int k = 0; k < blocks; ++k) {
      const double end = (k + 1) * kBlock / pace;
      t.add(1, constant(frames, static_cast<std::int16_t>(k % 30000 + 1)), end + jitter(random));
      t.take(end + 0.003);
    }
    t.rest(blocks * kBlock / pace);
    // Where a late block begins in the track, against where its time says.
    for (const int k : {3000, 5000, blocks - 2}) {
      std::size_t at = 0;
      while (at < t.samples.size() && t.samples[at] != k + 1) ++at;
      ASSERT_LT(at, t.samples.size()) << "block " << k << " is in the track";
      const double expected = k * kBlock / pace;
      EXPECT_NEAR(double(at) / kRate, expected, 0.02) << "block " << k;
    }
  }
}

// A source that waits (an application paused, a device that stalled) lies where its time says
// when it goes on; one that lags less than the most the track waits for holds the track back
// rather than lose its audio; one that lags more is left behind, and what it brings late is
// dropped rather than put in the wrong place.
TEST(SystemAudioMix, BreaksLaggingSourcesAndLateBlocks) {
  const auto frames = static_cast<std::size_t>(kBlock * kRate);
  {
    Track t;
    for (int k = 1; k <= 30; ++k) {
      const double now = k * kBlock;
      if (k <= 10 || k > 15) t.add(1, constant(frames, 7), now);  // paused from 1.0 s to 1.5 s
      t.take(now);
    }
    t.rest(3.0);
    ASSERT_EQ(t.samples.size(), static_cast<std::size_t>(3.0 * kRate));
    EXPECT_EQ(t.samples[static_cast<std::size_t>(0.99 * kRate)], 7);
    EXPECT_EQ(t.samples[static_cast<std::size_t>(1.01 * kRate)], 0);
    EXPECT_EQ(t.samples[static_cast<std::size_t>(1.49 * kRate)], 0);
    EXPECT_EQ(t.samples[static_cast<std::size_t>(1.51 * kRate)], 7);
  }
  {
    // Source 2 delivers 0.6 s after it captured: once it is there the track waits for it, and
    // none of its audio after what came too late for the track is lost.
    Track t;
    for (int k = 1; k <= 20; ++k) {
      const double now = k * kBlock;
      t.add(1, constant(frames, 1), now);
      if (k > 6) t.add(2, constant(frames, 2), now - 0.6);
      t.take(now);
    }
    EXPECT_NEAR(double(t.samples.size()) / kRate, 2.0 - 0.6, 0.001) << "held back by the lagging source";
    const auto joined = static_cast<std::size_t>(0.2 * kRate);  // the track had reached 0.2 s
    for (std::size_t i = 0; i < t.samples.size(); ++i) ASSERT_EQ(t.samples[i], i < joined ? 1 : 3) << i;
  }
  {
    // Source 2 stops delivering: after the longest wait the track goes on without it, and the
    // block it brings afterwards for a stretch already taken is not in the track.
    Track t;
    for (int k = 1; k <= 20; ++k) {
      const double now = k * kBlock;
      t.add(1, constant(frames, 1), now);
      if (k <= 5) t.add(2, constant(frames, 2), now);
      t.take(now);
    }
    EXPECT_NEAR(double(t.samples.size()) / kRate, 2.0 - SystemAudioMix::kLagSeconds, 0.001);
    t.add(2, constant(frames, 2), 1.0);  // 0.9 s to 1.0 s, long taken
    t.rest(2.0);
    EXPECT_EQ(t.samples[static_cast<std::size_t>(0.95 * kRate)], 1);
    EXPECT_EQ(t.samples[static_cast<std::size_t>(0.45 * kRate)], 3);
  }
}

// Blocks that show a source came early or late put it back at its time within a few blocks: one
// block dated 0.3 s late (its hole goes too), a source whose first block was dated late, and a
// server that stalled and then sent its backlog in a burst, each piece dated as it came. A block
// dated early alone moves nothing. Every frame is a ramp of its capture frame, so where it lies in
// the track says how far it is from its time.
TEST(SystemAudioMix, ASourceBlocksShowCameEarlyOrLateGoesBackToItsTime) {
  const auto frames = static_cast<std::size_t>(kBlock * kRate);
  constexpr int kBlocks = 45;
  const struct {
    const char* name;
    std::function<double(int)> dated;  // the end time the server gives block k (captured up to (k + 1) blocks)
    double settled;                    // from here on every frame lies at its time
  } cases[] = {
      {"one block dated late", [](int k) { return (k + 1) * kBlock + (k == 10 ? 0.3 : 0.0); }, 1.5},
      {"the first block dated late", [](int k) { return (k + 1) * kBlock + (k == 0 ? 0.3 : 0.0); }, 0.5},
      {"a backlog after a stall",
       [](int k) { return k >= 20 && k < 28 ? 2.85 + 0.001 * (k - 20) : (k + 1) * kBlock; }, 3.3},
      {"one block dated early", [](int k) { return (k + 1) * kBlock - (k == 10 ? 0.3 : 0.0); }, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    for (int k = 0; k < kBlocks; ++k) {
      const double dated = c.dated(k);
      t.add(1, ramp(std::int64_t(k) * std::int64_t(frames), frames), dated);
      t.take(std::max(dated, (k + 1) * kBlock) + 0.002);
    }
    t.rest(kBlocks * kBlock);
    ASSERT_EQ(t.samples.size(), static_cast<std::size_t>(kBlocks * kBlock * kRate)) << "as long as the call";
    std::int64_t worst = 0;
    for (std::size_t i = static_cast<std::size_t>(c.settled * kRate); i < t.samples.size(); ++i) {
      // The ramp starts again every 30000 frames.
      const std::int64_t off =
          t.samples[i] == 0 ? kRate : ((std::int64_t(i) - (t.samples[i] - 1)) % 30000 + 45000) % 30000 - 15000;
      if (std::abs(off) > std::abs(worst)) worst = off;
    }
    EXPECT_LE(std::abs(worst), 0.005 * kRate) << "frames lie " << double(worst) / kRate << " s from their time";
  }
}

AudioOutputDevice sink(std::uint32_t index, std::string name, std::optional<std::uint32_t> module, bool hardware) {
  AudioOutputDevice d;
  d.index = index;
  d.name = name;
  d.monitorSourceName = name + ".monitor";
  d.monitorSourceIndex = 100 + index;
  d.ownerModule = module;
  d.hardware = hardware;
  return d;
}

AudioPlaybackStreamInfo moduleStream(std::uint32_t module, std::uint32_t sinkIndex) {
  AudioPlaybackStreamInfo p;
  p.sinkIndex = sinkIndex;
  p.module = module;
  return p;
}

AudioRecordStreamInfo recording(std::uint32_t sourceIndex, std::optional<std::uint32_t> module, int pid = 4242) {
  AudioRecordStreamInfo r;
  r.sourceIndex = sourceIndex;
  r.module = module;
  if (!module) r.client.pid = pid;
  return r;
}
AudioRecordStreamInfo muted(AudioRecordStreamInfo r) {
  r.corked = true;
  return r;
}
AudioRecordStreamInfo meter(AudioRecordStreamInfo r) {
  r.peakMeter = true;
  return r;
}

// What plays somewhere is recorded once: a combined or filter sink hands its audio on to the
// devices below, a virtual microphone's feed plays nowhere, a null sink looped back into a device
// is heard through it, one that an application records is heard where that application plays;
// sound cards play whoever else listens to them, and so does the default sink where there is no
// card.
TEST(SystemAudioDevices, EachDeviceThatPlaysOnceAndTheSinksThatReachOne) {
  struct Case {
    const char* name;
    std::vector<AudioOutputDevice> sinks;
    std::vector<AudioPlaybackStreamInfo> playback;
    std::vector<AudioRecordStreamInfo> record;
    std::optional<std::uint32_t> defaultSink;
    std::vector<std::string> outputs;
    std::set<std::uint32_t> heard;
  };
  const Case cases[] = {
      {"two sound cards, recorded by a client", {sink(0, "card", 10, true), sink(1, "usb", 11, true)}, {},
       {recording(100, std::nullopt)}, 0, {"card", "usb"}, {0, 1}},
      {"a combined sink over a card and a virtual microphone's feed",
       {sink(0, "card", 10, true), sink(1, "vmic_input", 11, false), sink(2, "both", 12, false)},
       {moduleStream(12, 0), moduleStream(12, 1)}, {recording(101, 13)}, 0, {"card"}, {0, 2}},
      {"an echo canceller's sink before the card", {sink(0, "card", 10, true), sink(1, "aec_sink", 14, false)},
       {moduleStream(14, 0)}, {}, 0, {"card"}, {0, 1}},
      {"a null sink looped back into a card, a filter sink before the null sink",
       {sink(0, "card", 10, true), sink(1, "music", 15, false), sink(2, "eq", 17, false)},
       {moduleStream(16, 0), moduleStream(17, 1)}, {recording(101, 16)}, 0, {"card"}, {0, 1, 2}},
      {"a card whose monitor is also a microphone (a remapped source)", {sink(0, "card", 10, true)}, {},
       {recording(100, 13)}, 0, {"card"}, {0}},
      {"null sinks: one that plays nowhere else, one that only feeds a microphone",
       {sink(0, "speakers", 20, false), sink(1, "mic_input", 21, false)}, {}, {recording(101, 22)}, 0, {"speakers"}, {0}},
      {"nothing but a virtual microphone", {sink(1, "mic_input", 21, false)}, {}, {recording(101, 22)}, 1, {}, {}},
      {"a call app takes a null sink beside a card for its microphone",
       {sink(0, "card", 10, true), sink(1, "vmic", 21, false)}, {}, {recording(101, std::nullopt)}, 0, {"card"}, {0}},
      {"the same, the call muted", {sink(0, "card", 10, true), sink(1, "vmic", 21, false)}, {},
       {muted(recording(101, std::nullopt))}, 0, {"card"}, {0}},
      {"an effects chain takes the default sink on to a card", {sink(0, "card", 10, true), sink(1, "fx", 21, false)},
       {}, {recording(101, std::nullopt)}, 1, {"card"}, {0}},
      {"no card: a screen recorder on the default sink, a call app on a virtual microphone",
       {sink(0, "speakers", 20, false), sink(1, "vmic", 21, false), sink(2, "headphones", 22, false)}, {},
       {recording(100, std::nullopt), recording(101, std::nullopt)}, 0, {"speakers", "headphones"}, {0, 2}},
      {"our own streams and a volume meter take nothing",
       {sink(0, "card", 10, true), sink(1, "headphones", 21, false)}, {},
       {recording(101, std::nullopt, ::getpid()), meter(recording(101, std::nullopt))}, 0, {"card", "headphones"},
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto devices = systemAudioDevices(c.sinks, c.playback, c.record, c.defaultSink);
    std::vector<std::string> names;
    for (const auto& o : devices.outputs) names.push_back(o.name);
    EXPECT_EQ(names, c.outputs);
    EXPECT_EQ(devices.heardSinks, c.heard);
  }
}

}  // namespace
}  // namespace platform
