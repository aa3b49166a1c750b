// Many threads on one speaker database. Also built alone under ThreadSanitizer
// (SpeakerManagerTsan, see this folder's CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAudio/Diarizer/Clustering/SpeakerManager.hpp"

namespace corvane {
namespace {

TEST(SpeakerManagerConcurrency, ThreadsAssigningOnOneDatabaseGetUniqueIdsAndLoseNoDuration) {
  constexpr int kWriters = 6, kPerWriter = 120, kVoices = 10;
  SpeakerManager m(0.3f, 0.05f, 0.5f, 2.0f);

  std::atomic<bool> done{false};
  std::mutex resultsMutex;
  double accepted = 0;  // seconds the database took, summed by the writers
  std::set<std::string> handedOut;

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::normal_distribution<float> jitter(0.0f, 0.01f);
      double mine = 0;
      std::set<std::string> ids;
      for (int i = 0; i < kPerWriter; ++i) {
        std::vector<float> e(SpeakerManager::embeddingSize);
        for (float& x : e) x = jitter(rng);
        e[static_cast<std::size_t>((t * 7 + i) % kVoices)] += 1.0f;
        const float duration = 0.25f * static_cast<float>(1 + i % 8);  // sums stay exact in float
        if (auto s = m.assignSpeaker(e, duration)) {
          mine += duration;
          ids.insert(s->id());
        }
      }
      std::lock_guard lock(resultsMutex);
      accepted += mine;
      handedOut.insert(ids.begin(), ids.end());
    });
  }
  // Readers and a maintainer beside the writers.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::vector<float> probe(SpeakerManager::embeddingSize, 0.0f);
      probe[3] = 1.0f;
      while (!done) {
        (void)m.findSpeaker(probe);
        (void)m.findMatchingSpeakers(probe, 0.5f);
        (void)m.speakerIds();
        (void)m.findMergeablePairs(0.1f);
        std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      if (m.hasSpeaker("1")) {
        m.makeSpeakerPermanent("1");
        m.revokePermanence("1");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int t = 0; t < kWriters; ++t) threads[static_cast<std::size_t>(t)].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  const auto ids = m.speakerIds();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), handedOut);
  std::set<std::string> numbered;
  for (std::size_t n = 1; n <= ids.size(); ++n) numbered.insert(std::to_string(n));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), numbered);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kVoices));

  double stored = 0;
  for (const auto& speaker : m.getSpeakerList()) stored += speaker->duration;
  EXPECT_EQ(stored, accepted);
  EXPECT_GT(accepted, 0.0);
}

}  // namespace
}  // namespace corvane
