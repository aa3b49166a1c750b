#pragma once
// The template language's values, modelled on Python's: what the interpreter computes with and
// how each value prints, compares and serialises.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::templates {

struct Value;
struct Stmt;
struct LoopState;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<Value, Value>>;  // insertion order, as Python's dict

struct LoopState {
  std::size_t index0 = 0;
  std::shared_ptr<const List> items;
};

struct Namespace {
  std::vector<std::pair<std::string, Value>> attributes;
};

// Integers are 128-bit: every whole number JSON brings (up to 2^64 - 1) stays an integer, also in
// arithmetic, as Python's unbounded ints do; a result past 2^127 is a limit error.
__extension__ typedef __int128 Int;
inline constexpr Int kIntMax = static_cast<Int>(~static_cast<unsigned __int128>(0) >> 1);
inline constexpr Int kIntMin = -kIntMax - 1;
// Decimal digits with a leading '-' for negatives.
std::string intToString(Int value);
// Clamped into int64_t, for indices, counts and widths where anything beyond means "beyond".
inline std::int64_t clampToInt64(Int v) {
  return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(v);
}

// Thrown where values nest deeper than kMaxValueDepth; the interpreter reports it as a limit.
struct DepthError {};
inline constexpr std::uint32_t kMaxValueDepth = 200;

struct Value {
  enum class Kind { undefined, none, boolean, integer, floating, string, list, tuple, dict, ns, macro, function, method, loop };
  Kind kind = Kind::undefined;
  bool b = false;
  Int i = 0;
  double f = 0;
  std::string s;  // string text; the name of an undefined value, a function or a method
  std::shared_ptr<const List> list;           // list, tuple
  std::shared_ptr<const Dict> dict;           // dict
  std::shared_ptr<Namespace> ns;              // namespace
  std::shared_ptr<const Value> self;          // the object a method is bound to
  const Stmt* macro = nullptr;                // macro
  std::shared_ptr<const void> closure;        // macro: the variables it was defined among
  std::shared_ptr<const LoopState> loop;      // loop
  std::uint32_t depth = 0;                    // nesting of lists and dicts below this value

  static Value undefined(std::string name = {}) { Value v; v.s = std::move(name); return v; }
  static Value none() { Value v; v.kind = Kind::none; return v; }
  static Value boolean(bool x) { Value v; v.kind = Kind::boolean; v.b = x; return v; }
  static Value integer(Int x) { Value v; v.kind = Kind::integer; v.i = x; return v; }
  static Value floating(double x) { Value v; v.kind = Kind::floating; v.f = x; return v; }
  static Value string(std::string x) { Value v; v.kind = Kind::string; v.s = std::move(x); return v; }
  // Throw DepthError past kMaxValueDepth.
  static Value makeList(List items, bool tuple = false) {
    Value v;
    v.depth = 1;
    for (const auto& item : items) v.depth = std::max(v.depth, item.depth + 1);
    if (v.depth > kMaxValueDepth) throw DepthError{};
    v.kind = tuple ? Kind::tuple : Kind::list;
    v.list = std::make_shared<const List>(std::move(items));
    return v;
  }
  static Value makeDict(Dict items) {
    Value v;
    v.depth = 1;
    for (const auto& item : items) v.depth = std::max({v.depth, item.first.depth + 1, item.second.depth + 1});
    if (v.depth > kMaxValueDepth) throw DepthError{};
    v.kind = Kind::dict;
    v.dict = std::make_shared<const Dict>(std::move(items));
    return v;
  }
  static Value function(std::string name) { Value v; v.kind = Kind::function; v.s = std::move(name); return v; }
  static Value method(const Value& self, std::string name) {
    Value v;
    v.kind = Kind::method;
    v.self = std::make_shared<const Value>(self);
    v.s = std::move(name);
    return v;
  }

  bool isUndefined() const { return kind == Kind::undefined; }
  bool isNumber() const { return kind == Kind::integer || kind == Kind::floating || kind == Kind::boolean; }
  bool isSequence() const { return kind == Kind::list || kind == Kind::tuple; }
};

// Python's truth value.
bool truthy(const Value& v);
// Python's str() (Jinja prints undefined as ""), and repr(). A namespace met again inside itself
// prints as "<Namespace {...}>"; values nested past kMaxValueDepth throw DepthError.
std::string str(const Value& v);
std::string repr(const Value& v);
// Python's float repr: shortest round-trip digits, "1.0", "1e+16", "inf", "nan".
std::string floatRepr(double d);
// Python's ==; numbers compare by value across int, float and bool.
bool equals(const Value& a, const Value& b);
// Python's <; none when the values do not order.
std::optional<bool> lessThan(const Value& a, const Value& b);
// A name for error messages: "str", "int", "list", ...
std::string_view typeName(const Value& v);

Value fromJson(const nlohmann::ordered_json& json);  // DepthError past kMaxValueDepth

struct JsonStyle {
  std::optional<std::string> indent;  // none: one line
  std::string itemSeparator = ", ";
  std::string keySeparator = ": ";
  bool sortKeys = false;
  bool ensureAscii = false;
};
// json.dumps; none when a value has no JSON form (the text of `failure` says which).
std::optional<std::string> toJson(const Value& v, const JsonStyle& style, std::string& failure);

// ----- UTF-8 text as Python sees it: a sequence of code points -----
std::vector<char32_t> decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t cp);
std::string encodeUtf8(const std::vector<char32_t>& cps);
std::size_t codePointCount(std::string_view text);
bool isPySpace(char32_t cp);

}  // namespace platform::templates
