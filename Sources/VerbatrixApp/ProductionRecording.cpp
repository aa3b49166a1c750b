#include "Sources/VerbatrixApp/ProductionRecording.hpp"

#include <stdexcept>

#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace {

// Stands in until the sound-server backends are part of the build: monitoring starts and
// reports nothing, and a recording cannot be made.
class UnavailableMicMonitor final : public MicMonitoring {
 public:
  std::shared_ptr<MicMonitorDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<MicMonitorDelegate> delegate) override { delegate_ = std::move(delegate); }
  void startMonitoring() override { Log::info("Microphone monitoring is not available in this build", "MicMonitor"); }
  void stopMonitoring() override {}
  void startDeactivationPolling(std::function<void()>, std::function<void()>) override {}
  void stopDeactivationPolling() override {}

 private:
  std::weak_ptr<MicMonitorDelegate> delegate_;
};

class UnavailableFactory final : public RecordingSessionFactory {
 public:
  Session makeSession(const Config&) override { throw std::runtime_error("recording is not available"); }
  std::shared_ptr<AudioCapture> makeAudioCapture(const Config&) override { return nullptr; }
  std::shared_ptr<MicRecording> makeMicRecorder(const Config&) override { return nullptr; }
};

}  // namespace

ProductionRecording makeProductionRecording(const Config&) {
  return {std::make_shared<UnavailableMicMonitor>(), std::make_shared<UnavailableFactory>(),
          [] { return std::vector<MicInputApp>{}; }};
}

}  // namespace verbatrix
