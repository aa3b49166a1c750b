#pragma once
// printf-style formatting into a std::string, for log lines written with C format specifiers.

#include <cstdio>
#include <string>

namespace corvane {

template <class... Args>
std::string printfText(const char* pattern, Args... args) {
  const int size = std::snprintf(nullptr, 0, pattern, args...);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), pattern, args...);
  out.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace corvane
