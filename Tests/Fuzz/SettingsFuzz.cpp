// The settings file as the user's machine may hold it: any bytes. Loading never throws, a save after
// loading always succeeds (also with names of any bytes, as executables and folders may have),
// and what was saved reads back unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>

#include "Platform/Defaults/JsonFileDefaultsStore.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"
#include "Verbatrix/AppBlacklist.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/ConfigStore.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string name = input.ConsumeRandomLengthString(64);
  const std::string content = input.ConsumeRemainingBytesAsString();

  const std::filesystem::path file = fuzzsupport::scratch() / "settings" / "settings.json";
  std::error_code ignored;
  std::filesystem::remove(file.string() + ".corrupt", ignored);
  fuzzsupport::writeFile(file, content);

  verbatrix::Config saved;
  {
    platform::JsonFileDefaultsStore store(file);
    verbatrix::ConfigStore settings(store);
    saved = settings.loadSaved();
    saved.outputDirectory = name;
    saved.summaryCustomPrompt = name;
    settings.save(saved);
    verbatrix::AppBlacklist excluded(store);
    (void)excluded.allEntries();
    excluded.add(name, name);
    check(!store.lastError(), "a save after loading failed");
  }
  platform::JsonFileDefaultsStore reopened(file);
  check(!reopened.lastError(), "the saved file does not read back");
  check(verbatrix::ConfigStore(reopened).loadSaved() == saved, "the settings changed on their way through the file");
  verbatrix::AppBlacklist excluded(reopened);
  check(excluded.isBlacklisted(name), "an excluded application was lost");
  return 0;
}
