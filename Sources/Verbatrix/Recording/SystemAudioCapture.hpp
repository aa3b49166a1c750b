#pragma once
// Records what the other participants say: the audio the system plays, as one track, at the
// settings' rate and channel count, leaving out our own process and the applications whose
// bundle ids are excluded. Every buffer becomes interleaved 16-bit PCM for the delegate, tagged
// `system`; a diagnostic line of the signal level is logged every 100 buffers.
//
// start() and stop() block and may be called from any thread; a stop() that arrives while start()
// is still opening the stream stops it as soon as it is open, and one that arrives before start()
// began makes that start() open nothing. The capture records every output device for as long as
// it runs, through devices that come and go (see platform::SystemAudioStream): once started it
// does not fail. Buffers arrive on the stream's own thread, one at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/SystemAudioStream.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/Recording/AudioFormatConverter.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"

namespace verbatrix {

class AudioCaptureError : public std::runtime_error {
 public:
  enum class Kind { noDisplayFound };
  // There is no output device whose audio could be captured.
  static AudioCaptureError noDisplayFound() { return AudioCaptureError(Kind::noDisplayFound); }
  Kind kind() const { return kind_; }
  bool operator==(const AudioCaptureError& other) const { return kind_ == other.kind_; }

 private:
  explicit AudioCaptureError(Kind kind)
      : std::runtime_error("No output device found for system audio capture"), kind_(kind) {}
  Kind kind_;
};

// A stream's sample layout, as the format line and the conversion table read it.
struct AudioStreamDescription {
  static constexpr std::uint32_t kFloat = 0x1, kSignedInteger = 0x4, kPacked = 0x8, kNonInterleaved = 0x20;
  double sampleRate = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 1;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

class SystemAudioCapture final : public AudioCapture, public std::enable_shared_from_this<SystemAudioCapture> {
 public:
  static constexpr int peakLogInterval = 100;
  // Buffers per second, and the server's fragments (see MicRecorder::kChunksPerSecond).
  static constexpr int kBuffersPerSecond = 10;
  static constexpr int kFragmentsPerSecond = 50;

  static std::shared_ptr<SystemAudioCapture> create(const Config& config, std::shared_ptr<platform::AudioHost> host);
  ~SystemAudioCapture() override;

  std::shared_ptr<AudioCaptureDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<AudioCaptureDelegate> delegate) override;
  std::set<std::string> excludedBundleIDs() const override;
  void setExcludedBundleIDs(std::set<std::string> ids) override;
  // Throws AudioCaptureError::noDisplayFound or platform::AudioError.
  void start() override;
  void stop() override;

  // One delivered buffer: what the stream callback does (exposed for tests).
  void handleBuffer(const AudioStreamDescription& description, const std::vector<AudioBuffer>& buffers,
                    std::size_t frames, double ageSeconds = 0);
  // The format line, e.g. "system audio format: 48000.0Hz, 1ch, 32bit, float, non-interleaved, packed,
  // bytesPerFrame=4, bytesPerPacket=4, framesPerPacket=1, formatFlags=0x29".
  static std::string formatLine(const AudioStreamDescription& description, AudioSourceType source);

 private:
  SystemAudioCapture(const Config& config, std::shared_ptr<platform::AudioHost> host);
  std::vector<std::uint8_t> extractPCMData(const AudioStreamDescription& description,
                                           const std::vector<AudioBuffer>& buffers, std::size_t frames,
                                           AudioSourceType source);
  void trackPeakLevel(const std::vector<std::uint8_t>& pcm);

  mutable std::mutex delegateMutex_;
  std::weak_ptr<AudioCaptureDelegate> delegate_;
  Config config_;
  std::shared_ptr<platform::AudioHost> host_;

  mutable std::mutex mutex_;  // guards the stream's life cycle
  std::unique_ptr<platform::SystemAudioStream> stream_;
  bool starting_ = false;
  bool stopRequested_ = false;
  std::set<std::string> excludedBundleIDs_;

  // Touched only on the callback thread.
  bool loggedSystemFormat_ = false;
  float peakSampleValue_ = 0;
  long bufferCount_ = 0;
  long silentBufferCount_ = 0;
};

}  // namespace verbatrix
