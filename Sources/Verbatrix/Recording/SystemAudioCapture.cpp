#include "Verbatrix/Recording/SystemAudioCapture.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/AudioFormatConverter.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "AudioCapture";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}
}  // namespace

SystemAudioCapture::SystemAudioCapture(const Config& config, std::shared_ptr<platform::AudioHost> host)
    : config_(config), host_(std::move(host)) {}

std::shared_ptr<SystemAudioCapture> SystemAudioCapture::create(const Config& config,
                                                               std::shared_ptr<platform::AudioHost> host) {
  return std::shared_ptr<SystemAudioCapture>(new SystemAudioCapture(config, std::move(host)));
}

// The last owner may be a buffer callback on the sound server's thread; the stream knows to close
// itself elsewhere then.
SystemAudioCapture::~SystemAudioCapture() = default;

std::shared_ptr<AudioCaptureDelegate> SystemAudioCapture::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void SystemAudioCapture::setDelegate(std::weak_ptr<AudioCaptureDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::set<std::string> SystemAudioCapture::excludedBundleIDs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return excludedBundleIDs_;
}

void SystemAudioCapture::setExcludedBundleIDs(std::set<std::string> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  excludedBundleIDs_ = std::move(ids);
}

void SystemAudioCapture::start() {
  std::set<std::string> excluded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_ || starting_) return;
    if (stopRequested_) {
      // The recording ended before this start began: nothing may be left recording.
      stopRequested_ = false;
      Log::info("Audio capture not started: it was stopped first", kTag);
      return;
    }
    starting_ = true;
    stopRequested_ = false;
    excluded = excludedBundleIDs_;
  }
  std::unique_ptr<platform::SystemAudioStream> stream;
  try {
    if (!host_) throw AudioCaptureError::noDisplayFound();
    std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
    auto onOutput = [weak](const platform::SystemAudioStream::Buffer& b) {
      auto self = weak.lock();
      if (!self) return;
      AudioStreamDescription d;
      d.sampleRate = b.format.sampleRate;
      d.channelsPerFrame = static_cast<std::uint32_t>(b.format.channels);
      d.bitsPerChannel = 16;
      d.bytesPerFrame = d.bytesPerPacket = 2 * d.channelsPerFrame;
      d.formatFlags = AudioStreamDescription::kSignedInteger | AudioStreamDescription::kPacked;
      const std::vector<AudioBuffer> buffers{{b.format.channels, static_cast<std::uint32_t>(b.bytes), b.data}};
      self->handleBuffer(d, buffers, b.bytes / (d.bytesPerFrame ? d.bytesPerFrame : 1), b.ageSeconds);
    };
    platform::SystemAudioStream::Options options;
    options.sampleRate = config_.sampleRate;
    options.channels = config_.channels;
    options.excludedIdentities = excluded;
    options.fragmentFrames = static_cast<std::uint32_t>(config_.sampleRate / kFragmentsPerSecond);
    options.blockFrames = static_cast<std::uint32_t>(config_.sampleRate / kBuffersPerSecond);
    options.onOutputsChange = [](const std::vector<std::string>& outputs) {
      Log::info(outputs.empty() ? std::string("No output device is left; system audio is silent until one is back")
                                : "System audio now records " + joined(outputs),
                kTag);
    };
    try {
      stream = platform::SystemAudioStream::open(host_, options, onOutput);
    } catch (const platform::AudioError& e) {
      if (e.code() == platform::AudioErrc::noOutputDevice) throw AudioCaptureError::noDisplayFound();
      throw;
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    starting_ = false;
    stopRequested_ = false;
    throw;
  }
  if (!stream->excludedAtStart().empty())
    Log::info("Excluding " + std::to_string(stream->excludedAtStart().size()) +
                  " blacklisted app(s) from capture: " + joined(stream->excludedAtStart()),
              kTag);
  bool stopNow;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    starting_ = false;
    stopNow = stopRequested_;
    stopRequested_ = false;
    if (!stopNow) stream_ = std::move(stream);
  }
  Log::info("Audio capture started (system audio)", kTag);
  if (stopNow) {
    // Stopped while it was still starting: the stream must not outlive the recording.
    stream->close();
    Log::info("Audio capture stopped", kTag);
  }
}

void SystemAudioCapture::stop() {
  std::unique_ptr<platform::SystemAudioStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_) {
      // Starting, or not started yet: the start sees this and closes or never opens its stream.
      stopRequested_ = true;
      return;
    }
    stream = std::move(stream_);
  }
  stream->close();
  Log::info("Audio capture stopped", kTag);
}

