#pragma once
// The production microphone monitor, recording factory and microphone-user lookup.

#include <functional>
#include <memory>
#include <vector>

#include "Verbatrix/App.hpp"
#include "Verbatrix/UI/StatusBarController.hpp"

namespace verbatrix {

struct ProductionRecording {
  std::shared_ptr<MicMonitoring> micMonitor;
  std::shared_ptr<RecordingSessionFactory> factory;
  std::function<std::vector<MicInputApp>()> micInputApps;
};

ProductionRecording makeProductionRecording(const Config& config);

}  // namespace verbatrix
