#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Defaults/InMemoryDefaultsStore.hpp"
#include "Platform/Defaults/JsonFileDefaultsStore.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/AppBlacklist.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/ConfigStore.hpp"

namespace verbatrix {
namespace {

using platform::DefaultsValue;
using platform::InMemoryDefaultsStore;
using testing::LogRecorder;
using testing::TemporaryHome;

TEST(Config, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(sttModelFromRawValue("whisper-large-turbo"), STTModel::whisperLargeTurbo);
  EXPECT_EQ(sttModelFromRawValue("gigaam"), STTModel::gigaam);
  EXPECT_EQ(sttModelFromRawValue("Parakeet"), std::nullopt);
  EXPECT_EQ(sttModelFromRawValue("whisper"), std::nullopt);
  EXPECT_EQ(summaryQualityFromRawValue("Thorough"), std::nullopt);
  EXPECT_EQ(summaryPromptFromRawValue("action-items"), SummaryPrompt::actionItems);
  EXPECT_EQ(summaryPromptFromRawValue("Custom"), std::nullopt);
  EXPECT_FALSE(whisperModelName(STTModel::parakeet));
  EXPECT_FALSE(prefersMergedAudio(STTModel::gigaam));
  EXPECT_EQ(whisperModelName(STTModel::whisperLargeTurbo), "openai_whisper-large-v3_turbo");
  EXPECT_EQ(engine(STTModel::whisperSmall), engine(STTModel::whisperLargeTurbo));
  const auto presets = summaryPromptPresets();
  EXPECT_EQ(presets, (std::vector<SummaryPrompt>{SummaryPrompt::meetingSummary, SummaryPrompt::actionItems,
                                                 SummaryPrompt::detailedNotes}));
}

TEST(Config, ResolvedOutputDirectoryExpandsOnlyALeadingTilde) {
  TemporaryHome home;
  const std::string h = home.path().string();
  struct Case { std::string stored, resolved; };
  const Case cases[] = {{"~/Documents/Verbatrix", h + "/Documents/Verbatrix"},
                        {"~", h},
                        {"/srv/calls", "/srv/calls"},
                        {"calls/~", "calls/~"},
                        {"~root/x", "/root/x"}};
  for (const auto& c : cases) {
    Config config;
    config.outputDirectory = c.stored;
    EXPECT_EQ(config.resolvedOutputDirectory(), c.resolved) << c.stored;
  }
}

TEST(Config, SecondsPrintWithAFractionalDigit) {
  EXPECT_EQ(formatSeconds(3.0), "3.0");
  EXPECT_EQ(formatSeconds(0.5), "0.5");
  EXPECT_EQ(formatSeconds(10), "10.0");
  EXPECT_EQ(formatSeconds(2.25), "2.25");
}

TEST(ConfigStore, LoadAppliesTheReadRules) {
  struct Case {
    const char* name;
    std::map<std::string, DefaultsValue, std::less<>> stored;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"empty store gives the defaults", {}, [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"older sttEngine key when sttModel is absent",
       {{"sttEngine", std::string("parakeet")}},
       [](const Config& c) { EXPECT_EQ(c.sttModel, STTModel::parakeet); }},
      {"unknown sttModel does not consult sttEngine",
       {{"sttModel", std::string("whisper")}, {"sttEngine", std::string("gigaam")}},
       [](const Config& c) { EXPECT_EQ(c.sttModel, STTModel::whisperSmall); }},
      {"quality is case-sensitive",
       {{"summaryQuality", std::string("Thorough")}},
       [](const Config& c) { EXPECT_EQ(c.summaryQuality, SummaryQuality::quick); }},
      {"tilde kept, booleans taken as stored",
       {{"outputDirectory", std::string("~/Calls")}, {"transcriptionEnabled", true}, {"keepWAVFiles", true},
        {"summaryEnabled", false}},
       [](const Config& c) {
         EXPECT_EQ(c.outputDirectory, "~/Calls");
         EXPECT_TRUE(c.transcriptionEnabled);
         EXPECT_TRUE(c.keepWAVFiles);
         EXPECT_FALSE(c.summaryEnabled);
       }},
      {"switches read through the store's conversion",
       {{"summaryEnabled", std::string("YES")}, {"keepWAVFiles", std::int64_t{1}},
        {"transcriptionEnabled", std::string("true")}, {"saveSummaryDebug", 0.5}},
       [](const Config& c) {
         EXPECT_TRUE(c.summaryEnabled);
         EXPECT_TRUE(c.keepWAVFiles);
         EXPECT_TRUE(c.transcriptionEnabled);
         EXPECT_TRUE(c.saveSummaryDebug);
       }},
      {"texts that read as off",
       {{"summaryEnabled", std::string("NO")}, {"keepWAVFiles", std::int64_t{0}},
        {"transcriptionEnabled", std::string("false")}, {"saveSummaryDebug", std::string("")}},
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"numbers under text keys read as their text",
       {{"outputDirectory", std::int64_t{42}}, {"sttLanguage", 0.5}, {"summaryCustomPrompt", std::int64_t{-3}},
        {"sttModel", std::int64_t{3}}, {"sttEngine", std::string("parakeet")}},
       [](const Config& c) {
         EXPECT_EQ(c.outputDirectory, "42");
         EXPECT_EQ(c.sttLanguage, "0.5");
         EXPECT_EQ(c.summaryCustomPrompt, "-3");
         EXPECT_EQ(c.sttModel, STTModel::whisperSmall);  // "3" is text, so the older key is not read
       }},
      {"values with no reading give the defaults",
       {{"outputDirectory", std::vector<std::string>{"/srv"}}, {"summaryEnabled", std::vector<std::string>{"YES"}},
        {"sttModel", platform::StringDictionary{{"a", "b"}}}, {"sttEngine", std::string("parakeet")},
        {"sttLanguage", std::vector<std::string>{}}, {"summaryQuality", std::vector<std::string>{"thorough"}}},
       [](const Config& c) {
         Config expected;
         expected.sttModel = STTModel::parakeet;  // sttModel holds no text, so the older key counts
         EXPECT_EQ(c, expected);
       }},
      {"optional strings and a model id with a slash",
       {{"sttLanguage", std::string("ru")}, {"summaryModel", std::string("me/model")},
        {"summaryPrompt", std::string("custom")}, {"summaryCustomPrompt", std::string("Be brief")}},
       [](const Config& c) {
         EXPECT_EQ(c.sttLanguage, "ru");
         EXPECT_EQ(c.summaryModel, "me/model");
         EXPECT_EQ(c.summaryPrompt, SummaryPrompt::custom);
         EXPECT_EQ(c.summaryCustomPrompt, "Be brief");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryDefaultsStore store(c.stored);
    c.check(ConfigStore(store).loadSaved());
  }
}

TEST(ConfigStore, ValuesWithNoReadingAreLoggedAtLoad) {
  LogRecorder log;
  InMemoryDefaultsStore store({{"outputDirectory", std::vector<std::string>{"/srv"}},
                               {"summaryEnabled", platform::StringDictionary{}},
                               {"keepWAVFiles", std::string("YES")}});
  Config expected;
  expected.keepWAVFiles = true;
  EXPECT_EQ(ConfigStore(store).loadSaved(), expected);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[Config] Ignoring setting outputDirectory: not text; using the default",
                             "[Config] Ignoring setting summaryEnabled: not true or false; using the default"}));
}

TEST(ConfigStore, StaleSummaryModelIsReplacedAndLogged) {
  const std::pair<DefaultsValue, std::string> cases[] = {
      {std::string("qwen"), "qwen"}, {std::string(""), ""}, {std::int64_t{7}, "7"}};
  for (const auto& [storedValue, stale] : cases) {
    LogRecorder log;
    InMemoryDefaultsStore store({{"summaryModel", storedValue}});
    ConfigStore configStore(store);
    const Config config = configStore.loadSaved();
    EXPECT_EQ(config.summaryModel, Config::defaultSummaryModel);
    EXPECT_FALSE(store.hasKey("summaryModel"));
    EXPECT_TRUE(log.contains("[Config] Migrating stale summaryModel '" + stale + "' \u2192 default"));
    configStore.save(config);
    EXPECT_EQ(store.stringForKey("summaryModel"), Config::defaultSummaryModel);
  }
}

TEST(ConfigStore, SaveRoundTripsThroughTheJsonFile) {
  TemporaryHome home;
  Config config;
  config.outputDirectory = "~/Meetings";
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::gigaam;
  config.summaryEnabled = true;
  config.summaryPrompt = SummaryPrompt::detailedNotes;
  config.summaryLanguage = "de";
  config.summaryQuality = SummaryQuality::thorough;
  config.saveSummaryDebug = true;
  config.gracePeriodSeconds = 9.0;  // never stored
  const auto file = platform::JsonFileDefaultsStore::fileForName("settings");
  {
    platform::JsonFileDefaultsStore store(file);
    store.setString("sttLanguage", "en");  // absent in the record: the save removes it
    ConfigStore(store).save(config);
    EXPECT_FALSE(store.hasKey("sttLanguage"));
    EXPECT_FALSE(store.hasKey("gracePeriodSeconds"));
  }
  platform::JsonFileDefaultsStore reopened(file);
  Config expected = config;
  expected.gracePeriodSeconds = 3.0;
  EXPECT_EQ(ConfigStore(reopened).loadSaved(), expected);
}

TEST(ConfigStore, OutputFolderIsCheckedAtStart) {
  TemporaryHome home;
  LogRecorder log;
  Config empty;
  empty.outputDirectory = "";
  EXPECT_EQ(prepareOutputDirectory(empty), std::nullopt);
  EXPECT_EQ(empty.outputDirectory, Config{}.outputDirectory);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Documents/Verbatrix"));
  EXPECT_TRUE(log.contains("[Config] Output directory setting is empty; using ~/Documents/Verbatrix"));

  std::ofstream(home.path() / "notes.txt") << "x";
  struct Case {
    std::string folder;
    std::string problem;  // empty: usable
  };
  const Case cases[] = {
      {(home.path() / "new/deeper").string(), ""},
      {(home.path() / "notes.txt").string(), "output directory '" + (home.path() / "notes.txt").string() + "' is not a folder"},
      {(home.path() / "notes.txt/sub").string(), "cannot create output directory '" + (home.path() / "notes.txt/sub").string() + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Config config;
    config.outputDirectory = c.folder;
    const auto problem = prepareOutputDirectory(config);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, std::nullopt);
      EXPECT_TRUE(std::filesystem::is_directory(c.folder));
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_TRUE(problem->starts_with(c.problem)) << *problem;
    }
  }
}

