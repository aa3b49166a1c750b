#include "Verbatrix/Recording/AudioProcessQuery.hpp"

#include <algorithm>

#include "Platform/Audio/AudioHost.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/MicActivitySource.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "AudioProcessQuery";
}

const std::vector<std::string>& AudioProcessQuery::systemPrefixes() {
  static const std::vector<std::string> prefixes = {"gnome-shell", "plasmashell", "pavucontrol", "pulseaudio",
                                                    "pipewire",    "wireplumber", "xfce4-panel"};
  return prefixes;
}

std::vector<TriggeringApp> AudioProcessQuery::appsUsingMicInput(platform::AudioHost& host) {
  std::vector<platform::AudioRecordStreamInfo> streams;
  try {
    streams = host.recordStreams();
  } catch (const std::exception& e) {
    Log::info(std::string("Failed to get process object list: ") + e.what(), kTag);
  }
  if (streams.empty()) {
    Log::info("No audio process objects found", kTag);
    return {};
  }
  std::vector<TriggeringApp> apps;
  for (const auto& s : streams) {
    const int pid = s.client.pid;
    if (!isCallStream(s) || pid < 1) continue;
    if (auto exe = platform::processExecutableName(pid)) {
      const std::string bundleID = *exe;
      const std::string name = !s.client.applicationName.empty() ? s.client.applicationName : bundleID;
      const auto& prefixes = systemPrefixes();
      if (std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return bundleID.rfind(p, 0) == 0; }))
        continue;
      apps.push_back({bundleID, name});
      Log::info("Found mic-using app: " + name + " (" + bundleID + ", pid=" + std::to_string(pid) + ")", kTag);
      continue;
    }
    // The process is not visible here (another namespace or user): fall back to what it reported.
    const std::string reported = !s.client.processBinary.empty() ? s.client.processBinary : s.client.applicationId;
    if (!reported.empty()) {
      apps.push_back({reported, reported});
      Log::info("Found mic-using process via the sound server: " + reported + " (pid=" + std::to_string(pid) + ")",
                kTag);
    } else {
      Log::info("Found mic-using process with pid=" + std::to_string(pid) + " but no bundle ID", kTag);
    }
  }
  return apps;
}

}  // namespace verbatrix
