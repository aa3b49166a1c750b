#pragma once
// Category logger of the offline diarizer's stages, over the package's AppLogger (system log;
// warnings and worse also to standard error).

#include <string>

#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

class DiarizerLog {
 public:
  enum class Level { debug, info, notice, warning, error, fault };

  explicit DiarizerLog(std::string category) : logger_(std::move(category)) {}

  void log(Level level, const std::string& message) const {
    logger_.log(static_cast<AppLogger::Level>(static_cast<int>(level)), message);
  }
  void debug(const std::string& message) const { log(Level::debug, message); }
  void info(const std::string& message) const { log(Level::info, message); }
  void warning(const std::string& message) const { log(Level::warning, message); }
  void error(const std::string& message) const { log(Level::error, message); }

  const std::string& category() const { return logger_.category(); }

 private:
  AppLogger logger_;
};

}  // namespace corvane
