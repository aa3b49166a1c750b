#pragma once
// A defaults store that lives only in memory, for tests and for running without a home folder.

#include <map>
#include <mutex>

#include "Platform/Defaults/DefaultsStore.hpp"

namespace platform {

class InMemoryDefaultsStore final : public DefaultsStore {
 public:
  InMemoryDefaultsStore() = default;
  explicit InMemoryDefaultsStore(std::map<std::string, DefaultsValue, std::less<>> initial)
      : values_(std::move(initial)) {}

  std::optional<DefaultsValue> objectForKey(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void setObject(std::string_view key, DefaultsValue value) override {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
  }
  void removeObjectForKey(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  }
  std::vector<std::string> keys() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : values_) out.push_back(entry.first);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DefaultsValue, std::less<>> values_;
};

}  // namespace platform
