#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Dispatch/AsyncChannel.hpp"
#include "Platform/Dispatch/DispatchGroup.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/SignalWatcher.hpp"
#include "Platform/Dispatch/TimerSource.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Holds a queue busy until released, so that later submissions are certainly still pending.
struct Gate {
  DispatchSemaphore entered, release;
  void block(SerialQueue& q) {
    q.async([this] {
      entered.signal();
      release.wait();
    });
    entered.wait();
  }
};

TEST(SerialQueue, RunsBlocksInOrderAndKnowsItsThread) {
  SerialQueue queue("com.example.order");
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) queue.async([&seen, i] { seen.push_back(i); });
  const auto inside = queue.sync([&] { return std::make_pair(queue.isCurrent(), SerialQueue::current()); });
  EXPECT_TRUE(inside.first);
  EXPECT_EQ(inside.second, &queue);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(SerialQueue::current(), nullptr);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(queue.label(), "com.example.order");
}

TEST(SerialQueue, DelayedBlocksRunByDeadlineThenSubmission) {
  SerialQueue queue("delays");
  std::mutex m;
  std::vector<int> seen;
  auto record = [&](int v) { return [&, v] { std::lock_guard l(m); seen.push_back(v); }; };
  Gate gate;
  gate.block(queue);  // nothing runs until every block is queued
  queue.asyncAfter(60ms, record(60));
  queue.asyncAfter(20ms, record(20));
  queue.asyncAfter(40ms, record(40));
  queue.async(record(0));
  queue.asyncAfter(20ms, record(21));  // same delay, later deadline by submission
  gate.release.signal();
  DispatchSemaphore done;
  queue.asyncAfter(100ms, [&] { done.signal(); });
  done.wait();
  EXPECT_EQ(seen, (std::vector<int>{0, 20, 21, 40, 60}));
}

TEST(SerialQueue, CancelledWorkItemsNeverRun) {
  SerialQueue queue("cancel");
  std::atomic<int> ran{0};
  Gate gate;
  gate.block(queue);
  auto immediate = makeWorkItem([&] { ran |= 1; });
  queue.async(immediate);
  auto delayed = queue.asyncAfter(10ms, [&] { ran |= 2; });
  auto kept = queue.asyncAfter(10ms, [&] { ran |= 4; });
  immediate->cancel();
  delayed->cancel();
  gate.release.signal();
  DispatchSemaphore done;
  queue.asyncAfter(50ms, [&] { done.signal(); });
  done.wait();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(delayed->isCancelled());
  EXPECT_FALSE(kept->isCancelled());
}

TEST(SerialQueue, ExceptionsReachSyncCallersAndDoNotStopTheQueue) {
  SerialQueue queue("errors");
  queue.async([] { throw std::runtime_error("lost in async"); });
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(SerialQueue, SyncOntoItselfIsRefused) {
  SerialQueue queue("reentrant");
#ifdef NDEBUG
  const bool threw = queue.sync([&] {
    try {
      queue.sync([] {});
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  });
  EXPECT_TRUE(threw);
#else
  // The queue's thread must exist in the dying process, so run there from a fresh start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue inner("reentrant-inner");
        inner.sync([&] { inner.sync([] {}); });
      },
      "deadlock");
#endif
}

TEST(SerialQueue, DestructionRunsDueBlocksAndDropsFutureOnes) {
  std::atomic<int> due{0};
  std::atomic<bool> future{false};
  {
    SerialQueue queue("teardown");
    Gate gate;
    gate.block(queue);
    for (int i = 0; i < 20; ++i) queue.async([&] { ++due; });
    queue.asyncAfter(1h, [&] { future = true; });
    gate.release.signal();
  }
  EXPECT_EQ(due.load(), 20);
  EXPECT_FALSE(future.load());
}

