#pragma once
// The system log: entries tagged with a subsystem and category, for diagnostics read with
// journalctl or in the syslog files. Separate from the console lines components print themselves.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class SystemLogType { debug, info, notice, error, fault };

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // False when entries of this type would be dropped, so callers can skip building them.
  virtual bool isEnabled(SystemLogType type) const = 0;
  virtual void log(SystemLogType type, std::string_view message) const = 0;
};

// syslog(3) backend. Each entry reads "[<subsystem>.<category>] <message>" under the program's
// name; the entry's priority follows the type (debug, info, notice, err, crit).
class SyslogSystemLog final : public SystemLog {
 public:
  SyslogSystemLog(std::string subsystem, std::string category);
  bool isEnabled(SystemLogType type) const override;
  void log(SystemLogType type, std::string_view message) const override;

 private:
  std::string tag_;
};

int syslogPriority(SystemLogType type);

// Keeps entries in memory, for tests of components that log.
class RecordingSystemLog final : public SystemLog {
 public:
  struct Entry {
    SystemLogType type;
    std::string message;
    bool operator==(const Entry&) const = default;
  };
  bool isEnabled(SystemLogType) const override { return true; }
  void log(SystemLogType type, std::string_view message) const override {
    std::lock_guard lock(mutex_);
    entries_.push_back({type, std::string(message)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Entry> entries_;
};

}  // namespace platform
