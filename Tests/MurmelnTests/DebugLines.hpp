#pragma once
// The package's debug lines, taken through the logging callback for the life of the object.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Murmeln/Core/Logging.hpp"

namespace murmeln {

struct DebugLines {
  DebugLines() {
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    Logging::shared().setLoggingCallback([this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  ~DebugLines() {
    Logging::shared().setLoggingCallback(nullptr);
    Logging::shared().setLogLevel(Logging::LogLevel::none);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  static size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace murmeln
