#include "CorvaneAudio/Shared/AudioStream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <numeric>
#include <set>
#include <thread>

namespace {

using corvane::AudioStream;
using corvane::AudioStreamChunkingStrategy;
using corvane::AudioStreamErrc;
using corvane::AudioStreamError;
using corvane::AudioStreamStartupStrategy;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// 0, 1, 2, ... as floats, starting at `first`.
std::vector<float> counting(std::size_t n, float first = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<AudioStream::Chunk> drain(AudioStream& s) {
  std::vector<AudioStream::Chunk> out;
  while (auto c = s.readChunkIfAvailable()) out.push_back(std::move(*c));
  return out;
}

TEST(AudioStream, CreationSizesAndFailures) {
  AudioStream s(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, std::nullopt);
  EXPECT_EQ(s.chunkSize(), 16000);
  EXPECT_EQ(s.skipSize(), 16000);
  EXPECT_EQ(s.overlapSize(), 0);
  EXPECT_EQ(s.chunkOverlap(), 0.0);
  // The default capacity is chunkDuration + chunkSkip: 32000 samples hold two chunks.
  s.write(counting(32000));
  EXPECT_EQ(drain(s).size(), 2u);
  // A chunkSkip a hair longer than the chunk that rounds to the same count is accepted.
  EXPECT_EQ(AudioStream(1.0, 1.00001, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, std::nullopt).skipSize(),
            16000);

  struct Case {
    double duration;
    std::optional<double> skip;
    double rate;
    std::optional<double> capacity;
    AudioStreamErrc error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, 0.0, 16000, std::nullopt, AudioStreamErrc::invalidChunkDuration},  // duration wins over the skip
      {1.0, std::nullopt, 0, std::nullopt, AudioStreamErrc::invalidChunkDuration},
      {-1.0, std::nullopt, -16000, std::nullopt, AudioStreamErrc::invalidChunkDuration},
      {inf, std::nullopt, 16000, std::nullopt, AudioStreamErrc::invalidChunkDuration},
      {1.0, 0.0, 16000, std::nullopt, AudioStreamErrc::invalidChunkSkip},
      {1.0, 1.01, 16000, std::nullopt, AudioStreamErrc::invalidChunkSkip},
      {1.0, 0.5, 16000, 0.99, AudioStreamErrc::bufferTooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    try {
      AudioStream bad(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, c.rate, c.capacity);
      ADD_FAILURE() << "created";
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.code(), c.error);
    }
  }
}

TEST(AudioStream, StartupStrategies) {
  // Silent start: the first chunk is complete after skipSize samples, its front is silence.
  AudioStream silent(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000, std::nullopt);
  silent.write(counting(7999));
  EXPECT_FALSE(silent.hasNewChunk());
  silent.write(counting(1, 8000));
  auto first = silent.readChunkIfAvailable();
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->chunkStartTime, 9.5);
  ASSERT_EQ(first->chunk.size(), 16000u);
  EXPECT_EQ(first->chunk[7999], 0.0f);
  EXPECT_EQ(first->chunk[8000], 1.0f);
  EXPECT_FALSE(silent.readChunkIfAvailable());
  silent.write(counting(8000, 8001));
  auto second = silent.readChunkIfAvailable();
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->chunkStartTime, 10.0);
  EXPECT_EQ(second->chunk[0], 1.0f);

  // Ramp-up under fixed skip: 8000 then 16000 samples from the stream's start, then 0.5 s on.
  AudioStream ramp(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000, std::nullopt);
  ramp.write(counting(24000));
  const auto chunks = drain(ramp);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].chunk.size(), 8000u);
  EXPECT_EQ(chunks[1].chunk.size(), 16000u);
  EXPECT_EQ(chunks[2].chunk.size(), 16000u);
  EXPECT_DOUBLE_EQ(chunks[0].chunkStartTime, 10.0);
  EXPECT_DOUBLE_EQ(chunks[1].chunkStartTime, 10.0);
  EXPECT_DOUBLE_EQ(chunks[2].chunkStartTime, 10.5);
  EXPECT_EQ(chunks[2].chunk[0], 8001.0f);

  // Ramp-up under most-recent: growing chunks all end at the newest sample.
  AudioStream recent(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::rampUpChunkSize, 16000, std::nullopt);
  recent.write(counting(8000));
  auto a = recent.readChunkIfAvailable();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chunk.size(), 8000u);
  recent.write(counting(8000, 8001));
  auto b = recent.readChunkIfAvailable();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->chunk.size(), 16000u);
  EXPECT_EQ(b->chunk.back(), 16000.0f);
  EXPECT_DOUBLE_EQ(b->chunkStartTime, 0.0);
}

