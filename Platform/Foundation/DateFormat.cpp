#include "Platform/Foundation/DateFormat.hpp"

#include <cstdio>
#include <ctime>

namespace platform {

namespace {

struct Split {
  std::time_t seconds;
  int millis;
};

// Floors toward the past so that times before 1970 keep a non-negative millisecond part.
Split split(SystemTime time) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<int>(rest)};
}

std::tm utc(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

std::tm local(std::time_t t) {
  tzset();
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::string format(const char* pattern, const std::tm& tm) {
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

std::string withMillis(std::string text, int millis, const char* suffix) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ".%03d%s", millis, suffix);
  return text + buffer;
}

}  // namespace

std::string iso8601UtcWithMilliseconds(SystemTime time) {
  const Split s = split(time);
  return withMillis(format("%Y-%m-%dT%H:%M:%S", utc(s.seconds)), s.millis, "Z");
}

std::string iso8601Utc(SystemTime time) {
  const Split s = split(time);
  return format("%Y-%m-%dT%H:%M:%SZ", utc(s.seconds));
}

std::string localFileStamp(SystemTime time) { return format("%Y-%m-%d_%H-%M-%S", local(split(time).seconds)); }

std::string localClockWithMilliseconds(SystemTime time) {
  const Split s = split(time);
  return withMillis(format("%H:%M:%S", local(s.seconds)), s.millis, "");
}

std::optional<SystemTime> parseIso8601(std::string_view text) {
  int year, month, day, hour, minute, second, consumed = 0;
  const std::string str(text);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::string_view rest = text.substr(19);
  long long nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (rest.front() - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offsetSeconds = 0;
  if (rest == "Z") {
    // UTC
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offsetSeconds = (rest[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t t = timegm(&tm);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(t - offsetSeconds) +
                                                                     std::chrono::nanoseconds(nanos)));
}

}  // namespace platform
