#include "Verbatrix/Recording/MicRecorder.hpp"

#include <cstdio>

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
  const int rate = device->sampleRate;
  const int srcChannels = device->channels;
  const int dstChannels = config_.channels;
  char hw[64];
  std::snprintf(hw, sizeof hw, "%.1f", double(rate));
  Log::info(std::string("Hardware mic format: ") + hw + "Hz, " + std::to_string(srcChannels) + "ch", kTag);

  platform::AudioRecordStream::Options options;
  options.source = device->name;
  options.format = {platform::AudioSampleFormat::float32, rate, srcChannels};
  // Short chunks keep their arrival times close to when they were captured, which is what the
  // session aligns the two tracks by.
  options.fragmentFrames = 512;
  options.streamName = "Microphone";
  std::weak_ptr<MicRecorder> weak = weak_from_this();
  auto onData = [weak, rate, srcChannels, dstChannels](const std::uint8_t* data, std::size_t bytes, double latency) {
    auto self = weak.lock();
    if (!self) return;
    const int frames = static_cast<int>(bytes / (4 * static_cast<std::size_t>(srcChannels)));
    if (frames == 0) return;
    const AudioBuffer list[] = {{srcChannels, static_cast<std::uint32_t>(bytes), data}};
    auto pcm = AudioFormatConverter::convertFloat32ToInt16(list, frames, srcChannels, dstChannels, true);
    if (pcm.empty()) return;
    if (auto d = self->delegate())
      d->audioCaptureDidReceiveTimedSamples(std::move(pcm), AudioSourceType::microphone, {rate, dstChannels}, latency);
  };
  auto onFailure = [](const std::string& reason) { Log::info("Capture stream ended: " + reason, kTag); };
  stream_ = platform::AudioRecordStream::open(host_, options, onData, onFailure);
  isRunning_ = true;
  Log::info("Started (sampleRate=" + std::to_string(rate) + ", channels=" + std::to_string(dstChannels) + ")", kTag);
}

void MicRecorder::stop() noexcept {
  std::unique_ptr<platform::AudioRecordStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isRunning_ || !stream_) return;
    stream = std::move(stream_);
    isRunning_ = false;
  }
  try {
    stream->close();
  } catch (...) {
  }
  Log::info("Stopped", kTag);
}

}  // namespace verbatrix
