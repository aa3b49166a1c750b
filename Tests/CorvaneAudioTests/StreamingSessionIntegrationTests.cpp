#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "CorvaneAudio/ASR/Streaming/StreamingAsrSession.hpp"
#include "Tests/CorvaneAudioTests/ToneBursts.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace media = platform::media;
using tonebursts::PlacedToken;
using tonebursts::toneBursts;

// Windows whose contexts and centres are whole encoder frames, as the fixture's front end needs
// (it frames the audio from each window's first sample): centres of 16 s, 10 s before, 2 s after.
const StreamingAsrConfig kFrameAligned = StreamingAsrConfig::custom(16.0, 0.85);

class StreamingSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new testsupport::TempDir();
    const fs::path folder = cache_->path() / "parakeet-tdt-0.6b-v3-coreml";
    fs::copy(testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml", folder, fs::copy_options::recursive);
  }
  static void TearDownTestSuite() { delete cache_; }

  StreamingAsrSession::Options options() {
    StreamingAsrSession::Options o;
    o.loadModels = [this] {
      ++loads_;
      return AsrModels::load(cache_->path() / "parakeet-tdt-0.6b-v3-coreml");
    };
    return o;
  }

  static testsupport::TempDir* cache_;
  std::atomic<int> loads_ = 0;
};
testsupport::TempDir* StreamingSession::cache_ = nullptr;

// A script of tokens 1..32 (each one frame long), no two neighbours alike, `spacing` frames apart.
std::vector<PlacedToken> script(int64_t frames, int64_t spacing, int64_t firstId) {
  std::vector<PlacedToken> out;
  for (int64_t f = 3, i = firstId; f + 3 < frames; f += spacing, ++i) out.push_back({1 + i % 32, f});
  return out;
}

std::string words(const std::vector<PlacedToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "w" : " w") + std::to_string(t.id);
  return out;
}

void stream(StreamingAsrManager& manager, const std::vector<float>& samples) {
  constexpr size_t kBuffer = 8000;
  for (size_t at = 0; at < samples.size(); at += kBuffer) {
    const size_t n = std::min(kBuffer, samples.size() - at);
    media::PcmBuffer buffer(media::PcmFormat::standard(16000, 1), n);
    buffer.setFrameLength(n);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannelData(0));
    manager.streamAudio(std::move(buffer));
  }
}

TEST_F(StreamingSession, TwoSourcesOverOneBundleGiveEveryWordOnceInOrder) {
  StreamingAsrSession session(options());
  auto microphone = session.createStream(AudioSource::microphone, kFrameAligned);
  auto system = session.createStream(AudioSource::system, kFrameAligned);
  EXPECT_EQ(loads_, 1);
  EXPECT_NE(microphone, system);
  EXPECT_EQ(session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming()), microphone);
  EXPECT_EQ(microphone->config(), kFrameAligned);

  const int64_t frames = 750;  // 60 s
  const auto micScript = script(frames, 5, 0);
  const auto systemScript = script(frames, 7, 11);
  std::thread micFeeder([&] { stream(*microphone, toneBursts(frames, micScript)); });
  std::thread systemFeeder([&] { stream(*system, toneBursts(frames, systemScript)); });
  micFeeder.join();
  systemFeeder.join();
  auto micText = std::async(std::launch::async, [&] { return microphone->finish(); });
  EXPECT_EQ(system->finish(), words(systemScript));
  EXPECT_EQ(micText.get(), words(micScript));
}

TEST_F(StreamingSession, StreamsComeAndGo) {
  StreamingAsrSession session(options());
  session.initialize();
  session.initialize();
  EXPECT_EQ(loads_, 1);
  auto microphone = session.createStream(AudioSource::microphone, kFrameAligned);
  session.removeStream(AudioSource::microphone);
  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
  // The removed manager keeps working for its holder.
  const std::vector<PlacedToken> tokens = {{4, 10}, {9, 30}};
  stream(*microphone, toneBursts(60, tokens));
  EXPECT_EQ(microphone->finish(), "w4 w9");

  session.createStream(AudioSource::system, kFrameAligned);
  session.cleanup();
  EXPECT_TRUE(session.activeStreams().empty());
  session.createStream(AudioSource::system, kFrameAligned);
  EXPECT_EQ(loads_, 2);  // loaded again after the clean-up
}

TEST_F(StreamingSession, CleanupCancelsAStreamCreatedMeanwhile) {
  std::promise<void> entered;
  std::promise<void> release;
  auto options = this->options();
  auto load = options.loadModels;
  options.loadModels = [&, load] {
    entered.set_value();
    release.get_future().wait();
    return load();
  };
  StreamingAsrSession session(options);
  auto created = std::async(std::launch::async, [&] { return session.createStream(AudioSource::microphone, kFrameAligned); });
  entered.get_future().wait();
  auto cleaned = std::async(std::launch::async, [&] { session.cleanup(); });
  release.set_value();
  const auto manager = created.get();
  cleaned.get();
  EXPECT_TRUE(session.activeStreams().empty());
  // Cancelled: audio pushed now is dropped, so nothing is recognised.
  stream(*manager, toneBursts(60, {{4, 10}}));
  EXPECT_EQ(manager->finish(), "");
}

}  // namespace
}  // namespace corvane
