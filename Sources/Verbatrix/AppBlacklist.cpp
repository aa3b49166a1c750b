#include "Verbatrix/AppBlacklist.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>

#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "Blacklist";
}

bool localizedCaseInsensitiveLess(const std::string& a, const std::string& b) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !collator) return a < b;
  // Secondary strength ignores letter case but keeps accents apart.
  collator->setStrength(icu::Collator::SECONDARY);
  return collator->compareUTF8(a, b, status) == UCOL_LESS;
}

AppBlacklist::AppBlacklist(platform::DefaultsStore& defaults) : defaults_(defaults) {
  // Entries that are not string -> string are skipped one by one; the rest load.
  if (auto stored = defaults_.dictionaryForKey(storeKey)) entries_ = std::move(*stored);
}

void AppBlacklist::store() { defaults_.setDictionary(storeKey, entries_); }

void AppBlacklist::add(const std::string& bundleID, const std::string& name) {
  queue_.sync([&] {
    entries_.insert_or_assign(bundleID, name);
    store();
    Log::info("Blacklisted app: " + name + " (" + bundleID + ")", kTag);
  });
}

void AppBlacklist::remove(const std::string& bundleID) {
  queue_.sync([&] {
    std::string name = bundleID;
    if (auto it = entries_.find(bundleID); it != entries_.end()) {
      name = it->second;
      entries_.erase(it);
    }
    store();
    Log::info("Removed from blacklist: " + name + " (" + bundleID + ")", kTag);
  });
}

bool AppBlacklist::isBlacklisted(const std::string& bundleID) const {
  return queue_.sync([&] { return entries_.contains(bundleID); });
}

std::vector<AppBlacklist::Entry> AppBlacklist::allEntries() const {
  return queue_.sync([&] {
    std::vector<Entry> list;
    for (const auto& [id, name] : entries_) list.push_back({id, name});
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return localizedCaseInsensitiveLess(a.name, b.name); });
    return list;
  });
}

std::set<std::string> AppBlacklist::blacklistedBundleIDs() const {
  return queue_.sync([&] {
    std::set<std::string> ids;
    for (const auto& [id, name] : entries_) ids.insert(id);
    return ids;
  });
}

bool AppBlacklist::isEmpty() const {
  return queue_.sync([&] { return entries_.empty(); });
}

}  // namespace verbatrix
