#include "Sources/VerbatrixApp/UnavailableRecording.hpp"

#include <stdexcept>

namespace verbatrix {

namespace {

class UnavailableMicMonitor final : public MicMonitoring {
 public:
  std::shared_ptr<MicMonitorDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<MicMonitorDelegate> delegate) override { delegate_ = std::move(delegate); }
  void startMonitoring() override {}
  void stopMonitoring() override {}
  void startDeactivationPolling(std::function<void()>, std::function<void()>) override {}
  void stopDeactivationPolling() override {}

 private:
  std::weak_ptr<MicMonitorDelegate> delegate_;
};

class UnavailableFactory final : public RecordingSessionFactory {
 public:
  Session makeSession(const Config&) override { throw std::runtime_error("no sound server"); }
  std::shared_ptr<AudioCapture> makeAudioCapture(const Config&) override { return nullptr; }
  std::shared_ptr<MicRecording> makeMicRecorder(const Config&) override { return nullptr; }
};

}  // namespace

UnavailableRecording makeUnavailableRecording() {
  return {std::make_shared<UnavailableMicMonitor>(), std::make_shared<UnavailableFactory>()};
}

}  // namespace verbatrix
