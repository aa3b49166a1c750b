#include "Platform/Defaults/JsonFileDefaultsStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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
  if (parsed.is_object()) {
    document_->root = std::move(parsed);
  } else {
    moveAsideBeforeWrite_ = true;
    lastError_ = "unreadable defaults file " + file_.string();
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

  const std::string text = document_->root.dump(2) + "\n";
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
