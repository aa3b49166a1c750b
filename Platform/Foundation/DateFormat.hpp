#pragma once
// The fixed date formats the application writes. Local formats use the process time zone (TZ).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-01-02T03:04:05.678Z": UTC, milliseconds, zone letter Z.
std::string iso8601UtcWithMilliseconds(SystemTime time);
// "2026-01-02T03:04:05Z": UTC, whole seconds.
std::string iso8601Utc(SystemTime time);
// "2026-01-02_03-04-05" in local time; safe in file names.
std::string localFileStamp(SystemTime time);
// "03:04:05.678" in local time, for log lines.
std::string localClockWithMilliseconds(SystemTime time);

// Reads either ISO-8601 UTC form above (a "Z" or "+00:00" zone; other offsets are applied).
std::optional<SystemTime> parseIso8601(std::string_view text);

}  // namespace platform
