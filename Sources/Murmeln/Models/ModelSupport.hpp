#pragma once
// Which Whisper models suit which device family ("config.json" of a model repository), merged
// with a built-in table. On Linux no device identifier matches a row, so the default row applies.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmeln {

struct ModelSupport {
  std::string defaultModel;  // "default"
  std::vector<std::string> supported;
  std::vector<std::string> disabled;  // worked out, never read or written
  bool operator==(const ModelSupport&) const = default;
};

struct DeviceSupport {
  std::optional<std::string> chips;
  std::vector<std::string> identifiers;
  ModelSupport models;
};

class ModelSupportConfig {
 public:
  ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                     bool includeFallback = true);
  // Reads "name", "version", "device_support" (throws nlohmann::json::exception on a bad file).
  static ModelSupportConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  ModelSupport modelSupport(const std::string& deviceIdentifier) const;

  const std::string& repoName() const { return repoName_; }
  const std::string& repoVersion() const { return repoVersion_; }
  const std::vector<DeviceSupport>& deviceSupports() const { return deviceSupports_; }
  const std::vector<std::string>& knownModels() const { return knownModels_; }
  const DeviceSupport& defaultSupport() const { return defaultSupport_; }

 private:
  std::string repoName_, repoVersion_;
  std::vector<DeviceSupport> deviceSupports_;
  std::vector<std::string> knownModels_;
  DeviceSupport defaultSupport_;
};

const ModelSupportConfig& fallbackModelSupportConfig();

// The models of the device in `config`, or in the built-in table when none is given.
ModelSupport modelSupport(const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config = std::nullopt);
// The same lookup, giving only the default model and the disabled ones.
std::pair<std::string, std::vector<std::string>> modelSupportDefaultAndDisabled(
    const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config = std::nullopt);

}  // namespace murmeln
