#include "Platform/Templates/Value.hpp"
#include "Platform/Common/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform::templates {

// ----- UTF-8 -----

std::vector<char32_t> decodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t cp = b0;
    if (b0 >= 0xF0 && b0 < 0xF8) length = 4, cp = b0 & 0x07;
    else if (b0 >= 0xE0) length = b0 < 0xF0 ? 3 : 1, cp = length == 3 ? (b0 & 0x0F) : 0xFFFD;
    else if (b0 >= 0xC0) length = 2, cp = b0 & 0x1F;
    else if (b0 >= 0x80) cp = 0xFFFD;
    if (length > 1) {
      if (i + length > text.size()) {
        cp = 0xFFFD;
        length = 1;
      } else {
        for (std::size_t k = 1; k < length; ++k) {
          const auto b = static_cast<unsigned char>(text[i + k]);
          if ((b & 0xC0) != 0x80) {
            cp = 0xFFFD;
            length = 1;
            break;
          }
          cp = (cp << 6) | (b & 0x3F);
        }
      }
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) { platform::appendUtf8(out, cp); }

std::string encodeUtf8(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) appendUtf8(out, cp);
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool isPySpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// ----- printing -----

std::string intToString(Int value) {
  // Magnitude as unsigned, so the most negative value prints too.
  unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  char digits[48];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string out = value < 0 ? "-" : "";
  while (n > 0) out += digits[--n];
  return out;
}

bool truthy(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined:
    case Value::Kind::none: return false;
    case Value::Kind::boolean: return v.b;
    case Value::Kind::integer: return v.i != 0;
    case Value::Kind::floating: return v.f != 0;
    case Value::Kind::string: return !v.s.empty();
    case Value::Kind::list:
    case Value::Kind::tuple: return !v.list->empty();
    case Value::Kind::dict: return !v.dict->empty();
    default: return true;
  }
}

std::string floatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const std::string text(buffer, result.ptr);
  // "-d.ddde+XX": split into sign, digits and the exponent of the first digit.
  const std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  const int exponent = std::stoi(text.substr(e + 1));
  std::string sign;
  if (mantissa[0] == '-') sign = "-", mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int n = static_cast<int>(digits.size());
  std::string out = sign;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (exponent + 1 >= n) {
      out += digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
             digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  return out + exp;
}

namespace {

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false;
  if ((cp >= 0xD800 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // surrogates and private use
  return true;
}

std::string stringRepr(const std::string& s) {
  const bool hasSingle = s.find('\'') != std::string::npos;
  const bool hasDouble = s.find('"') != std::string::npos;
  const char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : decodeUtf8(s)) {
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!isPrintable(cp)) {
      char buffer[16];
      if (cp < 0x100) std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000) std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      appendUtf8(out, cp);
    }
  }
  out += quote;
  return out;
}

}  // namespace

namespace {

// The printing depth and the namespaces being printed, for this thread's current print.
struct PrintState {
  std::uint32_t depth = 0;
  std::vector<const Namespace*> active;
};
thread_local PrintState printState;

struct PrintLevel {
  PrintLevel() {
    if (++printState.depth > 2 * kMaxValueDepth) {
      --printState.depth;
      throw DepthError{};
    }
  }
  ~PrintLevel() { --printState.depth; }
};

}  // namespace

std::string repr(const Value& v) {
  PrintLevel level;
  switch (v.kind) {
    case Value::Kind::string: return stringRepr(v.s);
    case Value::Kind::list:
    case Value::Kind::tuple: {
      std::string out = v.kind == Value::Kind::list ? "[" : "(";
      for (std::size_t i = 0; i < v.list->size(); ++i) {
        if (i) out += ", ";
        out += repr((*v.list)[i]);
      }
      if (v.kind == Value::Kind::tuple && v.list->size() == 1) out += ",";
      return out + (v.kind == Value::Kind::list ? "]" : ")");
    }
    case Value::Kind::dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, value] : *v.dict) {
        if (!first) out += ", ";
        first = false;
        out += repr(key) + ": " + repr(value);
      }
      return out + "}";
    }
    default: return str(v);
  }
}

