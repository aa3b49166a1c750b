#pragma once
// A monotonic clock that keeps counting while the machine is suspended (CLOCK_BOOTTIME), for
// measuring wall durations such as recording length across a laptop lid close.

#include <chrono>

namespace platform {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

}  // namespace platform