TEST(DataMigrator, MovesSkipsAndStaysQuietAfterwards) {
  TemporaryHome home;
  namespace fs = std::filesystem;
  const fs::path h = home.path();
  fs::create_directories(h / "Documents/Palavox");
  std::ofstream(h / "Documents/Palavox/call.m4a") << "audio";
  fs::create_directories(h / ".local/state/palavox");
  std::ofstream(h / ".local/state/palavox/palavox.log") << "old";
  fs::create_directories(h / ".local/share/palavox");
  fs::create_directories(h / ".local/share/verbatrix");
  {
    LogRecorder log;
    DataMigrator::migrateIfNeeded();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[Migration] Migrated ~/Documents/Palavox -> ~/Documents/Verbatrix",
                               "[Migration] Migrated ~/.local/state/palavox -> ~/.local/state/verbatrix",
                               "[Migration] Skipping migration: ~/.local/share/palavox -> ~/.local/share/verbatrix "
                               "(destination exists)"}));
  }
  EXPECT_TRUE(fs::exists(h / "Documents/Verbatrix/call.m4a"));
  EXPECT_TRUE(fs::exists(h / ".local/state/verbatrix/palavox.log"));
  EXPECT_TRUE(fs::exists(h / ".local/share/palavox"));
  LogRecorder again;
  DataMigrator::migrateIfNeeded();
  EXPECT_EQ(again.lines(), (std::vector<std::string>{
                               "[Migration] Skipping migration: ~/.local/share/palavox -> ~/.local/share/verbatrix "
                               "(destination exists)"}));
}

