#pragma once
// Helpers shared by the application tests: a notifier that records, a log recorder and a
// temporary HOME with XDG folders inside it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Notifications/Notifier.hpp"
#include "Verbatrix/Log.hpp"

namespace verbatrix::testing {

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RecordingNotifier final : public platform::Notifier {
 public:
  void post(const platform::NotificationRequest& request,
            std::function<void(std::optional<std::string>)> completion) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(request);
    }
    if (completion) completion(failure_);
  }
  std::vector<platform::NotificationRequest> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  void failWith(std::string text) { failure_ = std::move(text); }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::NotificationRequest> posted_;
  std::optional<std::string> failure_;
};

// Collects the log lines written while it lives, as "[Tag] message".
class LogRecorder {
 public:
  LogRecorder() {
    Log::setListener([this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back("[" + std::string(tag) + "] " + std::string(message));
    });
  }
  ~LogRecorder() { Log::setListener({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines()) n += (l == line);
    return n;
  }
  bool contains(const std::string& line) const { return count(line) > 0; }
  int countPrefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix);
    return n;
  }
  bool containsPrefix(const std::string& prefix) const { return countPrefix(prefix) > 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Points HOME and the XDG variables into a fresh temporary folder; restores them afterwards.
class TemporaryHome {
 public:
  TemporaryHome() {
    char pattern[] = "/tmp/verbatrix-home-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TemporaryHome() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace verbatrix::testing

namespace verbatrix::testing {
// The unit tests never write into the real home's log folder.
inline const bool kPrivateStateHome = [] {
  ::setenv("XDG_STATE_HOME", "/tmp/verbatrix-unit-tests-state", 0);
  return true;
}();
}  // namespace verbatrix::testing
