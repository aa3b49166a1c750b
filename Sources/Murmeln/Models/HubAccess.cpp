#include "Murmeln/Models/HubAccess.hpp"

#include <fnmatch.h>

#include "Murmeln/Core/Logging.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"

namespace murmeln {

namespace {
platform::modelhub::HubOptions optionsOf(const HubSettings& settings) {
  auto options = platform::modelhub::HubOptions::fromEnvironment();
  if (!settings.endpoint.empty()) options.endpoint = settings.endpoint;
  options.token = settings.token;
  if (settings.downloadBase) options.downloadBase = *settings.downloadBase;
  return options;
}
}  // namespace

bool isUnreachableHub(const std::exception& error) {
  const auto* hub = dynamic_cast<const platform::modelhub::HubError*>(&error);
  return hub && hub->code() == platform::modelhub::HubErrc::notConnected;
}

std::vector<std::filesystem::path> removeDamagedFiles(const std::filesystem::path& folder,
                                                      const std::filesystem::path& snapshot) {
  return platform::modelhub::removeDamagedFiles(folder, snapshot);
}

bool globMatches(const std::string& pattern, const std::string& path) { return fnmatch(pattern.c_str(), path.c_str(), 0) == 0; }

HubAccess::HubAccess(HubSettings settings) : settings_(std::move(settings)) {}

std::filesystem::path HubAccess::localRepoLocation(const std::string& repo) const {
  return platform::modelhub::HubClient(optionsOf(settings_)).localRepoLocation(repo);
}

std::vector<std::string> HubAccess::getFilenames(const std::string& repo, const std::string& revision,
                                                 const std::vector<std::string>& globs) const {
  return platform::modelhub::HubClient(optionsOf(settings_)).getFilenames(repo, revision, globs);
}

std::filesystem::path HubAccess::snapshot(const std::string& repo, const std::string& revision,
                                          const std::vector<std::string>& globs, const std::function<void(double)>& progress,
                                          std::stop_token stop) const {
  return platform::modelhub::HubClient(optionsOf(settings_)).snapshot(repo, revision, globs, progress, stop);
}

std::filesystem::path HubAccess::fetchPublished(const platform::modelhub::PublishedSource& source,
                                                const std::function<void(double)>& progress, std::stop_token stop) const {
  namespace modelhub = platform::modelhub;
  const auto folder = localRepoLocation(source.repository) / source.variant;
  if (modelhub::publishedPresent(source, folder)) return folder;
  const auto options = optionsOf(settings_);
  modelhub::fetchPublished(source, folder,
                           {.endpoint = options.endpoint,
                            .token = settings_.token ? settings_.token : modelhub::HubOptions::fromEnvironment().token,
                            .stop = stop,
                            .progress = progress,
                            .log = [](const std::string& line) { Logging::debug(line); }});
  return folder;
}

}  // namespace murmeln
