#include "Platform/Foundation/SystemLog.hpp"

#include <syslog.h>

namespace platform {

int syslogPriority(SystemLogType type) {
  switch (type) {
    case SystemLogType::debug: return LOG_DEBUG;
    case SystemLogType::info: return LOG_INFO;
    case SystemLogType::notice: return LOG_NOTICE;
    case SystemLogType::error: return LOG_ERR;
    case SystemLogType::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

SyslogSystemLog::SyslogSystemLog(std::string subsystem, std::string category)
    : tag_("[" + subsystem + "." + category + "]") {}

bool SyslogSystemLog::isEnabled(SystemLogType type) const {
  return (setlogmask(0) & LOG_MASK(syslogPriority(type))) != 0;
}

void SyslogSystemLog::log(SystemLogType type, std::string_view message) const {
  if (!isEnabled(type)) return;
  // The message is always an argument, never the format.
  syslog(LOG_USER | syslogPriority(type), "%s %.*s", tag_.c_str(), static_cast<int>(message.size()), message.data());
}

}  // namespace platform