std::string SystemAudioCapture::formatLine(const AudioStreamDescription& d, AudioSourceType source) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", d.sampleRate);
  char flags[16];
  std::snprintf(flags, sizeof flags, "%x", d.formatFlags);
  return std::string(toString(source)) + " audio format: " + rate + "Hz, " + std::to_string(d.channelsPerFrame) +
         "ch, " + std::to_string(d.bitsPerChannel) + "bit, " +
         ((d.formatFlags & AudioStreamDescription::kFloat) ? "float" : "int") + ", " +
         ((d.formatFlags & AudioStreamDescription::kNonInterleaved) ? "non-interleaved" : "interleaved") + ", " +
         ((d.formatFlags & AudioStreamDescription::kPacked) ? "packed" : "unpacked") +
         ", bytesPerFrame=" + std::to_string(d.bytesPerFrame) + ", bytesPerPacket=" + std::to_string(d.bytesPerPacket) +
         ", framesPerPacket=" + std::to_string(d.framesPerPacket) + ", formatFlags=0x" + flags;
}

std::vector<std::uint8_t> SystemAudioCapture::extractPCMData(const AudioStreamDescription& d,
                                                             const std::vector<AudioBuffer>& buffers,
                                                             std::size_t frames, AudioSourceType source) {
  if (!loggedSystemFormat_) {
    loggedSystemFormat_ = true;
    Log::info(formatLine(d, source), kTag);
  }
  if (frames < 1) return {};
  const bool isFloat = d.formatFlags & AudioStreamDescription::kFloat;
  const bool interleaved = !(d.formatFlags & AudioStreamDescription::kNonInterleaved);
  const int src = static_cast<int>(d.channelsPerFrame);
  const int dst = config_.channels;
  const int n = static_cast<int>(frames);
  if (isFloat && d.bitsPerChannel == 32)
    return AudioFormatConverter::convertFloat32ToInt16(buffers, n, src, dst, interleaved);
  if (!isFloat && d.bitsPerChannel == 32)
    return AudioFormatConverter::convertInt32ToInt16(buffers, n, src, dst, interleaved);
  if (!isFloat && d.bitsPerChannel == 24) {
    const int bytesPerSample =
        interleaved ? static_cast<int>(d.bytesPerFrame / (d.channelsPerFrame ? d.channelsPerFrame : 1))
                    : static_cast<int>(d.bytesPerFrame);
    return AudioFormatConverter::convertInt24ToInt16(buffers, n, src, dst, interleaved, bytesPerSample);
  }
  if (!isFloat && d.bitsPerChannel == 16) return AudioFormatConverter::extractInt16(buffers, n, src, dst, interleaved);
  Log::info(std::string("Unsupported audio format: float=") + (isFloat ? "true" : "false") +
                ", bits=" + std::to_string(d.bitsPerChannel),
            kTag);
  return {};
}

void SystemAudioCapture::trackPeakLevel(const std::vector<std::uint8_t>& pcm) {
  if (pcm.size() < 2) return;
  int peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, pcm.data() + i, 2);
    peak = std::max(peak, std::abs(int(s)));
  }
  const float level = float(peak) / 32767.0f;
  if (level > peakSampleValue_) peakSampleValue_ = level;
  if (level < 0.001f) ++silentBufferCount_;
  ++bufferCount_;
  if (bufferCount_ % peakLogInterval == 0) {
    const double db = peakSampleValue_ > 0 ? 20.0 * std::log10(peakSampleValue_) : -120.0;
    char line[128];
    std::snprintf(line, sizeof line, "System audio diag: peak=%.4f (%.1f dB), silent=%ld/%ld buffers",
                  peakSampleValue_, db, silentBufferCount_, bufferCount_);
    Log::info(line, kTag);
    peakSampleValue_ = 0;
  }
}

void SystemAudioCapture::handleBuffer(const AudioStreamDescription& description,
                                      const std::vector<AudioBuffer>& buffers, std::size_t frames,
                                      double ageSeconds) {
  auto pcm = extractPCMData(description, buffers, frames, AudioSourceType::system);
  const bool emptyPassThrough = pcm.empty() && !(description.formatFlags & AudioStreamDescription::kFloat) &&
                                description.bitsPerChannel == 16 &&
                                !(description.formatFlags & AudioStreamDescription::kNonInterleaved) &&
                                int(description.channelsPerFrame) == config_.channels && frames >= 1 &&
                                (buffers.empty() || buffers[0].data == nullptr);
  if (pcm.empty() && !emptyPassThrough) return;
  trackPeakLevel(pcm);
  if (auto d = delegate())
    d->audioCaptureDidReceiveTimedSamples(std::move(pcm), AudioSourceType::system,
                                          {static_cast<int>(description.sampleRate), config_.channels}, ageSeconds);
}

}  // namespace verbatrix
