#pragma once
// Keeps the settings record in the per-user defaults store, one key per stored field, and moves
// the data folders of the former product name to the current ones.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Defaults/DefaultsStore.hpp"
#include "Verbatrix/Config.hpp"

namespace verbatrix {

class ConfigStore {
 public:
  explicit ConfigStore(platform::DefaultsStore& defaults) : defaults_(defaults) {}

  // Never fails: a missing or unusable value gives the field's default.
  Config loadSaved();
  // Writes every stored field; the fixed audio fields are not stored.
  void save(const Config& config);

 private:
  platform::DefaultsStore& defaults_;
};

// Makes the output folder ready at start-up: an empty setting takes the default folder (and says
// so in the log), a missing folder is created. Returns why recordings could not be written there
// (not a folder, cannot be created, not writable), or nullopt when the folder is usable.
std::optional<std::string> prepareOutputDirectory(Config& config);

class DataMigrator {
 public:
  struct Migration {
    std::string from;  // as logged: "~" stands for the home folder
    std::string to;
  };

  // The former folders on this system: documents, log (state) and data folders.
  static std::vector<Migration> migrations();

  // Moves every former folder whose new folder does not exist yet. The log lines are written
  // after all moves, because the first log line creates the new log folder.
  static void migrateIfNeeded();
  static void migrateIfNeeded(const std::vector<Migration>& table);
};

}  // namespace verbatrix