TEST(AudioStream, BacklogUnderEachChunkingStrategy) {
  struct Case {
    Chunking chunking;
    std::vector<double> starts;
  };
  for (const auto& c : {Case{Chunking::useFixedSkip, {5.0, 6.0, 7.0}}, Case{Chunking::useMostRecent, {7.0}}}) {
    AudioStream s(1.0, std::nullopt, 5.0, c.chunking, Startup::waitForFullChunk, 16000, 4.0);
    s.write(counting(48000));
    const auto chunks = drain(s);
    ASSERT_EQ(chunks.size(), c.starts.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_DOUBLE_EQ(chunks[i].chunkStartTime, c.starts[i]);
      EXPECT_EQ(chunks[i].chunk.front(), static_cast<float>((c.starts[i] - 5.0) * 16000 + 1));
    }
    EXPECT_FALSE(s.hasNewChunk());
  }

  // A batch longer than the capacity keeps its newest capacity samples; the start time moves on.
  AudioStream s(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100, 3.0);
  s.write(counting(450));
  const auto chunks = drain(s);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_DOUBLE_EQ(chunks[0].chunkStartTime, 1.5);
  EXPECT_EQ(chunks[0].chunk.front(), 151.0f);
  EXPECT_EQ(chunks[2].chunk.back(), 450.0f);
}

TEST(AudioStream, TimeStampsFillGapsAndOverwrite) {
  // 100 Hz keeps the arithmetic readable: one sample per 10 ms.
  {
    // 0.25 s beyond the expected end: 25 zeros come first.
    AudioStream s(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100, std::nullopt);
    s.write(counting(50), 0.5);
    s.write(counting(25, 51), 1.0);  // expected end 0.75
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk[49], 50.0f);
    for (int i = 50; i < 75; ++i) EXPECT_EQ(c->chunk[static_cast<std::size_t>(i)], 0.0f) << i;
    EXPECT_EQ(c->chunk[75], 51.0f);
    EXPECT_EQ(c->chunk[99], 75.0f);
  }
  {
    // A gap larger than the capacity keeps only what fits before the batch.
    AudioStream s(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100, 2.0);
    s.write(counting(10), 100.0);
    const auto chunks = drain(s);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_DOUBLE_EQ(chunks[1].chunkStartTime, 99.0);
    EXPECT_EQ(chunks[1].chunk[89], 0.0f);
    EXPECT_EQ(chunks[1].chunk[90], 1.0f);
  }
  {
    // An end 0.2 s early overwrites the newest 20 samples.
    AudioStream s(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100, std::nullopt);
    s.write(counting(60), 0.6);
    s.write(counting(60, 1001), 1.0);  // starts at 0.4
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk[39], 40.0f);
    EXPECT_EQ(c->chunk[40], 1001.0f);
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 0.0);
  }
  {
    // A batch that would start before the buffer restarts the buffer at the batch.
    AudioStream s(1.0, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100, std::nullopt);
    s.write(counting(30), 5.3);
    s.write(counting(100, 501), 5.5);  // would start at 4.5
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 4.5);
    EXPECT_EQ(c->chunk.front(), 501.0f);
  }
  {
    // Empty batches change nothing, with or without a time.
    AudioStream s(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100, std::nullopt);
    s.write(std::vector<float>{}, 50.0);
    s.write(std::vector<float>{});
    s.write(counting(100));
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 0.0);
    EXPECT_EQ(c->chunk.front(), 1.0f);
  }
}