std::string str(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined: return "";
    case Value::Kind::none: return "None";
    case Value::Kind::boolean: return v.b ? "True" : "False";
    case Value::Kind::integer: return intToString(v.i);
    case Value::Kind::floating: return floatRepr(v.f);
    case Value::Kind::string: return v.s;
    case Value::Kind::list:
    case Value::Kind::tuple:
    case Value::Kind::dict: return repr(v);
    case Value::Kind::ns: {
      PrintLevel level;
      auto& active = printState.active;
      if (std::find(active.begin(), active.end(), v.ns.get()) != active.end()) return "<Namespace {...}>";
      active.push_back(v.ns.get());
      std::string out = "<Namespace {";
      try {
        bool first = true;
        for (const auto& [key, value] : v.ns->attributes) {
          if (!first) out += ", ";
          first = false;
          out += stringRepr(key) + ": " + repr(value);
        }
      } catch (...) {
        active.pop_back();
        throw;
      }
      active.pop_back();
      return out + "}>";
    }
    case Value::Kind::macro: return "<Macro>";
    case Value::Kind::function: return "<function " + v.s + ">";
    case Value::Kind::method: return "<built-in method " + v.s + ">";
    case Value::Kind::loop: return "<LoopContext>";
  }
  return "";
}

std::string_view typeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined: return "Undefined";
    case Value::Kind::none: return "NoneType";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::floating: return "float";
    case Value::Kind::string: return "str";
    case Value::Kind::list: return "list";
    case Value::Kind::tuple: return "tuple";
    case Value::Kind::dict: return "dict";
    case Value::Kind::ns: return "Namespace";
    case Value::Kind::macro: return "Macro";
    case Value::Kind::function:
    case Value::Kind::method: return "function";
    case Value::Kind::loop: return "LoopContext";
  }
  return "object";
}

// ----- comparing -----

namespace {

double asDouble(const Value& v) {
  if (v.kind == Value::Kind::floating) return v.f;
  if (v.kind == Value::Kind::boolean) return v.b ? 1 : 0;
  return static_cast<double>(v.i);
}

Int asInt(const Value& v) { return v.kind == Value::Kind::boolean ? (v.b ? 1 : 0) : v.i; }

}  // namespace

bool equals(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind == Value::Kind::floating || b.kind == Value::Kind::floating) return asDouble(a) == asDouble(b);
    return asInt(a) == asInt(b);
  }
  if (a.isSequence() && b.isSequence()) {
    if (a.kind != b.kind || a.list->size() != b.list->size()) return false;
    for (std::size_t i = 0; i < a.list->size(); ++i)
      if (!equals((*a.list)[i], (*b.list)[i])) return false;
    return true;
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::undefined:
    case Value::Kind::none: return true;
    case Value::Kind::string: return a.s == b.s;
    case Value::Kind::dict: {
      if (a.dict->size() != b.dict->size()) return false;
      for (const auto& [key, value] : *a.dict) {
        bool found = false;
        for (const auto& [otherKey, otherValue] : *b.dict)
          if (equals(key, otherKey)) {
            if (!equals(value, otherValue)) return false;
            found = true;
            break;
          }
        if (!found) return false;
      }
      return true;
    }
    case Value::Kind::ns: return a.ns == b.ns;
    case Value::Kind::macro: return a.macro == b.macro;
    case Value::Kind::function: return a.s == b.s;
    case Value::Kind::method: return a.s == b.s && a.self == b.self;
    case Value::Kind::loop: return a.loop == b.loop;
    default: return false;
  }
}

std::optional<bool> lessThan(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind == Value::Kind::floating || b.kind == Value::Kind::floating) return asDouble(a) < asDouble(b);
    return asInt(a) < asInt(b);
  }
  if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) return a.s < b.s;  // UTF-8 orders as code points
  if (a.isSequence() && a.kind == b.kind) {
    const std::size_t n = std::min(a.list->size(), b.list->size());
    for (std::size_t i = 0; i < n; ++i) {
      if (equals((*a.list)[i], (*b.list)[i])) continue;
      return lessThan((*a.list)[i], (*b.list)[i]);
    }
    return a.list->size() < b.list->size();
  }
  return std::nullopt;
}

// ----- JSON -----

namespace {

Value fromJsonAt(const nlohmann::ordered_json& json, std::uint32_t depth);

}  // namespace

