#pragma once
// Numbers in the synthesiser's messages: a fixed number of decimals, as printf's "%.Nf" writes them.

#include <cstdio>
#include <string>

namespace corvane {

inline std::string fixedDecimals(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace corvane
