#include "CorvaneAudio/Shared/DecimalText.hpp"

#include <charconv>
#include <cmath>

namespace corvane {
namespace {

template <class T>
std::string decimal(T value, T exactIntegerLimit) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const T magnitude = std::abs(value);
  const bool positional = magnitude == 0 || (magnitude >= T(1e-4) && magnitude < exactIntegerLimit);
  char buffer[96];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    positional ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  if (positional && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string decimalText(double value) { return decimal(value, 9007199254740992.0); }
std::string decimalText(float value) { return decimal(value, 16777216.0f); }

}  // namespace corvane
