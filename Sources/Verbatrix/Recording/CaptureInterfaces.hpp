#pragma once
// Seams between the coordinator and the components that watch the microphone and capture audio.
//
// Captured audio travels as byte buffers of interleaved signed 16-bit little-endian PCM:
// frames x channels samples, all channels of frame 0, then frame 1, and so on. Each chunk carries
// its source's own sample rate; nothing is resampled during capture.
//
// Delegates are held weakly by every implementation: setting one never keeps the receiver alive,
// and a receiver that was released is simply not called.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace verbatrix {

// One chunk's format. A plain record: no equality, no validation.
struct AudioSampleInfo {
  int sampleRate = 0;  // frames per second of the chunk, as delivered
  int channels = 0;    // interleaved channels in the chunk
};

// Where a chunk came from. std::hash of the enum is its position (microphone 0, system 1).
enum class AudioSourceType { microphone = 0, system = 1 };

// "microphone" or "system": the case name, used in log lines.
const char* toString(AudioSourceType source);

// The text form of a reported error ("unknown error" when it carries no message).
std::string errorDescription(const std::exception_ptr& error);

// Receives the monitor's reports, on the monitor's own serial queue. Move long work elsewhere.
class MicMonitorDelegate {
 public:
  virtual ~MicMonitorDelegate() = default;
  // Another application has started using a microphone.
  virtual void micMonitorDidDetectActivation() = 0;
  // The microphone is no longer in use.
  virtual void micMonitorDidDetectDeactivation() = 0;
  // The sound server went away (or was not there when monitoring started): nothing can be detected
  // or recorded until it returns. Reported once per loss.
  virtual void micMonitorDidLoseSoundServer() {}
  // The sound server is back and monitoring goes on. Reported once per return.
  virtual void micMonitorDidRegainSoundServer() {}
};

// The microphone-use monitor.
class MicMonitoring {
 public:
  virtual ~MicMonitoring() = default;
  virtual std::shared_ptr<MicMonitorDelegate> delegate() const = 0;  // null once released
  virtual void setDelegate(std::weak_ptr<MicMonitorDelegate> delegate) = 0;
  // Starts watching. May throw; a failure reaches the caller.
  virtual void startMonitoring() = 0;
  virtual void stopMonitoring() = 0;
  // Starts the periodic check for the release of the microphone during a recording.
  // pauseAction pauses the program's own microphone capture, resumeAction resumes it.
  virtual void startDeactivationPolling(std::function<void()> pauseAction,
                                        std::function<void()> resumeAction) = 0;
  virtual void stopDeactivationPolling() = 0;
};

// Receives the PCM of both captures.
class AudioCaptureDelegate {
 public:
  virtual ~AudioCaptureDelegate() = default;
  // Called on the thread that produced the chunk (the capture's stream thread). The receiver
  // notes the arrival time there and moves the rest of the work onto its own queue.
  virtual void audioCaptureDidReceiveSamples(std::vector<std::uint8_t> data, AudioSourceType source,
                                             AudioSampleInfo info) = 0;
  // The same from a capture that knows how long before the call the chunk's last frame was
  // captured (the device's latency). A receiver that aligns tracks by time uses it; by default it
  // is ignored.
  virtual void audioCaptureDidReceiveTimedSamples(std::vector<std::uint8_t> data, AudioSourceType source,
                                                  AudioSampleInfo info, double ageSeconds) {
    (void)ageSeconds;
    audioCaptureDidReceiveSamples(std::move(data), source, info);
  }
  // A running capture stopped with an error. Called on the thread that saw the error.
  virtual void audioCaptureDidFail(std::exception_ptr error) = 0;
};

// The system-audio capture.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual std::shared_ptr<AudioCaptureDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<AudioCaptureDelegate> delegate) = 0;
  // Bundle ids whose audio is left out. Read when start() builds the capture; a later change does
  // not affect a running capture.
  virtual std::set<std::string> excludedBundleIDs() const = 0;
  virtual void setExcludedBundleIDs(std::set<std::string> ids) = 0;
  // Blocks until audio is flowing, or throws. Call it from a background task, never from a
  // queue that the capture's delegate hops onto.
  virtual void start() = 0;
  // Blocks until the capture has stopped. May throw.
  virtual void stop() = 0;
};

// The microphone capture.
class MicRecording {
 public:
  virtual ~MicRecording() = default;
  virtual std::shared_ptr<AudioCaptureDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<AudioCaptureDelegate> delegate) = 0;
  virtual void start() = 0;          // may throw
  virtual void stop() noexcept = 0;  // cannot fail
};

// A PCM file writer.
class AudioWriter {
 public:
  virtual ~AudioWriter() = default;
  virtual void start(int sampleRate, int channels, int bitsPerSample) = 0;  // may throw
  virtual void write(const std::vector<std::uint8_t>& data) = 0;             // may throw
  virtual void stop() = 0;                                                   // may throw
  virtual std::int64_t bytesWritten() const = 0;  // PCM bytes written so far
};

// The end of a recording, as the coordinator drives it: markStop() at the instant the recording
// ends, then, once the captures have stopped and delivered what they still held, stop() closes
// both track files, and merge() merges them in the background. The completion receives the merged
// file's path, or nothing when the merge failed; it runs on the merge's own thread.
class SessionLifecycle {
 public:
  virtual ~SessionLifecycle() = default;
  // Both tracks end at this instant: what is captured after it is left out, and stop() fills up
  // to it a track whose capture delivered less. Without it, the tracks end as the captures left
  // them.
  virtual void markStop() {}
  virtual void stop() = 0;
  virtual void merge(std::function<void(std::optional<std::string>)> completion) = 0;
  // Told once when writing the tracks starts failing (with what went wrong) and once when it works
  // again (nullopt), on the session's own thread; a failure is never repeated per audio block.
  virtual void setOnWriteStatus(std::function<void(std::optional<std::string> failure)> onWriteStatus) {
    (void)onWriteStatus;
  }
};

}  // namespace verbatrix
