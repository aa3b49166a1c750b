#include <unistd.h>

#include "Platform/Audio/AudioHost.hpp"
#include "Verbatrix/Recording/MicActivitySource.hpp"

namespace verbatrix {
namespace {

class SoundServerMicActivity final : public MicActivitySource {
 public:
  explicit SoundServerMicActivity(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

  std::vector<std::uint32_t> inputDevices() override {
    std::vector<std::uint32_t> ids;
    try {
      for (const auto& d : host_->inputDevices()) ids.push_back(d.index);
    } catch (const platform::AudioError&) {
    }
    return ids;
  }

  // Streams are counted where they are at this reading, not against the monitor's list: a
  // headset plugged back in comes back under a new index, and the server may move a call's
  // stream onto it before the monitor has read the device list again.
  bool anyRunning(const std::vector<std::uint32_t>&) override {
    try {
      for (const auto& s : host_->recordStreams())
        if (isCallStream(s)) return true;
    } catch (const platform::AudioError&) {
    }
    return false;
  }

  bool countsOwnCapture() const override { return false; }
  bool available() const override { return host_->connected(); }

  int addListener(std::function<void(Change)> listener) override {
    return host_->addListener([listener = std::move(listener)](platform::AudioHostEvent e) {
      switch (e) {
        case platform::AudioHostEvent::devicesChanged: listener(Change::deviceList); break;
        case platform::AudioHostEvent::defaultDeviceChanged: listener(Change::defaultInput); break;
        case platform::AudioHostEvent::recordStreamsChanged: listener(Change::deviceRunning); break;
        case platform::AudioHostEvent::disconnected: listener(Change::serverLost); break;
        case platform::AudioHostEvent::reconnected: listener(Change::serverReturned); break;
        case platform::AudioHostEvent::playbackStreamsChanged: break;
      }
    });
  }

  void removeListener(int id) override { host_->removeListener(id); }

 private:
  std::shared_ptr<platform::AudioHost> host_;
};

}  // namespace

bool isCallStream(const platform::AudioRecordStreamInfo& stream) {
  return !stream.onMonitorSource && !stream.corked && !stream.peakMeter && stream.client.pid != ::getpid();
}

std::shared_ptr<MicActivitySource> makeSoundServerMicActivity(std::shared_ptr<platform::AudioHost> host) {
  return std::make_shared<SoundServerMicActivity>(std::move(host));
}

}  // namespace verbatrix
