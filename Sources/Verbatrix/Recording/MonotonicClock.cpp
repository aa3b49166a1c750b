#include "Verbatrix/Recording/MonotonicClock.hpp"

#include <time.h>

namespace verbatrix {

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace verbatrix
