#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MLX/ThreadPool.hpp"

namespace {

using namespace mlx;

// Every index of [0, n) is visited exactly once, whatever the split.
void expectEachOnce(int64_t n, int64_t grain) {
  std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
  parallelFor(n, grain, [&](int64_t a, int64_t b) {
    ASSERT_LE(0, a);
    ASSERT_LE(b, n);
    for (int64_t i = a; i < b; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
  });
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "n=" << n << " grain=" << grain << " i=" << i;
}

TEST(ThreadPool, CoversEachIndexOnceForManySplits) {
  const struct {
    int64_t n, grain;
  } cases[] = {{1, 1}, {7, 1}, {64, 8}, {1000, 1}, {1000, 999}, {6144, 64}, {151936, 8}};
  for (auto c : cases) expectEachOnce(c.n, c.grain);
}

// The chunks shrink as the work runs out, so that a thread descheduled while it holds one holds
// up little of the job: none is more than `grain` items or 1 / (2 * threads) of what is left, and
// none but the last is less than `grain`.
TEST(ThreadPool, ChunksShrinkAsTheWorkRunsOut) {
  const struct {
    int threads;
    int64_t n, grain;
  } cases[] = {{4, 1000, 1}, {4, 6144, 64}, {2, 100, 3}, {2, 5, 2}, {7, 151936, 8}};
  const int before = threadCount();
  for (auto c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + " n " + std::to_string(c.n) + " grain " + std::to_string(c.grain));
    setThreadCount(c.threads);
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    parallelFor(c.n, c.grain, [&](int64_t a, int64_t b) {
      std::lock_guard<std::mutex> lock(m);
      chunks.emplace_back(a, b);
    });
    std::sort(chunks.begin(), chunks.end());
    ASSERT_FALSE(chunks.empty());
    int64_t at = 0;
    for (auto [a, b] : chunks) {
      ASSERT_EQ(a, at);
      const int64_t left = c.n - a, share = 2 * c.threads;
      EXPECT_LE(b - a, std::max(c.grain, (left + share - 1) / share)) << "chunk at " << a;
      if (b < c.n) {
        EXPECT_GE(b - a, c.grain) << "chunk at " << a;
      }
      at = b;
    }
    EXPECT_EQ(at, c.n);
  }
  setThreadCount(before);
}

TEST(ThreadPool, BackToBackJobsAndJobsAfterTheWorkersSleep) {
  // Thousands of small jobs in a row (workers spinning), then jobs after idle gaps long enough for
  // the workers to go to sleep, so that each has to be woken.
  std::atomic<int64_t> sum{0};
  for (int j = 0; j < 5000; ++j)
    parallelFor(64, 1, [&](int64_t a, int64_t b) { sum.fetch_add(b - a); });
  EXPECT_EQ(sum.load(), 5000 * 64);
  for (int j = 0; j < 3; ++j) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expectEachOnce(4096, 16);
  }
}

TEST(ThreadPool, NestedLoopsRunSeriallyInsideAChunk) {
  std::atomic<int64_t> total{0};
  parallelFor(32, 1, [&](int64_t a, int64_t b) {
    for (int64_t i = a; i < b; ++i) {
      int64_t inner = 0;
      parallelFor(100, 1, [&](int64_t c, int64_t d) { inner += d - c; });  // not shared: must be serial
      total.fetch_add(inner);
    }
  });
  EXPECT_EQ(total.load(), 32 * 100);
}

TEST(ThreadPool, CallersOnSeveralThreadsAndResizing) {
  std::vector<std::thread> callers;
  std::atomic<bool> ok{true};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        std::atomic<int64_t> s{0};
        parallelFor(1000, 10, [&](int64_t a, int64_t b) { s.fetch_add(b - a); });
        if (s.load() != 1000) ok = false;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_TRUE(ok.load());

  const int before = threadCount();
  setThreadCount(1);
  EXPECT_EQ(threadCount(), 1);
  expectEachOnce(1000, 1);
  setThreadCount(3);
  EXPECT_EQ(threadCount(), 3);
  expectEachOnce(1000, 1);
  setThreadCount(before);
  expectEachOnce(1000, 1);
}

}  // namespace
