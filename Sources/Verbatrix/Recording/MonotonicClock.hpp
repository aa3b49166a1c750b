#pragma once
// Seconds on a monotonic clock that keeps counting while the machine is suspended
// (CLOCK_BOOTTIME). Alignment of the recorded tracks and the WAV header refresh use it, so a
// step of the wall clock (NTP, a manual change) neither inserts nor withholds silence.

#include <functional>

namespace verbatrix {

double monotonicSeconds();

// Injected where tests need a fake clock.
using SecondsClock = std::function<double()>;

}  // namespace verbatrix
