#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Platform/Audio/AudioHost.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace murmeln {

// Capture state shared with the sound server's callback, which holds it weakly. Buffers leave
// the server thread at once: they are processed on the capture's own serial queue.
struct AudioProcessor::Capture {
  mutable std::mutex mutex;
  std::vector<float> samples;
  std::vector<AudioEnergy> energy;
  AudioBufferCallback callback;
  std::shared_ptr<platform::AudioHost> host;
  std::unique_ptr<platform::AudioRecordStream> stream;
  std::optional<uint32_t> lastInputDevice;
  std::optional<uint32_t> pausedDevice;
  bool paused = false;
  platform::SerialQueue queue{"murmeln.capture"};
};

AudioProcessor::AudioProcessor() : capture_(std::make_shared<Capture>()) {}

AudioProcessor::~AudioProcessor() { stopRecording(); }

std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
  std::vector<AudioDevice> devices;
  try {
    auto host = platform::AudioHost::connect("Murmeln");
    for (const auto& d : host->inputDevices())
      if (d.channels >= 1) devices.push_back({d.index, d.name, d.channels});
  } catch (const std::exception& e) {
    Logging::error(std::string("Error: Unable to get the audio devices: ") + e.what());
  }
  return devices;
}

void AudioProcessor::openStream(std::optional<uint32_t> inputDeviceID) {
  auto capture = capture_;
  if (!capture->host || !capture->host->connected()) capture->host = platform::AudioHost::connect("Murmeln");
  platform::AudioRecordStream::Options options;
  if (inputDeviceID) {
    bool found = false;
    for (const auto& d : capture->host->inputDevices())
      if (d.index == *inputDeviceID) {
        options.source = d.name;
        found = true;
      }
    if (found) Logging::info("Successfully set input device.");
    else Logging::error("Error setting input device: " + std::to_string(*inputDeviceID));
  }
  options.format = {platform::AudioSampleFormat::float32, 16000, 1};
  options.fragmentFrames = static_cast<uint32_t>(std::clamp(minBufferLength, 1, 1 << 20));
  options.streamName = "Murmeln live capture";
  std::weak_ptr<Capture> weak = capture;
  AudioProcessor* self = this;
  auto onData = [weak, self](const uint8_t* data, size_t bytes, double) {
    auto c = weak.lock();
    if (!c) return;
    std::vector<float> samples(bytes / sizeof(float));
    std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    c->queue.async([weak, self, samples = std::move(samples)] {
      if (weak.lock()) self->processBuffer(samples);
    });
  };
  auto onFailure = [](const std::string& reason) { Logging::error("Capture failed: " + reason); };
  auto stream = platform::AudioRecordStream::open(capture->host, options, onData, onFailure);
  std::lock_guard lock(capture->mutex);
  capture->stream = std::move(stream);
  capture->paused = false;
}

void AudioProcessor::startRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) {
  // Any earlier stream is closed first: it would otherwise keep recording.
  stopRecording();
  {
    std::lock_guard lock(capture_->mutex);
    capture_->samples.clear();
    capture_->energy.clear();
  }
  openStream(inputDeviceID);
  std::lock_guard lock(capture_->mutex);
  capture_->callback = std::move(callback);
  capture_->lastInputDevice = inputDeviceID;
}

void AudioProcessor::pauseRecording() {
  std::unique_ptr<platform::AudioRecordStream> stream;
  {
    std::lock_guard lock(capture_->mutex);
    if (!capture_->stream) return;
    stream = std::move(capture_->stream);
    capture_->paused = true;
  }
  stream->close();
}

