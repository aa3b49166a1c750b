#include "Platform/Dispatch/TimerSource.hpp"

#include <mutex>

namespace platform {

struct TimerSource::Core : std::enable_shared_from_this<Core> {
  SerialQueue* queue;
  std::function<void()> handler;
  mutable std::mutex mutex;
  unsigned long long generation = 0;
  bool running = false;
  Clock::duration interval{};
  WorkItemPtr pending;

  // Called with the mutex held.
  void schedule(Clock::time_point deadline, unsigned long long gen) {
    std::weak_ptr<Core> weak = shared_from_this();
    pending = std::make_shared<WorkItem>([weak, deadline, gen] {
      if (auto core = weak.lock()) core->tick(deadline, gen);
    });
    queue->asyncAfterDeadline(deadline, pending);
  }

  void tick(Clock::time_point deadline, unsigned long long gen) {
    {
      std::lock_guard lock(mutex);
      if (!running || gen != generation) return;
      Clock::time_point next = deadline + interval;
      const Clock::time_point now = Clock::now();
      if (next <= now) {
        const auto missed = (now - next) / interval + 1;
        next += missed * interval;
      }
      schedule(next, gen);
    }
    handler();
  }
};

TimerSource::TimerSource(SerialQueue& queue, std::function<void()> handler)
    : core_(std::make_shared<Core>()) {
  core_->queue = &queue;
  core_->handler = std::move(handler);
}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::start(Clock::duration firstDelay, Clock::duration interval) {
  std::lock_guard lock(core_->mutex);
  if (core_->pending) core_->pending->cancel();
  core_->running = true;
  core_->interval = interval > Clock::duration::zero() ? interval : Clock::duration(1);
  core_->schedule(Clock::now() + firstDelay, ++core_->generation);
}

void TimerSource::cancel() {
  std::lock_guard lock(core_->mutex);
  core_->running = false;
  ++core_->generation;
  if (core_->pending) core_->pending->cancel();
  core_->pending.reset();
}

bool TimerSource::isRunning() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

}  // namespace platform
