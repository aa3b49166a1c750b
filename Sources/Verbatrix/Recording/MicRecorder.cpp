#include "Verbatrix/Recording/MicRecorder.hpp"

#include <cstdio>
#include <optional>
#include <thread>

#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/AudioFormatConverter.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "MicRecorder";
}

MicRecorder::MicRecorder(const Config& config, std::shared_ptr<platform::AudioHost> host)
    : config_(config), host_(std::move(host)) {}

std::shared_ptr<MicRecorder> MicRecorder::create(const Config& config, std::shared_ptr<platform::AudioHost> host) {
  return std::shared_ptr<MicRecorder>(new MicRecorder(config, std::move(host)));
}

MicRecorder::~MicRecorder() { stop(); }

std::shared_ptr<AudioCaptureDelegate> MicRecorder::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void MicRecorder::setDelegate(std::weak_ptr<AudioCaptureDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

bool MicRecorder::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isRunning_;
}

void MicRecorder::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isRunning_) return;
  if (!host_) throw platform::AudioError(platform::AudioErrc::connectionFailed);
  const auto device = host_->defaultInputDevice();
  if (!device) throw platform::AudioError(platform::AudioErrc::noDefaultSource);
  char hw[64];
  std::snprintf(hw, sizeof hw, "%.1f", double(device->sampleRate));
  Log::info(std::string("Hardware mic format: ") + hw + "Hz, " + std::to_string(device->channels) + "ch", kTag);
  stream_ = openStream(*device);
  deviceName_ = device->name;
  isRunning_ = true;
  // The local user's voice comes from whatever device is the default: a headset plugged in during
  // the call takes over from the built-in microphone, and a sound server that comes back is
  // recorded again (the stream on the old connection has failed).
  std::weak_ptr<MicRecorder> weak = weak_from_this();
  listenerId_ = host_->addListener([weak](platform::AudioHostEvent e) {
    if (e != platform::AudioHostEvent::defaultDeviceChanged && e != platform::AudioHostEvent::reconnected) return;
    if (auto self = weak.lock()) self->followDefaultDeviceLater(e == platform::AudioHostEvent::reconnected);
  });
  Log::info("Started (sampleRate=" + std::to_string(device->sampleRate) + ", channels=" +
                std::to_string(config_.channels) + ")",
            kTag);
}

std::unique_ptr<platform::AudioRecordStream> MicRecorder::openStream(const platform::AudioInputDevice& device) {
  const int rate = device.sampleRate;
  const int srcChannels = device.channels;
  const int dstChannels = config_.channels;
  const unsigned generation = ++generation_;
  platform::AudioRecordStream::Options options;
  options.source = device.name;
  options.format = {platform::AudioSampleFormat::float32, rate, srcChannels};
  options.fragmentFrames = static_cast<std::uint32_t>(rate / kFragmentsPerSecond);
  options.blockFrames = static_cast<std::uint32_t>(rate / kChunksPerSecond);
  options.streamName = "Microphone";
  // Following the default is ours to do, the same on every server; a vanished device ends the
  // stream, and the recorder moves on to the default.
  options.dontMove = true;
  std::weak_ptr<MicRecorder> weak = weak_from_this();
  auto onData = [weak, rate, srcChannels, dstChannels, generation](const std::uint8_t* data, std::size_t bytes,
                                                                 double latency) {
    auto self = weak.lock();
    // A stream that is being replaced is silent from the moment its successor records.
    if (!self || self->generation_.load(std::memory_order_relaxed) != generation) return;
    const int frames = static_cast<int>(bytes / (4 * static_cast<std::size_t>(srcChannels)));
    if (frames == 0) return;
    const AudioBuffer list[] = {{srcChannels, static_cast<std::uint32_t>(bytes), data}};
    auto pcm = AudioFormatConverter::convertFloat32ToInt16(list, frames, srcChannels, dstChannels, true);
    if (pcm.empty()) return;
    if (auto d = self->delegate())
      d->audioCaptureDidReceiveTimedSamples(std::move(pcm), AudioSourceType::microphone, {rate, dstChannels}, latency);
  };
  auto onFailure = [weak, generation](const std::string& reason) {
    auto self = weak.lock();
    if (!self || self->generation_.load() != generation) return;
    Log::info("Capture stream ended: " + reason, kTag);
    // Its device went away: the default one takes over.
    self->followDefaultDeviceLater(true);
  };
  return platform::AudioRecordStream::open(host_, options, onData, onFailure);
}

void MicRecorder::followDefaultDeviceLater(bool streamFailed) {
  // Opening a stream blocks, and this runs on the sound server's thread.
  std::weak_ptr<MicRecorder> weak = weak_from_this();
  std::thread([weak, streamFailed] {
    if (auto self = weak.lock()) self->followDefaultDevice(streamFailed);
  }).detach();
}

void MicRecorder::followDefaultDevice(bool streamFailed) {
  std::unique_ptr<platform::AudioRecordStream> old;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isRunning_) return;
    std::optional<platform::AudioInputDevice> device;
    try {
      device = host_->defaultInputDevice();
    } catch (const platform::AudioError&) {
    }
    if (!device || (device->name == deviceName_ && !streamFailed)) return;
    try {
      auto fresh = openStream(*device);
      old = std::move(stream_);
      stream_ = std::move(fresh);
    } catch (const platform::AudioError& e) {
      Log::info(std::string("Cannot record the default input device ") + device->name + ": " + e.what(), kTag);
      return;
    }
    deviceName_ = name = device->name;
  }
  if (old) old->close();
  Log::info("Now recording the default input device " + name, kTag);
}

void MicRecorder::stop() noexcept {
  std::unique_ptr<platform::AudioRecordStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isRunning_ || !stream_) return;
    stream = std::move(stream_);
    isRunning_ = false;
    if (listenerId_) host_->removeListener(listenerId_);
    listenerId_ = 0;
  }
  // Safe on any thread, the sound server's included (the last owner may be a chunk callback).
  // The chunk it gathered last still reaches the delegate.
  stream->close();
  Log::info("Stopped", kTag);
}

}  // namespace verbatrix