TEST(AudioStream, CallbacksDeliverUnbindAndFail) {
  AudioStream s(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100, 5.0);
  std::vector<double> seen;
  s.bind([&](const std::vector<float>& chunk, double start) {
    EXPECT_EQ(chunk.size(), 100u);
    seen.push_back(start);
    if (seen.size() == 2) s.unbind();  // delivery stops after this chunk
  });
  s.write(counting(400));
  EXPECT_EQ(seen, (std::vector<double>{0.0, 1.0}));
  const auto rest = drain(s);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_DOUBLE_EQ(rest[0].chunkStartTime, 2.0);

  // A failing callback fails the write; the chunk it got is gone, later ones stay.
  s.bind([](const std::vector<float>&, double) { throw std::runtime_error("receiver failed"); });
  EXPECT_THROW(s.write(counting(200)), std::runtime_error);
  EXPECT_TRUE(s.hasNewChunk());
  s.unbind();
  EXPECT_EQ(drain(s).size(), 1u);

  // A caller-chosen collection type.
  std::deque<float> last;
  s.bind(std::function<void(std::deque<float>, double)>([&](std::deque<float> chunk, double) { last = std::move(chunk); }));
  s.write(counting(100, 7));
  EXPECT_EQ(last.front(), 7.0f);
  EXPECT_EQ(last.size(), 100u);

  // withChunkIfAvailable converts too, and returns the body's result.
  s.unbind();
  s.write(counting(100, 3));
  const auto sum = s.withChunkIfAvailable<std::deque<float>>([](std::deque<float> chunk, double) {
    return std::accumulate(chunk.begin(), chunk.end(), 0.0);
  });
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 100 * 3 + 99 * 100 / 2);
  EXPECT_FALSE(s.withChunkIfAvailable<std::vector<float>>([](std::vector<float>, double) { return 1; }));
}

// A slow receiver: the writes return at once, and every chunk arrives in order on one worker
// thread of the stream, also after the stream itself is gone.
TEST(AudioStream, AsynchronousCallbackDeliversInOrderOnOneWorker) {
  auto s = std::make_unique<AudioStream>(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                                         100, 1.0);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<double> starts;
  std::set<std::thread::id> threads;
  s->bind(AudioStream::TaskPriority::utility, [&](std::vector<float> chunk, double start) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });  // the receiver is slow
    if (chunk.size() == 10) starts.push_back(start);
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
  });
  for (int i = 0; i < 300; ++i) s->write(counting(10, static_cast<float>(i * 10)));
  s.reset();
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return starts.size() == 300; }));
  for (std::size_t i = 0; i < starts.size(); ++i) ASSERT_NEAR(starts[i], 0.1 * static_cast<double>(i), 1e-9) << i;
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(AudioStream, PlatformBuffersAreConvertedToTheStreamFormat) {
  AudioStream s(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, std::nullopt);
  // Already 16 kHz mono float: copied as is.
  platform::media::PcmBuffer same(platform::media::PcmFormat::standard(16000, 1), 8000);
  same.setFrameLength(8000);
  std::iota(same.floatChannelData(0), same.floatChannelData(0) + 8000, 1.0f);
  s.write(same);
  auto c = s.readChunkIfAvailable();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chunk, counting(8000));
  // Four channels at 32 kHz: averaged and resampled to 16 kHz.
  platform::media::PcmBuffer quad(platform::media::PcmFormat::standard(32000, 4), 16000);
  quad.setFrameLength(16000);
  std::fill_n(quad.floatChannelData(0), 16000, 0.8f);
  s.write(quad);
  c = s.readChunkIfAvailable();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chunk, std::vector<float>(8000, 0.2f));
}

}  // namespace
