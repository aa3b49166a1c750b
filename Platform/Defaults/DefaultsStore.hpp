#pragma once
// The per-user defaults store: typed values under string keys, with the lenient conversions
// settings code relies on. A missing key reads as nullopt; so does a value of a type that has no
// conversion (a dictionary read as a string, say).
//
// Conversions, by getter:
//   string      strings as stored; integers and doubles as their text ("42", "0.5"); bools "1"/"0".
//   bool        bools; numbers are true when non-zero; strings are true when, after leading
//               blanks, an optional sign and leading zeros, they start with Y, y, T, t or 1-9
//               ("YES", "true", "1"), false otherwise ("NO", "false", "0", "").
//   integer     integers; doubles truncated toward zero; bools 1/0; strings holding a whole
//               decimal number (surrounding blanks allowed).
//   double      numbers; bools 1/0; strings holding a decimal number.
//   string array / dictionary   only values stored as such; a stored dictionary's entries whose
//               value is not a string are left out.
// All implementations are thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

using StringDictionary = std::map<std::string, std::string>;
using DefaultsValue =
    std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>, StringDictionary>;

class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;

  // The stored value as is, or nullopt when the key is absent.
  virtual std::optional<DefaultsValue> objectForKey(std::string_view key) const = 0;
  virtual void setObject(std::string_view key, DefaultsValue value) = 0;
  virtual void removeObjectForKey(std::string_view key) = 0;
  virtual std::vector<std::string> keys() const = 0;

  bool hasKey(std::string_view key) const { return objectForKey(key).has_value(); }

  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<bool> boolForKey(std::string_view key) const;
  std::optional<std::int64_t> integerForKey(std::string_view key) const;
  std::optional<double> doubleForKey(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
  std::optional<StringDictionary> dictionaryForKey(std::string_view key) const;

  void setString(std::string_view key, std::string value) { setObject(key, DefaultsValue(std::move(value))); }
  void setBool(std::string_view key, bool value) { setObject(key, DefaultsValue(value)); }
  void setInteger(std::string_view key, std::int64_t value) { setObject(key, DefaultsValue(value)); }
  void setDouble(std::string_view key, double value) { setObject(key, DefaultsValue(value)); }
  void setStringArray(std::string_view key, std::vector<std::string> value) {
    setObject(key, DefaultsValue(std::move(value)));
  }
  void setDictionary(std::string_view key, StringDictionary value) { setObject(key, DefaultsValue(std::move(value))); }
};

// The conversions above, on a single value.
std::optional<std::string> defaultsValueAsString(const DefaultsValue& value);
std::optional<bool> defaultsValueAsBool(const DefaultsValue& value);
std::optional<std::int64_t> defaultsValueAsInteger(const DefaultsValue& value);
std::optional<double> defaultsValueAsDouble(const DefaultsValue& value);

}  // namespace platform
