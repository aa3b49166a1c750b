#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmeln {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A value read from a record that came from outside. Whole numbers must be whole and fit their
// type: the JSON library would silently truncate them, and converting an out-of-range float to an
// integer is undefined.
template <class T>
T readJson(const nlohmann::json& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!v.is_number_integer()) throw std::invalid_argument("expected a whole number, got " + v.dump());
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw std::out_of_range("number out of range: " + v.dump());
      return static_cast<T>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      throw std::out_of_range("number out of range: " + v.dump());
    return static_cast<T>(i);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) throw std::invalid_argument("expected a list, got " + v.dump());
    T out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(readJson<typename T::value_type>(item));
    return out;
  } else {
    return v.get<T>();
  }
}

}  // namespace murmeln
