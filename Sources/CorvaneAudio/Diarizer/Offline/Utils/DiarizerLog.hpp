#pragma once
// Category logger of the offline diarizer's stages: every line goes to the package's AppLogger
// (system log; warnings and worse also to standard error) and to an optional observer.

#include <functional>
#include <string>

namespace corvane {

class DiarizerLog {
 public:
  enum class Level { debug, info, notice, warning, error, fault };
  using Sink = std::function<void(Level, const std::string& category, const std::string& message)>;

  explicit DiarizerLog(std::string category) : category_(std::move(category)) {}

  void log(Level level, const std::string& message) const;
  void debug(const std::string& message) const { log(Level::debug, message); }
  void info(const std::string& message) const { log(Level::info, message); }
  void warning(const std::string& message) const { log(Level::warning, message); }
  void error(const std::string& message) const { log(Level::error, message); }

  const std::string& category() const { return category_; }

  // Installs a process-wide observer of every line (or clears it with nullptr). Set it before
  // diarizing; it is read on every log call.
  static void setSink(Sink sink);

 private:
  std::string category_;
};

}  // namespace corvane
