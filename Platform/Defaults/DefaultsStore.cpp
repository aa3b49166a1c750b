#include "Platform/Defaults/DefaultsStore.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace platform {

namespace {

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parseWhole(std::string_view text) {
  text = trimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T out{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> defaultsValueAsString(const DefaultsValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return std::string(*b ? "1" : "0");
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buffer, end);
  }
  return std::nullopt;
}

std::optional<bool> defaultsValueAsBool(const DefaultsValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
  if (const auto* d = std::get_if<double>(&value)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::string_view text = *s;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    if (text.empty()) return false;
    const char c = text.front();
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return std::nullopt;
}

std::optional<std::int64_t> defaultsValueAsInteger(const DefaultsValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&value)) {
    // Out-of-range and NaN values have no integer reading.
    if (!(std::fabs(*d) < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const auto* s = std::get_if<std::string>(&value)) return parseWhole<std::int64_t>(*s);
  return std::nullopt;
}

std::optional<double> defaultsValueAsDouble(const DefaultsValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  if (const auto* s = std::get_if<std::string>(&value)) return parseWhole<double>(*s);
  return std::nullopt;
}

std::optional<std::string> DefaultsStore::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value ? defaultsValueAsString(*value) : std::nullopt;
}

std::optional<bool> DefaultsStore::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value ? defaultsValueAsBool(*value) : std::nullopt;
}

std::optional<std::int64_t> DefaultsStore::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value ? defaultsValueAsInteger(*value) : std::nullopt;
}

std::optional<double> DefaultsStore::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value ? defaultsValueAsDouble(*value) : std::nullopt;
}

std::optional<std::vector<std::string>> DefaultsStore::stringArrayForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (auto* array = std::get_if<std::vector<std::string>>(&*value)) return std::move(*array);
  return std::nullopt;
}

std::optional<StringDictionary> DefaultsStore::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (auto* dictionary = std::get_if<StringDictionary>(&*value)) return std::move(*dictionary);
  return std::nullopt;
}

}  // namespace platform
