#include "Verbatrix/ConfigStore.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Platform/Foundation/Paths.hpp"
#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace {

// Values are read through the store's own conversions, so "YES", "true" or 1 under a switch reads
// as on and a number under a text key as its text. Only a value with no such reading (a list, a
// dictionary) keeps the default; the log says which key was passed over.
void logUnusable(const char* key, const char* expected) {
  Log::info(std::string("Ignoring setting ") + key + ": not " + expected + "; using the default", "Config");
}

std::optional<std::string> readString(const platform::DefaultsStore& store, const char* key) {
  const auto value = store.objectForKey(key);
  if (!value) return std::nullopt;
  auto text = platform::defaultsValueAsString(*value);
  if (!text) logUnusable(key, "text");
  return text;
}

void readBool(const platform::DefaultsStore& store, const char* key, bool& field) {
  const auto value = store.objectForKey(key);
  if (!value) return;
  if (const auto flag = platform::defaultsValueAsBool(*value)) field = *flag;
  else logUnusable(key, "true or false");
}

void readOptionalString(const platform::DefaultsStore& store, const char* key, std::optional<std::string>& field) {
  if (auto text = readString(store, key)) field = std::move(text);
}

void writeOptionalString(platform::DefaultsStore& store, const char* key, const std::optional<std::string>& value) {
  if (value) store.setString(key, *value);
  else store.removeObjectForKey(key);
}

}  // namespace

Config ConfigStore::loadSaved() {
  Config config;
  if (auto dir = readString(defaults_, "outputDirectory")) config.outputDirectory = *dir;
  readBool(defaults_, "keepWAVFiles", config.keepWAVFiles);
  readBool(defaults_, "transcriptionEnabled", config.transcriptionEnabled);
  // The older key counts only when the current one holds no string at all.
  auto model = readString(defaults_, "sttModel");
  if (!model) model = readString(defaults_, "sttEngine");
  if (model) config.sttModel = sttModelFromRawValue(*model).value_or(STTModel::whisperSmall);
  readOptionalString(defaults_, "sttLanguage", config.sttLanguage);
  readBool(defaults_, "summaryEnabled", config.summaryEnabled);
  if (auto prompt = readString(defaults_, "summaryPrompt"))
    config.summaryPrompt = summaryPromptFromRawValue(*prompt).value_or(SummaryPrompt::meetingSummary);
  readOptionalString(defaults_, "summaryCustomPrompt", config.summaryCustomPrompt);
  if (auto id = readString(defaults_, "summaryModel")) {
    if (id->find('/') != std::string::npos) {
      config.summaryModel = *id;
    } else {
      Log::info("Migrating stale summaryModel '" + *id + "' \u2192 default", "Config");
      defaults_.removeObjectForKey("summaryModel");
    }
  }
  readOptionalString(defaults_, "summaryLanguage", config.summaryLanguage);
  if (auto quality = readString(defaults_, "summaryQuality"))
    config.summaryQuality = summaryQualityFromRawValue(*quality).value_or(SummaryQuality::quick);
  readBool(defaults_, "saveSummaryDebug", config.saveSummaryDebug);
  return config;
}

void ConfigStore::save(const Config& config) {
  defaults_.setString("outputDirectory", config.outputDirectory);
  defaults_.setBool("keepWAVFiles", config.keepWAVFiles);
  defaults_.setBool("transcriptionEnabled", config.transcriptionEnabled);
  defaults_.setString("sttModel", std::string(rawValue(config.sttModel)));
  writeOptionalString(defaults_, "sttLanguage", config.sttLanguage);
  defaults_.setBool("summaryEnabled", config.summaryEnabled);
  defaults_.setString("summaryPrompt", std::string(rawValue(config.summaryPrompt)));
  writeOptionalString(defaults_, "summaryCustomPrompt", config.summaryCustomPrompt);
  defaults_.setString("summaryModel", config.summaryModel);
  writeOptionalString(defaults_, "summaryLanguage", config.summaryLanguage);
  defaults_.setString("summaryQuality", std::string(rawValue(config.summaryQuality)));
  defaults_.setBool("saveSummaryDebug", config.saveSummaryDebug);
}

std::optional<std::string> prepareOutputDirectory(Config& config) {
  namespace fs = std::filesystem;
  if (config.outputDirectory.find_first_not_of(" \t\n") == std::string::npos) {
    const std::string fallback = Config{}.outputDirectory;
    Log::info("Output directory setting is empty; using " + fallback, "Config");
    config.outputDirectory = fallback;
  }
  const std::string path = config.resolvedOutputDirectory();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return "output directory '" + path + "' is not a folder";
  } else {
    fs::create_directories(path, ec);
    if (ec) return "cannot create output directory '" + path + "': " + ec.message();
  }
  if (::access(path.c_str(), W_OK | X_OK) != 0)
    return "output directory '" + path + "' is not writable: " + std::strerror(errno);
  return std::nullopt;
}

std::vector<DataMigrator::Migration> DataMigrator::migrations() {
  // Shown with "~" for the home folder, as the log lines print them.
  const std::string home = platform::homeDirectory().string();
  auto shown = [&](const std::filesystem::path& p) {
    const std::string s = p.string();
    if (!home.empty() && home != "/" && s.rfind(home + "/", 0) == 0) return "~" + s.substr(home.size());
    return s;
  };
  return {
      {"~/Documents/Palavox", "~/Documents/Verbatrix"},
      {shown(platform::stateHome() / "palavox"), shown(platform::stateHome() / "verbatrix")},
      {shown(platform::dataHome() / "palavox"), shown(platform::dataHome() / "verbatrix")},
  };
}

void DataMigrator::migrateIfNeeded() { migrateIfNeeded(migrations()); }

void DataMigrator::migrateIfNeeded(const std::vector<Migration>& table) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (const auto& row : table) {
    const fs::path from = platform::expandTilde(row.from);
    const fs::path to = platform::expandTilde(row.to);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    if (fs::exists(fs::symlink_status(to, ec))) {
      lines.push_back("Skipping migration: " + row.from + " -> " + row.to + " (destination exists)");
      continue;
    }
    fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (ec) lines.push_back("Failed to migrate " + row.from + " -> " + row.to + ": " + ec.message());
    else lines.push_back("Migrated " + row.from + " -> " + row.to);
  }
  for (const auto& line : lines) Log::info(line, "Migration");
}

}  // namespace verbatrix