// The worker sleeps until the earliest deadline while other threads push: every push may move the
// heap's storage, and the destructor pushes one more entry. Under AddressSanitizer a wait that
// kept a reference into that storage reads freed memory.
TEST(SerialQueue, PushesWhileTheWorkerWaitsOnADeadline) {
  std::atomic<int> ran{0};
  DispatchSemaphore soon;
  {
    SerialQueue queue("deadline-race");
    queue.asyncAfter(1h, [&] { ++ran; });
    queue.sync([] {});  // the worker is past this block and about to wait on the hour
    std::thread pusher([&] {
      for (int i = 0; i < 2000; ++i) queue.asyncAfter(2h + std::chrono::seconds(i), [&] { ++ran; });
    });
    pusher.join();
    queue.asyncAfter(1ms, [&] { soon.signal(); });
    EXPECT_TRUE(soon.wait(60s));
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(SerialQueue, MayBeReleasedFromItsOwnBlock) {
  auto queue = std::make_shared<SerialQueue>("self-release");
  DispatchSemaphore done;
  SerialQueue* raw = queue.get();
  raw->async([&queue, &done] {
    queue.reset();  // destroys the queue from its own worker
    done.signal();
  });
  EXPECT_TRUE(done.wait(10s));
  EXPECT_EQ(queue, nullptr);
}

TEST(TimerSource, TicksOnTheQueueUntilCancelled) {
  SerialQueue queue("timer");
  std::atomic<int> ticks{0};
  std::atomic<bool> onQueue{true};
  DispatchSemaphore third;
  TimerSource* self = nullptr;
  TimerSource timer(queue, [&] {
    onQueue = onQueue && queue.isCurrent();
    if (++ticks == 3) {
      self->cancel();
      third.signal();
    }
  });
  self = &timer;
  timer.start(0ms, 5ms);
  EXPECT_TRUE(timer.isRunning());
  third.wait();
  EXPECT_FALSE(timer.isRunning());
  // Several intervals later the count has not moved.
  DispatchSemaphore later;
  queue.asyncAfter(40ms, [&] { later.signal(); });
  later.wait();
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_TRUE(onQueue.load());

  // A restart follows the new schedule; a cancel from outside before the first deadline wins.
  timer.start(1h, 1h);
  timer.cancel();
  EXPECT_FALSE(timer.isRunning());
  EXPECT_EQ(ticks.load(), 3);
}

TEST(DispatchGroup, TimedWaitReportsWhetherTheGroupEmptied) {
  SerialQueue worker("group-worker");
  SerialQueue notifyQueue("group-notify");
  DispatchGroup group;
  DispatchSemaphore release;
  std::atomic<bool> finished{false};
  std::atomic<bool> notifiedAfterFinish{false};
  DispatchSemaphore notified;

  group.async(worker, [&] {
    release.wait();
    finished = true;
  });
  group.notify(notifyQueue, [&] {
    notifiedAfterFinish = finished.load();
    notified.signal();
  });
  EXPECT_FALSE(group.wait(30ms));  // the member is still blocked
  EXPECT_FALSE(finished.load());
  release.signal();
  EXPECT_TRUE(group.wait(10s));
  EXPECT_TRUE(finished.load());
  notified.wait();
  EXPECT_TRUE(notifiedAfterFinish.load());

  // An empty group notifies at once and waits return true.
  DispatchSemaphore immediate;
  group.notify(notifyQueue, [&] { immediate.signal(); });
  EXPECT_TRUE(immediate.wait(10s));
  EXPECT_TRUE(group.wait(0ms));
}

TEST(DispatchSemaphore, TimedWaitTakesOnlyAvailableSignals) {
  DispatchSemaphore semaphore(1);
  EXPECT_TRUE(semaphore.wait(0ms));
  EXPECT_FALSE(semaphore.wait(20ms));
  std::thread signaller([&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait(10s));
  signaller.join();
  EXPECT_FALSE(semaphore.wait(0ms));
}

TEST(AsyncChannel, DeliversEverythingSentThenTheEnd) {
  struct Case {
    const char* name;
    bool withError;
  };
  for (const Case c : {Case{"finish", false}, Case{"finish with error", true}}) {
    SCOPED_TRACE(c.name);
    AsyncChannel<int> channel;
    std::thread producer([&] {
      for (int i = 1; i <= 200; ++i) channel.send(i);
      if (c.withError)
        channel.finish(std::make_exception_ptr(std::runtime_error("producer failed")));
      else
        channel.finish();
      channel.finish();  // a second end is ignored
    });
    int sum = 0, count = 0;
    bool threw = false;
    try {
      while (auto v = channel.next()) {
        sum += *v;
        ++count;
      }
    } catch (const std::runtime_error& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "producer failed");
    }
    producer.join();
    EXPECT_EQ(count, 200);
    EXPECT_EQ(sum, 200 * 201 / 2);
    EXPECT_EQ(threw, c.withError);
    EXPECT_FALSE(channel.send(1));
  }
}

TEST(AsyncChannel, StopTokenEndsABlockedWait) {
  AsyncChannel<std::string> channel;
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(channel.next(stop.get_token()), std::nullopt);
  stopper.join();
  EXPECT_FALSE(channel.isFinished());
  channel.send("kept");
  EXPECT_EQ(channel.tryNext(), std::optional<std::string>("kept"));
  EXPECT_EQ(channel.tryNext(), std::nullopt);
}

// Runs in a fresh process: the signals must be blocked before any thread exists.
void receiveTerminationThroughWatcher(int signalNumber) {
  if (!blockTerminationSignals()) _exit(2);
  SerialQueue queue("signals");
  DispatchSemaphore got;
  std::atomic<int> received{0};
  std::atomic<bool> onQueue{false};
  SignalWatcher watcher(queue, [&](int s) {
    received = s;
    onQueue = queue.isCurrent();
    got.signal();
  });
  kill(getpid(), signalNumber);  // process-directed, as from a terminal or a service manager
  if (!got.wait(std::chrono::seconds(10))) _exit(3);
  _exit(received == signalNumber && onQueue ? 0 : 4);
}

TEST(SignalWatcherDeathTest, DeliversTerminationSignalsToTheHandlerQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int s : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(s);
    EXPECT_EXIT(receiveTerminationThroughWatcher(s), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace platform