Value fromJson(const nlohmann::ordered_json& json) { return fromJsonAt(json, 0); }

namespace {

Value fromJsonAt(const nlohmann::ordered_json& json, std::uint32_t depth) {
  if (depth > kMaxValueDepth) throw DepthError{};
  switch (json.type()) {
    case nlohmann::json::value_t::null: return Value::none();
    case nlohmann::json::value_t::boolean: return Value::boolean(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::integer(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value::integer(json.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Value::floating(json.get<double>());
    case nlohmann::json::value_t::string: return Value::string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      List items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(fromJsonAt(item, depth + 1));
      return Value::makeList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Dict items;
      items.reserve(json.size());
      for (const auto& [key, item] : json.items()) items.emplace_back(Value::string(key), fromJsonAt(item, depth + 1));
      return Value::makeDict(std::move(items));
    }
    default: return Value::none();
  }
}

}  // namespace

namespace {

void jsonString(std::string& out, const std::string& s, bool ensureAscii) {
  out += '"';
  for (char32_t cp : decodeUtf8(s)) {
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    char buffer[16];
    if (cp < 0x20 || (ensureAscii && cp >= 0x7F)) {
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        std::snprintf(buffer, sizeof buffer, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      } else {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
      }
      out += buffer;
    } else {
      appendUtf8(out, cp);
    }
  }
  out += '"';
}

bool jsonValue(std::string& out, const Value& v, const JsonStyle& style, std::size_t level, std::string& failure) {
  if (level > 256) {
    failure = "nesting too deep";
    return false;
  }
  const auto newline = [&](std::size_t depth) {
    out += '\n';
    for (std::size_t i = 0; i < depth; ++i) out += *style.indent;
  };
  switch (v.kind) {
    case Value::Kind::none: out += "null"; return true;
    case Value::Kind::boolean: out += v.b ? "true" : "false"; return true;
    case Value::Kind::integer: out += intToString(v.i); return true;
    case Value::Kind::floating:
      if (std::isnan(v.f)) out += "NaN";
      else if (std::isinf(v.f)) out += v.f > 0 ? "Infinity" : "-Infinity";
      else out += floatRepr(v.f);
      return true;
    case Value::Kind::string: jsonString(out, v.s, style.ensureAscii); return true;
    case Value::Kind::list:
    case Value::Kind::tuple: {
      if (v.list->empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      for (std::size_t i = 0; i < v.list->size(); ++i) {
        if (i) out += style.itemSeparator;
        if (style.indent) newline(level + 1);
        if (!jsonValue(out, (*v.list)[i], style, level + 1, failure)) return false;
      }
      if (style.indent) newline(level);
      out += ']';
      return true;
    }
    case Value::Kind::dict: {
      if (v.dict->empty()) {
        out += "{}";
        return true;
      }
      std::vector<const std::pair<Value, Value>*> members;
      for (const auto& member : *v.dict) members.push_back(&member);
      std::vector<std::string> keys;
      for (const auto* member : members) {
        const Value& key = member->first;
        switch (key.kind) {
          case Value::Kind::string: keys.push_back(key.s); break;
          case Value::Kind::integer:
          case Value::Kind::floating: keys.push_back(str(key)); break;
          case Value::Kind::boolean: keys.push_back(key.b ? "true" : "false"); break;
          case Value::Kind::none: keys.push_back("null"); break;
          default: failure = "keys must be str, int, float, bool or None, not " + std::string(typeName(key)); return false;
        }
      }
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (style.sortKeys)
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
      out += '{';
      bool first = true;
      for (std::size_t index : order) {
        if (!first) out += style.itemSeparator;
        first = false;
        if (style.indent) newline(level + 1);
        jsonString(out, keys[index], style.ensureAscii);
        out += style.keySeparator;
        if (!jsonValue(out, members[index]->second, style, level + 1, failure)) return false;
      }
      if (style.indent) newline(level);
      out += '}';
      return true;
    }
    default: failure = "Object of type " + std::string(typeName(v)) + " is not JSON serializable"; return false;
  }
}

}  // namespace

std::optional<std::string> toJson(const Value& v, const JsonStyle& style, std::string& failure) {
  std::string out;
  if (!jsonValue(out, v, style, 0, failure)) return std::nullopt;
  return out;
}

}  // namespace platform::templates
