#include "Murmeln/Models/ModelSupport.hpp"

#include <algorithm>
#include <set>

#include "Murmeln/Core/Logging.hpp"
#include "Platform/Common/LogText.hpp"

namespace murmeln {

namespace {
void appendUnique(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& name : from)
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  // The items may be the hub's (a support table it serves): escaped.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + platform::shownText(items[i]) + "\"";
  return out + "]";
}
}  // namespace

ModelSupportConfig::ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> rows,
                                       bool includeFallback)
    : repoName_(std::move(repoName)), repoVersion_(std::move(repoVersion)) {
  if (includeFallback && fallbackModelSupportConfig().repoName().find(repoName_) != std::string::npos) {
    const auto& fallback = fallbackModelSupportConfig().deviceSupports();
    std::set<std::string> remoteIds;
    for (const auto& r : rows) remoteIds.insert(r.identifiers.begin(), r.identifiers.end());
    std::vector<DeviceSupport> merged;
    for (const auto& r : rows) {
      const DeviceSupport* match = nullptr;
      for (const auto& f : fallback) {
        for (const auto& id : f.identifiers)
          if (std::find(r.identifiers.begin(), r.identifiers.end(), id) != r.identifiers.end()) { match = &f; break; }
        if (match) break;
      }
      DeviceSupport row = r;
      if (match) {
        appendUnique(row.models.supported, match->models.supported);
        row.models.disabled.clear();
      }
      merged.push_back(std::move(row));
    }
    for (const auto& f : fallback) {
      bool covered = false;
      for (const auto& id : f.identifiers) covered = covered || remoteIds.count(id);
      if (!covered) merged.push_back(f);
    }
    rows = std::move(merged);
  }
  deviceSupports_ = std::move(rows);
  for (const auto& r : deviceSupports_) appendUnique(knownModels_, r.models.supported);
  defaultSupport_ = DeviceSupport{std::nullopt, {}, ModelSupport{"openai_whisper-base", knownModels_, {}}};
  for (auto& r : deviceSupports_) {
    r.models.disabled.clear();
    for (const auto& name : knownModels_)
      if (std::find(r.models.supported.begin(), r.models.supported.end(), name) == r.models.supported.end())
        r.models.disabled.push_back(name);
  }
}

ModelSupportConfig ModelSupportConfig::fromJson(const nlohmann::json& j) {
  std::vector<DeviceSupport> rows;
  for (const auto& row : j.at("device_support")) {
    DeviceSupport d;
    if (row.contains("chips") && !row.at("chips").is_null()) d.chips = row.at("chips").get<std::string>();
    d.identifiers = row.at("identifiers").get<std::vector<std::string>>();
    d.models.defaultModel = row.at("models").at("default").get<std::string>();
    d.models.supported = row.at("models").at("supported").get<std::vector<std::string>>();
    rows.push_back(std::move(d));
  }
  return ModelSupportConfig(j.at("name").get<std::string>(), j.at("version").get<std::string>(), std::move(rows), true);
}

nlohmann::json ModelSupportConfig::toJson() const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : deviceSupports_) {
    nlohmann::ordered_json row;
    if (r.chips) row["chips"] = *r.chips;
    row["identifiers"] = r.identifiers;
    row["models"] = {{"default", r.models.defaultModel}, {"supported", r.models.supported}};
    rows.push_back(row);
  }
  nlohmann::ordered_json out;
  out["name"] = repoName_;
  out["version"] = repoVersion_;
  out["device_support"] = rows;
  return nlohmann::json::parse(out.dump());
}

ModelSupport ModelSupportConfig::modelSupport(const std::string& device) const {
  const DeviceSupport* best = nullptr;
  size_t bestScore = 0;
  for (const auto& row : deviceSupports_) {
    for (const auto& id : row.identifiers) {
      if (device.rfind(id, 0) == 0 && id.size() > bestScore) {
        best = &row;
        bestScore = id.size();
      }
    }
  }
  if (best) {
    Logging::debug("Matched " + device + " to devices: " + quotedList(best->identifiers));
    return best->models;
  }
  Logging::info("No device support found for " + device + ", using default");
  return defaultSupport_.models;
}

const ModelSupportConfig& fallbackModelSupportConfig() {
  static const ModelSupportConfig table = [] {
    const std::vector<std::string> row2 = {
        "openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
        "openai_whisper-small", "openai_whisper-small.en", "openai_whisper-large-v2_949MB",
        "openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
        "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo_600MB",
        "openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo_632MB"};
    std::vector<DeviceSupport> rows = {
        {"A12, A13, S9, S10",
         {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
         {"openai_whisper-tiny", {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny", "openai_whisper-tiny.en"}, {}}},
        {"A16, A17 Pro, A18",
         {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
         {"openai_whisper-base", row2, {}}},
        {"M1",
         {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4", "MacBookAir10,1",
          "Macmini9,1", "iMac21,1", "iMac21,2", "Mac13", "iPad13,4", "iPad13,5", "iPad13,6", "iPad13,7", "iPad13,8",
          "iPad13,9", "iPad13,10", "iPad13,11", "iPad13,16", "iPad13,17"},
         {"openai_whisper-large-v3-v20240930_626MB",
          {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
           "openai_whisper-small", "openai_whisper-small.en", "openai_whisper-large-v2", "openai_whisper-large-v2_949MB",
           "openai_whisper-large-v3", "openai_whisper-large-v3_947MB", "distil-whisper_distil-large-v3",
           "distil-whisper_distil-large-v3_594MB", "openai_whisper-large-v3-v20240930_626MB"},
          {}}},
        {"M2, M3, M4",
         {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8", "iPad14,9", "iPad14,10",
          "iPad14,11", "iPad15", "iPad16"},
         {"openai_whisper-large-v3-v20240930",
          {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
           "openai_whisper-small", "openai_whisper-small.en", "openai_whisper-large-v2", "openai_whisper-large-v2_949MB",
           "openai_whisper-large-v2_turbo", "openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3",
           "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo", "openai_whisper-large-v3_turbo_954MB",
           "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo",
           "distil-whisper_distil-large-v3_turbo_600MB", "openai_whisper-large-v3-v20240930",
           "openai_whisper-large-v3-v20240930_turbo", "openai_whisper-large-v3-v20240930_626MB",
           "openai_whisper-large-v3-v20240930_turbo_632MB"},
          {}}},
        {"A14",
         {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
         {"openai_whisper-base",
          {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
           "openai_whisper-small", "openai_whisper-small.en"},
          {}}},
        {"A15", {"iPhone14", "iPad14,1", "iPad14,2"}, {"openai_whisper-base", row2, {}}},
    };
    return ModelSupportConfig("murmeln-coreml-fallback", "0.4", std::move(rows), false);
  }();
  return table;
}

ModelSupport modelSupport(const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config) {
  return (config ? *config : fallbackModelSupportConfig()).modelSupport(deviceIdentifier);
}

std::pair<std::string, std::vector<std::string>> modelSupportDefaultAndDisabled(
    const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config) {
  auto support = modelSupport(deviceIdentifier, config);
  return {std::move(support.defaultModel), std::move(support.disabled)};
}

}  // namespace murmeln
