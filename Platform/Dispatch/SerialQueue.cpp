#include "Platform/Dispatch/SerialQueue.hpp"

#include <pthread.h>

#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {

namespace {
thread_local SerialQueue* tCurrentQueue = nullptr;

struct Entry {
  SerialQueue::Clock::time_point deadline;
  unsigned long long seq;
  WorkItemPtr item;
};
// Earliest deadline first; equal deadlines in submission order.
struct Later {
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.deadline != b.deadline) return a.deadline > b.deadline;
    return a.seq > b.seq;
  }
};

void nameThread(const std::string& label) {
  // Thread names are limited to 15 bytes; the last dotted component says the most.
  std::string name = label.substr(label.rfind('.') == std::string::npos ? 0 : label.rfind('.') + 1);
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}
}  // namespace

struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries;
  unsigned long long nextSeq = 0;
  bool stopping = false;
  Clock::time_point stopDeadline;
  std::thread::id workerId;
  SerialQueue* owner = nullptr;

  void push(Clock::time_point deadline, WorkItemPtr item) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      entries.push(Entry{deadline, nextSeq++, std::move(item)});
    }
    wake.notify_one();
  }

  void run() {
    nameThread(label);
    std::unique_lock lock(mutex);
    for (;;) {
      if (entries.empty()) {
        if (stopping) return;
        wake.wait(lock);
        continue;
      }
      const Entry& top = entries.top();
      if (stopping && top.deadline > stopDeadline) return;
      if (top.deadline > Clock::now()) {
        // A copy: the wait reads its deadline again after waking, when a push may have moved
        // the heap's storage.
        const Clock::time_point deadline = top.deadline;
        wake.wait_until(lock, deadline);
        continue;
      }
      WorkItemPtr item = top.item;
      entries.pop();
      SerialQueue* queue = owner;
      lock.unlock();
      tCurrentQueue = queue;
      try {
        item->perform();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "SerialQueue %s: uncaught exception: %s\n", label.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "SerialQueue %s: uncaught exception\n", label.c_str());
      }
      tCurrentQueue = nullptr;
      item.reset();  // release captured state outside the lock
      lock.lock();
    }
  }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->owner = this;
  std::thread worker([state = state_] { state->run(); });
  state_->workerId = worker.get_id();
  worker.detach();
}

SerialQueue::~SerialQueue() {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->stopDeadline = Clock::now();
    state_->owner = nullptr;
    // The worker runs this marker last of the due items, then exits.
    state_->entries.push(Entry{state_->stopDeadline, state_->nextSeq++,
                               std::make_shared<WorkItem>([finished] { finished->set_value(); })});
  }
  state_->wake.notify_one();
  // The last owner may drop the queue from one of its own blocks; the worker then finishes on its
  // own, holding the shared state.
  if (std::this_thread::get_id() != state_->workerId) done.wait();
}

const std::string& SerialQueue::label() const noexcept { return state_->label; }

void SerialQueue::async(std::function<void()> block) {
  async(std::make_shared<WorkItem>(std::move(block)));
}

void SerialQueue::async(WorkItemPtr item) { state_->push(Clock::now(), std::move(item)); }

WorkItemPtr SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> block) {
  auto item = std::make_shared<WorkItem>(std::move(block));
  asyncAfter(delay, item);
  return item;
}

void SerialQueue::asyncAfter(Clock::duration delay, WorkItemPtr item) {
  asyncAfterDeadline(Clock::now() + delay, std::move(item));
}

void SerialQueue::asyncAfterDeadline(Clock::time_point deadline, WorkItemPtr item) {
  state_->push(deadline, std::move(item));
}

bool SerialQueue::isCurrent() const noexcept { return std::this_thread::get_id() == state_->workerId; }

SerialQueue* SerialQueue::current() noexcept { return tCurrentQueue; }

void SerialQueue::syncImpl(const std::function<void()>& block) {
  if (isCurrent()) {
    assert(!"sync onto the queue that is running the caller would deadlock");
    throw std::logic_error("sync onto the current queue '" + state_->label + "'");
  }
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  async([&] {
    try {
      block();
      finished.set_value();
    } catch (...) {
      finished.set_exception(std::current_exception());
    }
  });
  done.get();
}

}  // namespace platform
