#pragma once
// The applications whose microphone use must never lead to a kept recording: bundle id -> display
// name, stored under "excludedAppBundleIDs". Every operation runs synchronously on the list's own
// queue; never call in from that queue.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Defaults/DefaultsStore.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace verbatrix {

class AppBlacklist {
 public:
  struct Entry {
    std::string bundleID;
    std::string name;
    bool operator==(const Entry&) const = default;
  };

  static constexpr const char* storeKey = "excludedAppBundleIDs";

  explicit AppBlacklist(platform::DefaultsStore& defaults);

  void add(const std::string& bundleID, const std::string& name);
  void remove(const std::string& bundleID);
  bool isBlacklisted(const std::string& bundleID) const;
  // Sorted by name, case-insensitively in the user's locale.
  std::vector<Entry> allEntries() const;
  std::set<std::string> blacklistedBundleIDs() const;
  bool isEmpty() const;

 private:
  void store();

  platform::DefaultsStore& defaults_;
  mutable platform::SerialQueue queue_{"com.quorvix.verbatrix.blacklist"};
  platform::StringDictionary entries_;
};

// Localised, case-insensitive ordering of display names: true when a sorts before b.
bool localizedCaseInsensitiveLess(const std::string& a, const std::string& b);

}  // namespace verbatrix
