// Memory figures the kernel keeps for a process, and the machine's load average, for the
// benchmarks that report them.
#pragma once

#include <cmath>
#include <fstream>
#include <string>

namespace bench {

// The "<key>:" line of /proc/<pid>/status (VmRSS, VmHWM, RssAnon, ...) in MB; NaN when it is absent,
// so a missing figure never passes for a measurement.
inline double statusMB(const std::string& key, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  const std::string prefix = key + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  return NAN;
}

// Starts the peak (VmHWM) again from what is resident now; false where the system does not allow it.
inline bool resetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg prints them: shown beside
// figures measured on a shared machine.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
