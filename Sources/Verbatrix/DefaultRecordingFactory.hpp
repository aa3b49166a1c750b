#pragma once
// The production pieces behind the coordinator's recording seams: a real recording session,
// system-audio capture and microphone capture per recording, all over one sound-server connection.

#include <memory>

#include "Verbatrix/App.hpp"

namespace platform {
class AudioHost;
}

namespace verbatrix {

class DefaultRecordingFactory final : public RecordingSessionFactory {
 public:
  explicit DefaultRecordingFactory(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

  // Fails with the file system's error when the output folder cannot be created.
  Session makeSession(const Config& config) override;
  // New, not started, with no delegate yet.
  std::shared_ptr<AudioCapture> makeAudioCapture(const Config& config) override;
  std::shared_ptr<MicRecording> makeMicRecorder(const Config& config) override;

 private:
  std::shared_ptr<platform::AudioHost> host_;
};

// The coordinator with the production microphone monitor and factory, and no pipeline given, so
// that it builds one from the settings.
std::shared_ptr<App> makeProductionApp(const Config& config, std::shared_ptr<platform::AudioHost> host,
                                       AppEnvironment environment);

}  // namespace verbatrix
