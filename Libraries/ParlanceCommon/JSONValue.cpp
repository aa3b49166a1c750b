#include "ParlanceCommon/JSONValue.hpp"

#include "Platform/Json5/Json5.hpp"

namespace parlance {

namespace {

size_t combine(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

size_t JSONValue::hash(const Object& members) {
  // A sum of per-member hashes: the same whatever order the members come in.
  size_t sum = 0;
  for (const auto& [key, value] : members) sum += combine(std::hash<std::string>{}(key), value.hash());
  return combine(members.size(), sum);
}

size_t JSONValue::hash() const {
  const size_t tag = value_.index();
  return std::visit(
      [tag](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return combine(tag, 0);
        } else if constexpr (std::is_same_v<T, double>) {
          return combine(tag, std::hash<double>{}(v == 0.0 ? 0.0 : v));  // -0.0 == +0.0
        } else if constexpr (std::is_same_v<T, Array>) {
          size_t h = combine(tag, v.size());
          for (const auto& e : v) h = combine(h, e.hash());
          return h;
        } else if constexpr (std::is_same_v<T, Object>) {
          return combine(tag, hash(v));
        } else {
          return combine(tag, std::hash<T>{}(v));
        }
      },
      value_);
}

JSONValue JSONValue::from(const nlohmann::ordered_json& any) {
  switch (any.type()) {
    case nlohmann::ordered_json::value_t::null: return JSONValue(nullptr);
    case nlohmann::ordered_json::value_t::boolean: return JSONValue(any.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return JSONValue(any.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      auto u = any.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return JSONValue(static_cast<int64_t>(u));
      return JSONValue(static_cast<double>(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return JSONValue(any.get<double>());
    case nlohmann::ordered_json::value_t::string: return JSONValue(any.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      Array out;
      for (const auto& e : any) out.push_back(from(e));
      return JSONValue(std::move(out));
    }
    case nlohmann::ordered_json::value_t::object: {
      Object out;
      for (const auto& [k, v] : any.items()) out[k] = from(v);
      return JSONValue(std::move(out));
    }
    default: return JSONValue(any.dump());
  }
}

nlohmann::ordered_json JSONValue::anyValue() const {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Array>) {
          auto out = nlohmann::ordered_json::array();
          for (const auto& e : v) out.push_back(e.anyValue());
          return out;
        } else if constexpr (std::is_same_v<T, Object>) {
          auto out = nlohmann::ordered_json::object();
          for (const auto& [k, e] : v) out[k] = e.anyValue();
          return out;
        } else {
          return nlohmann::ordered_json(v);
        }
      },
      value_);
}

nlohmann::ordered_json JSONValue::asSchema() const {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return {{"type", "null"}};
        else if constexpr (std::is_same_v<T, bool>) return {{"type", "boolean"}};
        else if constexpr (std::is_same_v<T, int64_t>) return {{"type", "integer"}};
        else if constexpr (std::is_same_v<T, double>) return {{"type", "number"}};
        else if constexpr (std::is_same_v<T, std::string>) return {{"type", "string"}};
        else if constexpr (std::is_same_v<T, Array>) {
          nlohmann::ordered_json s{{"type", "array"}};
          if (!v.empty()) s["items"] = v.front().asSchema();
          return s;
        } else {
          nlohmann::ordered_json props = nlohmann::ordered_json::object();
          for (const auto& [k, e] : v) props[k] = e.asSchema();
          return {{"type", "object"}, {"properties", props}};
        }
      },
      value_);
}

nlohmann::ordered_json json5(std::string_view text) { return platform::json5::parse(text); }

}  // namespace parlance