TEST(AppBlacklist, AddRemoveSortAndStore) {
  LogRecorder log;
  InMemoryDefaultsStore store;
  {
    AppBlacklist list(store);
    EXPECT_TRUE(list.isEmpty());
    list.add("org.gamma", "gamma");
    list.add("org.beta", "first");
    list.add("org.beta", "beta");
    list.add("org.alpha", "Alpha");
    EXPECT_EQ(log.count("[Blacklist] Blacklisted app: first (org.beta)"), 1);
    EXPECT_EQ(log.count("[Blacklist] Blacklisted app: beta (org.beta)"), 1);
    const auto entries = list.allEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "Alpha");
    EXPECT_EQ(entries[1].name, "beta");
    EXPECT_EQ(entries[2].name, "gamma");
    EXPECT_TRUE(list.isBlacklisted("org.alpha"));
    EXPECT_FALSE(list.isBlacklisted("ORG.alpha"));
    list.remove("org.missing");
    EXPECT_TRUE(log.contains("[Blacklist] Removed from blacklist: org.missing (org.missing)"));
  }
  AppBlacklist reloaded(store);
  EXPECT_EQ(reloaded.blacklistedBundleIDs(), (std::set<std::string>{"org.alpha", "org.beta", "org.gamma"}));
  for (const auto& id : {"org.alpha", "org.beta", "org.gamma"}) reloaded.remove(id);
  EXPECT_TRUE(reloaded.isEmpty());
  EXPECT_EQ(store.dictionaryForKey(AppBlacklist::storeKey), platform::StringDictionary{});
}

TEST(AppBlacklist, OneMalformedStoredEntryKeepsTheOthers) {
  TemporaryHome home;
  const auto file = platform::JsonFileDefaultsStore::fileForName("settings");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"excludedAppBundleIDs": {"org.good": "Good", "org.bad": 7}})";
  platform::JsonFileDefaultsStore store(file);
  AppBlacklist list(store);
  EXPECT_TRUE(list.isBlacklisted("org.good"));
  EXPECT_FALSE(list.isBlacklisted("org.bad"));
  list.add("org.new", "New");
  AppBlacklist reloaded(store);
  EXPECT_EQ(reloaded.blacklistedBundleIDs(), (std::set<std::string>{"org.good", "org.new"}));
}

}  // namespace
}  // namespace verbatrix
