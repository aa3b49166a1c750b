#pragma once
// What runs in place of recording when no sound server can be reached.

#include <functional>
#include <memory>
#include <vector>

#include "Verbatrix/App.hpp"
#include "Verbatrix/UI/StatusBarController.hpp"

namespace verbatrix {

struct UnavailableRecording {
  std::shared_ptr<MicMonitoring> micMonitor;  // starts, and never reports anything
  std::shared_ptr<RecordingSessionFactory> factory;  // makes no session
};

UnavailableRecording makeUnavailableRecording();

}  // namespace verbatrix
