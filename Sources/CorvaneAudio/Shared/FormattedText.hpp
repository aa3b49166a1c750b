#pragma once
// printf-style formatting into a string, for log lines with fixed decimals ("%.2f").

#include <cstdarg>
#include <cstdio>
#include <string>

namespace corvane {

__attribute__((format(printf, 1, 2))) inline std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

}  // namespace corvane
