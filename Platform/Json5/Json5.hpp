#pragma once
// A reader for JSON5, the relaxed JSON that model configuration files are written in: comments,
// trailing commas, unquoted keys, single-quoted strings, hexadecimal numbers, leading or trailing
// decimal points, explicit "+", Infinity and NaN. Plain JSON reads the same as with nlohmann.
//
// Whole numbers that fit become integers (int64, or uint64 above INT64_MAX); the rest, and every
// number written with a point or an exponent, become doubles. A duplicate key keeps its last
// value. Strings must be valid UTF-8 and "\u" escapes must pair their surrogates.
//
// The input is untrusted: nesting deeper than kMaxDepth and texts longer than kMaxBytes fail with
// Json5Errc::limit, and every error's detail starts with "line L, column C".

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Common/Error.hpp"

namespace platform::json5 {

enum class Json5Errc { syntax, limit };
std::string_view Message(Json5Errc code);
using Json5Error = platform::Error<Json5Errc>;

inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

nlohmann::ordered_json parse(std::string_view text);  // throws Json5Error

}  // namespace platform::json5
