#include "Platform/Defaults/JsonFileDefaultsStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Paths.hpp"

namespace platform {

namespace {

using Json = nlohmann::json;

std::optional<DefaultsValue> fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return DefaultsValue(j.get<std::string>());
    case Json::value_t::boolean:
      return DefaultsValue(j.get<bool>());
    case Json::value_t::number_integer:
      return DefaultsValue(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return DefaultsValue(static_cast<std::int64_t>(u));
      return DefaultsValue(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return DefaultsValue(j.get<double>());
    case Json::value_t::array: {
      std::vector<std::string> out;
      for (const auto& element : j) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
      }
      return DefaultsValue(std::move(out));
    }
    case Json::value_t::object: {
      StringDictionary out;
      for (const auto& [k, v] : j.items()) {
        // One hand-edited entry must not hide the others: skip it, keep the rest.
        if (!v.is_string()) continue;
        out.emplace(k, v.get<std::string>());
      }
      // Built in place: g++ 12 warns falsely about a moved-from temporary variant here.
      std::optional<DefaultsValue> result;
      result.emplace(std::in_place_type<StringDictionary>, std::move(out));
      return result;
    }
    default:
      return std::nullopt;
  }
}

Json toJson(const DefaultsValue& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

// Names and paths may hold any bytes (an executable's name, a folder from the file chooser) while
// JSON text is UTF-8. Such a string is stored as {"$bytes": "<hex>"}, such an object key as
// "$bytes:<hex>"; keys that begin with "$bytes" are always stored that way so that none is ever
// read back as something else.
constexpr std::string_view kBytesTag = "$bytes";
constexpr std::string_view kBytesKeyPrefix = "$bytes:";

bool isUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    out.push_back(digits[static_cast<unsigned char>(b) >> 4]);
    out.push_back(digits[static_cast<unsigned char>(b) & 0x0F]);
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

std::string encodeKey(const std::string& key) {
  if (isUtf8(key) && !std::string_view(key).starts_with(kBytesTag)) return key;
  return std::string(kBytesKeyPrefix) + toHex(key);
}

std::string decodeKey(const std::string& key) {
  if (!std::string_view(key).starts_with(kBytesKeyPrefix)) return key;
  return fromHex(std::string_view(key).substr(kBytesKeyPrefix.size())).value_or(key);
}

// The document as it goes to the file: every string and key valid UTF-8.
Json encodeForFile(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: {
      const auto& text = j.get_ref<const std::string&>();
      if (isUtf8(text)) return j;
      return Json{{std::string(kBytesTag), toHex(text)}};
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : j) out.push_back(encodeForFile(element));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : j.items()) out[encodeKey(k)] = encodeForFile(v);
      return out;
    }
    default:
      return j;
  }
}

// Settings nest two levels; a file nested far deeper is not ours, and the recursive walks here
// and in the writer must not run out of stack on it.
constexpr std::size_t kMaxDepth = 64;

bool nestsTooDeep(const Json& root) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth >= kMaxDepth) return true;
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

Json decodeFromFile(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : j) out.push_back(decodeFromFile(element));
      return out;
    }
    case Json::value_t::object: {
      if (j.size() == 1) {
        const auto it = j.find(std::string(kBytesTag));
        if (it != j.end() && it->is_string())
          if (auto bytes = fromHex(it->get_ref<const std::string&>())) return Json(std::move(*bytes));
      }
      Json out = Json::object();
      for (const auto& [k, v] : j.items()) out[decodeKey(k)] = decodeFromFile(v);
      return out;
    }
    default:
      return j;
  }
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct JsonFileDefaultsStore::Document {
  Json root = Json::object();
};

JsonFileDefaultsStore::JsonFileDefaultsStore(std::filesystem::path file)
    : file_(std::move(file)), document_(std::make_unique<Document>()) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // no file yet
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json parsed = Json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() && !nestsTooDeep(parsed)) {
    document_->root = decodeFromFile(parsed);
    return;
  }
  // Moved aside at once, so that the user's file survives whatever this run writes.
  std::filesystem::path aside = file_;
  aside += ".corrupt";
  if (std::rename(file_.c_str(), aside.c_str()) == 0) {
    lastError_ = "unreadable defaults file " + file_.string() + " moved aside to " + aside.string();
  } else {
    moveAsideBeforeWrite_ = true;
    lastError_ = errnoText("unreadable defaults file " + file_.string() + ", cannot move it aside");
  }
}

JsonFileDefaultsStore::~JsonFileDefaultsStore() = default;

std::filesystem::path JsonFileDefaultsStore::fileForName(std::string_view name) {
  return configHome() / "verbatrix" / (std::string(name) + ".json");
}

std::optional<DefaultsValue> JsonFileDefaultsStore::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json& root = document_->root;
  auto it = root.find(std::string(key));
  if (it == root.end()) return std::nullopt;
  return fromJson(*it);
}

void JsonFileDefaultsStore::setObject(std::string_view key, DefaultsValue value) {
  std::lock_guard lock(mutex_);
  document_->root[std::string(key)] = toJson(value);
  writeLocked();
}

void JsonFileDefaultsStore::removeObjectForKey(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (document_->root.erase(std::string(key)) == 0) return;
  writeLocked();
}

std::vector<std::string> JsonFileDefaultsStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : document_->root.items()) out.push_back(k);
  return out;
}

std::optional<std::string> JsonFileDefaultsStore::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

void JsonFileDefaultsStore::writeLocked() {
  const std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    lastError_ = "cannot create " + folder.string() + ": " + ec.message();
    return;
  }
  if (moveAsideBeforeWrite_) {
    std::filesystem::path aside = file_;
    aside += ".corrupt";
    if (std::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      lastError_ = errnoText("cannot move aside " + file_.string());
      return;
    }
    moveAsideBeforeWrite_ = false;
  }

  std::string text;
  try {
    text = encodeForFile(document_->root).dump(2) + "\n";
  } catch (const std::exception& e) {  // cannot happen with the encoding above; never block a save
    lastError_ = std::string("cannot encode the defaults: ") + e.what();
    return;
  }
  std::string pattern = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) {
    lastError_ = errnoText("cannot create a temporary file in " + folder.string());
    return;
  }
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  const std::string writeError = written ? std::string() : errnoText("cannot write " + pattern);
  if (::close(fd) != 0 || !written) {
    lastError_ = written ? errnoText("cannot close " + pattern) : writeError;
    ::unlink(pattern.c_str());
    return;
  }
  if (std::rename(pattern.c_str(), file_.c_str()) != 0) {
    lastError_ = errnoText("cannot replace " + file_.string());
    ::unlink(pattern.c_str());
    return;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  lastError_.reset();
}

}  // namespace platform
