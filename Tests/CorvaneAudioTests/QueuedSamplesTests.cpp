#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "CorvaneAudio/ASR/Streaming/QueuedSamples.hpp"

namespace corvane {
namespace {

// A queue and the plain vector it stands for, changed alike.
struct Twin {
  QueuedSamples queue;
  std::vector<float> plain;

  void audio(std::vector<float> samples) {
    plain.insert(plain.end(), samples.begin(), samples.end());
    queue.append(std::move(samples));
  }
  void silence(int64_t count) {
    plain.resize(plain.size() + static_cast<size_t>(count), 0.0f);
    queue.appendSilence(count);
  }
  void drop(int64_t count) {
    plain.erase(plain.begin(), plain.begin() + std::min<int64_t>(count, static_cast<int64_t>(plain.size())));
    queue.drop(count);
  }
};

TEST(QueuedSamples, ReadsAudioAndSilenceInArrivalOrderAcrossEveryBorder) {
  Twin twin;
  twin.audio({1, 2, 3});
  twin.silence(4);
  twin.silence(2);  // joins the run before it
  twin.audio({});
  twin.audio({5, 6});
  twin.silence(3);
  twin.audio({7});
  const auto expectSame = [&] {
    ASSERT_EQ(twin.queue.size(), static_cast<int64_t>(twin.plain.size()));
    EXPECT_EQ(twin.queue.empty(), twin.plain.empty());
    EXPECT_EQ(twin.queue.head(1000), twin.plain);
    for (int64_t offset = 0; offset <= twin.queue.size(); ++offset)
      for (int64_t count = 0; offset + count <= twin.queue.size(); ++count) {
        std::vector<float> out(static_cast<size_t>(count), -1.0f);
        twin.queue.copy(offset, count, out.data());
        ASSERT_EQ(out, std::vector<float>(twin.plain.begin() + offset, twin.plain.begin() + offset + count))
            << offset << " + " << count;
      }
  };
  expectSame();
  // Drops that end inside a run, on a border, and past the end.
  for (const int64_t count : {2, 1, 5, 0, 3, 2, 100}) {
    SCOPED_TRACE(count);
    twin.drop(count);
    expectSame();
  }
  twin.silence(2);
  twin.audio({8, 9});
  expectSame();
  twin.queue.clear();
  EXPECT_TRUE(twin.queue.empty());
  EXPECT_TRUE(twin.queue.head(5).empty());
}

TEST(QueuedSamples, YearsOfSilenceAreACount) {
  QueuedSamples queue;
  const int64_t year = int64_t{16000} * 86400 * 365;
  queue.append({0.5f});
  queue.appendSilence(year);
  queue.append({0.25f});
  EXPECT_EQ(queue.size(), year + 2);
  queue.drop(year - 1);
  EXPECT_EQ(queue.head(5), (std::vector<float>{0, 0, 0.25f}));
  EXPECT_THROW(queue.appendSilence(std::numeric_limits<int64_t>::max()), std::length_error);
  EXPECT_EQ(queue.size(), 3);
}

}  // namespace
}  // namespace corvane
