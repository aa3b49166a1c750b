#pragma once
// A repeating timer whose handler runs on a serial queue. Ticks follow a fixed schedule
// (first deadline, then every interval); ticks missed while the queue was busy are skipped,
// not bunched up. The queue must outlive the timer.

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Dispatch/SerialQueue.hpp"

namespace platform {

class TimerSource {
 public:
  using Clock = SerialQueue::Clock;

  TimerSource(SerialQueue& queue, std::function<void()> handler);
  ~TimerSource();  // cancels
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // Starts (or restarts) the schedule: first tick after firstDelay, then every interval.
  void start(Clock::duration firstDelay, Clock::duration interval);
  // No tick starts after cancel returns. A tick already running on the queue finishes; called
  // from the queue itself, cancel therefore stops the timer outright.
  void cancel();
  bool isRunning() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
