#pragma once
// Named timing intervals on a system log. An interval is a pair of debug entries,
// "<name> begin [signpost <id>]" and "<name> end [signpost <id>] <ms> ms", the end entry carrying
// the interval's duration; nothing is written while the log drops debug entries. The id tells
// apart intervals of one name that overlap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "Platform/Foundation/SystemLog.hpp"

namespace platform {

class Signposter {
 public:
  struct IntervalState {
    uint64_t id = 0;
    std::chrono::steady_clock::time_point start;
    bool enabled = false;  // whether the begin event was written
  };

  explicit Signposter(std::shared_ptr<const SystemLog> log);
  IntervalState beginInterval(std::string_view name);
  void endInterval(std::string_view name, const IntervalState& interval);
  std::shared_ptr<const SystemLog> log() const;
  // Points the signposter at another log (a recording one in tests).
  void setLog(std::shared_ptr<const SystemLog> log);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const SystemLog> log_;
  std::atomic<uint64_t> nextId_{1};
};

// One interval for the life of a scope, closed on every way out of it. `name` must outlive it.
class SignpostScope {
 public:
  SignpostScope(std::string_view name, Signposter& signposter)
      : name_(name), signposter_(signposter), interval_(signposter.beginInterval(name)) {}
  ~SignpostScope() { signposter_.endInterval(name_, interval_); }
  SignpostScope(const SignpostScope&) = delete;
  SignpostScope& operator=(const SignpostScope&) = delete;

 private:
  std::string_view name_;
  Signposter& signposter_;
  Signposter::IntervalState interval_;
};

}  // namespace platform