void AudioProcessor::resumeRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) {
  bool same, paused;
  {
    std::lock_guard lock(capture_->mutex);
    same = inputDeviceID == capture_->lastInputDevice;
    paused = capture_->paused;
  }
  if (!same || paused) {
    std::unique_ptr<platform::AudioRecordStream> old;
    {
      std::lock_guard lock(capture_->mutex);
      old = std::move(capture_->stream);
    }
    if (old) old->close();
    openStream(same ? capture_->lastInputDevice : inputDeviceID);
  }
  if (callback) {
    std::lock_guard lock(capture_->mutex);
    capture_->callback = std::move(callback);
  }
}

void AudioProcessor::stopCapture(Capture& capture) {
  std::unique_ptr<platform::AudioRecordStream> stream;
  {
    std::lock_guard lock(capture.mutex);
    stream = std::move(capture.stream);
    capture.paused = false;
  }
  if (stream) stream->close();
  // Buffers already handed over are processed before stop returns.
  if (!capture.queue.isCurrent()) capture.queue.sync([] {});
}

void AudioProcessor::stopRecording() { stopCapture(*capture_); }

LiveAudioStream AudioProcessing::startStreamingRecordingLive(std::optional<uint32_t>) {
  // Nothing is recorded here, so the stream ends at once.
  auto live = LiveAudioStream::make();
  live.continuation->finish();
  return live;
}

LiveAudioStream AudioProcessor::startStreamingRecordingLive(std::optional<uint32_t> inputDeviceID) {
  auto live = LiveAudioStream::make();
  // Holds the capture state, not the processor: the stream may outlive it.
  std::weak_ptr<Capture> weak = capture_;
  live.continuation->setOnTermination([weak] {
    auto capture = weak.lock();
    if (!capture) return;
    {
      std::lock_guard lock(capture->mutex);
      capture->callback = nullptr;
    }
    stopCapture(*capture);
  });
  // The termination clears this callback, and with it the last hold on the continuation.
  try {
    startRecordingLive(inputDeviceID, [continuation = live.continuation](const std::vector<float>& samples) {
      continuation->yield(samples);
    });
  } catch (...) {
    live.continuation->finish(std::current_exception());
  }
  return live;
}

bool AudioProcessor::isRecording() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->stream != nullptr;
}

void AudioProcessor::purgeAudioSamples(size_t keepingLast) {
  std::lock_guard lock(capture_->mutex);
  auto& s = capture_->samples;
  if (s.size() > keepingLast) s.erase(s.begin(), s.end() - static_cast<long>(keepingLast));
}

std::vector<float> AudioProcessor::audioSamples() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->samples;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
  std::lock_guard lock(capture_->mutex);
  std::vector<float> out;
  out.reserve(capture_->energy.size());
  for (const auto& e : capture_->energy) out.push_back(e.rel);
  return out;
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->energy;
}

void AudioProcessor::processBuffer(const std::vector<float>& samples) {
  AudioBufferCallback callback;
  size_t total;
  AudioEnergy record;
  {
    std::lock_guard lock(capture_->mutex);
    capture_->samples.insert(capture_->samples.end(), samples.begin(), samples.end());
    float reference = std::numeric_limits<float>::infinity();
    const auto& energy = capture_->energy;
    for (size_t i = energy.size() > 20 ? energy.size() - 20 : 0; i < energy.size(); ++i)
      reference = std::min(reference, energy[i].avg);
    record = calculateEnergy(samples);
    record.rel = calculateRelativeEnergy(samples, reference);
    capture_->energy.push_back(record);
    callback = capture_->callback;
    total = capture_->samples.size();
  }
  if (callback) callback(samples);
  const int64_t period = static_cast<int64_t>(minBufferLength) * relativeEnergyWindow;
  if (period > 0 && total % static_cast<size_t>(period) == 0)
    Logging::debug("Current audio size: " + std::to_string(total) + " samples, most recent buffer: " +
                   std::to_string(samples.size()) + " samples, most recent energy: (" + std::to_string(record.rel) + ", " +
                   std::to_string(record.avg) + ", " + std::to_string(record.max) + ", " + std::to_string(record.min) + ")");
}

}  // namespace murmeln
