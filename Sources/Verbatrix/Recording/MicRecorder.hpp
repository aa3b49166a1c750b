#pragma once
// Records the local user's voice: the default capture device at its own rate and channel count,
// converted to interleaved 16-bit PCM with the channel count of the settings (several device
// channels are averaged for mono) and passed to the delegate tagged `microphone`. Nothing is
// resampled; each chunk carries the device's rate.
//
// start() and stop() may be called from any thread, one at a time or not; chunks arrive on the
// sound server's callback thread. A later start() opens a fresh stream on the current default
// device. While it runs, the recorder follows the default device: when another one becomes the
// default, or the recorded one goes away, recording moves to the new default (its chunks carry
// that device's rate); after the sound server went away it goes on once the server is back.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Audio/AudioHost.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"

namespace verbatrix {

class MicRecorder final : public MicRecording, public std::enable_shared_from_this<MicRecorder> {
 public:
  // Chunks per second. Each chunk wakes the session's thread, so they are long; the session
  // places them by their capture time, which their length does not blur. The server is asked for
  // shorter fragments (a device that renders far ahead shifts what it renders when new streams
  // join), and the recorder joins them.
  static constexpr int kChunksPerSecond = 10;
  static constexpr int kFragmentsPerSecond = 50;

  static std::shared_ptr<MicRecorder> create(const Config& config, std::shared_ptr<platform::AudioHost> host);
  ~MicRecorder() override;

  std::shared_ptr<AudioCaptureDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<AudioCaptureDelegate> delegate) override;
  // Throws platform::AudioError when the device cannot be opened; the recorder stays stopped.
  void start() override;
  void stop() noexcept override;
  bool isRunning() const;

 private:
  MicRecorder(const Config& config, std::shared_ptr<platform::AudioHost> host);
  std::unique_ptr<platform::AudioRecordStream> openStream(const platform::AudioInputDevice& device);
  void followDefaultDeviceLater(bool streamFailed);
  void followDefaultDevice(bool streamFailed);

  // The delegate has its own lock: chunks read it on the callback thread while start() may be
  // waiting for that thread with mutex_ held.
  mutable std::mutex delegateMutex_;
  std::weak_ptr<AudioCaptureDelegate> delegate_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::AudioRecordStream> stream_;
  Config config_;
  std::shared_ptr<platform::AudioHost> host_;
  bool isRunning_ = false;
  std::string deviceName_;
  int listenerId_ = 0;
  std::atomic<unsigned> generation_{0};  // the stream whose chunks count
};

}  // namespace verbatrix
