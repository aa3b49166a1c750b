#pragma once
// Defaults kept in one JSON object in a file, written through on every change. Each write goes
// to a temporary file in the same folder, is flushed to disk and renamed over the old file, so a
// crash mid-write leaves the previous complete file in place.
//
// A file that exists but cannot be parsed is not read at all; the store starts empty and moves the
// unreadable file aside to "<file>.corrupt" at once (lastError() says so), never discarding it.
//
// Strings and keys may hold any bytes: those that are not UTF-8 are stored losslessly in a tagged
// form, so one such value never keeps the others from being written.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Defaults/DefaultsStore.hpp"

namespace platform {

class JsonFileDefaultsStore final : public DefaultsStore {
 public:
  // Loads the file now; a missing file is an empty store. Folders are created on first write.
  explicit JsonFileDefaultsStore(std::filesystem::path file);
  ~JsonFileDefaultsStore() override;

  // $XDG_CONFIG_HOME/verbatrix/<name>.json
  static std::filesystem::path fileForName(std::string_view name);

  std::optional<DefaultsValue> objectForKey(std::string_view key) const override;
  void setObject(std::string_view key, DefaultsValue value) override;
  void removeObjectForKey(std::string_view key) override;
  std::vector<std::string> keys() const override;

  const std::filesystem::path& file() const noexcept { return file_; }
  // Why the last load or write failed, or nullopt when it succeeded. A failed write keeps the
  // change in memory; the next successful write stores it.
  std::optional<std::string> lastError() const;

 private:
  struct Document;
  void writeLocked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<Document> document_;
  bool moveAsideBeforeWrite_ = false;
  std::optional<std::string> lastError_;
};

}  // namespace platform
