#pragma once
// One connection to the sound server (PulseAudio, or PipeWire's pulse server): device and stream
// queries, change listeners, and record streams.
//
// Threads: queries block their caller for one round trip and must not be called from a listener
// or stream callback (those run on the sound server's callback thread; a query there throws
// AudioErrc::calledFromAudioThread). Listeners and stream callbacks must return quickly; move
// real work onto your own queue.
//
// A lost server is reconnected with a bounded backoff (0.25 s doubling to 5 s): listeners hear
// `disconnected` once when it goes and `reconnected` once when it is back. Streams opened on the
// old connection have failed by then and must be opened again. Device and stream indices of the
// old connection mean nothing on the new one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Common/Error.hpp"

namespace platform {

enum class AudioErrc {
  connectionFailed,
  timedOut,
  calledFromAudioThread,
  noDefaultSource,
  noOutputDevice,
  streamFailed,
};
std::string_view Message(AudioErrc code);
using AudioError = Error<AudioErrc>;

// A capture device (monitor sources of output devices are not listed).
struct AudioInputDevice {
  std::uint32_t index = 0;
  std::string name;
  int sampleRate = 0;
  int channels = 0;
};

// Who opened a stream, as the client reported it. `pid` is 0 when unknown. The identity of a
// process should come from /proc/<pid>/exe (see processExecutableName); these fields are only
// display names.
struct AudioClientInfo {
  int pid = 0;
  std::string applicationName;
  std::string applicationId;
  std::string processBinary;
};

// A record stream of any client on any source.
struct AudioRecordStreamInfo {
  std::uint32_t index = 0;
  std::uint32_t sourceIndex = 0;
  bool corked = false;
  bool peakMeter = false;  // a volume meter's peak-detection stream: not a call
  // It records what an output device plays (a monitor source), not a capture device. Decided in
  // the same reading as the stream's source, so a capture device that appeared since an earlier
  // inputDevices() (a headset plugged back in comes back under a new index) still counts as one.
  bool onMonitorSource = false;
  AudioClientInfo client;
  // The server module that opened the stream for itself (a remapped source's input, a loopback);
  // such a stream has no client.
  std::optional<std::uint32_t> module;
};

// A playback stream of any client.
struct AudioPlaybackStreamInfo {
  std::uint32_t index = 0;
  std::uint32_t sinkIndex = 0;
  bool corked = false;
  AudioClientInfo client;
  // The server module that plays the stream for itself (a combined or filter sink's output to the
  // device below it, a loopback); such a stream has no client.
  std::optional<std::uint32_t> module;
};

// An output device (a sink), real or made by the server.
struct AudioOutputDevice {
  std::uint32_t index = 0;
  std::string name;
  std::string monitorSourceName;
  std::uint32_t monitorSourceIndex = 0;
  std::optional<std::uint32_t> ownerModule;
  // A sound card, a Bluetooth or a network device, as opposed to a sink the server makes of its
  // own (a null, combined or filter sink).
  bool hardware = false;
};

enum class AudioHostEvent {
  devicesChanged,        // a capture device or an output device (its monitor) appeared or vanished
  defaultDeviceChanged,  // the server's defaults changed
  recordStreamsChanged,  // a record stream appeared, vanished or was corked/uncorked
  playbackStreamsChanged,
  disconnected,          // the server went away; queries now return nothing
  reconnected,           // the server is back; everything should be read again
};

// The basename of /proc/<pid>/exe, or nothing when it cannot be read.
std::optional<std::string> processExecutableName(int pid);

class AudioHost : public std::enable_shared_from_this<AudioHost> {
 public:
  // Connects to the default server (PULSE_SERVER and friends are honoured). Throws AudioError when
  // there is none within the time-out.
  static std::shared_ptr<AudioHost> connect(const std::string& applicationName, double timeoutSeconds = 5.0);
  // The same, but a server that is not there yet (a login race) is no error: the host starts
  // disconnected and keeps trying. Throws AudioError only when no connection can even be made.
  static std::shared_ptr<AudioHost> open(const std::string& applicationName, double timeoutSeconds = 5.0);
  ~AudioHost();
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  std::vector<AudioInputDevice> inputDevices();
  std::vector<AudioRecordStreamInfo> recordStreams();
  std::vector<AudioPlaybackStreamInfo> playbackStreams();
  std::optional<AudioInputDevice> defaultInputDevice();
  std::optional<AudioOutputDevice> defaultOutputDevice();
  // Every sink, in index order.
  std::vector<AudioOutputDevice> outputDevices();
  bool connected() const;
  // Whether the caller runs on the sound server's callback thread (where nothing may block).
  bool onCallbackThread() const;

  // Listeners run on the sound server's callback thread. Returns an id for removeListener.
  using Listener = std::function<void(AudioHostEvent)>;
  int addListener(Listener listener);
  void removeListener(int id);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  AudioHost();
  static std::shared_ptr<AudioHost> make(const std::string& applicationName, double timeoutSeconds, bool required);
  std::unique_ptr<Impl> impl_;
};

enum class AudioSampleFormat { float32, int16 };

struct AudioStreamFormat {
  AudioSampleFormat format = AudioSampleFormat::float32;
  int sampleRate = 0;
  int channels = 0;
  int bytesPerFrame() const { return channels * (format == AudioSampleFormat::float32 ? 4 : 2); }
};

// A record stream of our own. Data arrives interleaved in the stream's format, on the sound
// server's callback thread; gaps the server reports arrive as zeros. Each block comes with the age
// of its last frame: the device's latency as the server last reported it, plus whatever was
// captured after that frame and is still waiting in the stream's buffer.
//
// Every wakeup costs, so blocks are gathered. The first block is delivered as soon as it comes,
// from fragments of 10 ms at most (where it lies in time fixes the recording's track); then the
// server is asked for fragments of `fragmentFrames`, and blocks are gathered from them until they
// hold `blockFrames`. What is gathered when the stream closes is delivered by close(), on the
// closing thread. While streams gather, the callback thread handles the server's messages in
// batches, about ten times a second.
class AudioRecordStream {
 public:
  struct Options {
    std::string source;   // source name; empty = the server's default source
    AudioStreamFormat format;  // sampleRate/channels 0 = the source's own
    std::optional<std::uint32_t> playbackStream;  // record only this playback stream (on `source`)
    std::uint32_t fragmentFrames = 4096;  // 0: the server's choice
    std::uint32_t blockFrames = 0;        // 0: blocks as the server sends them
    std::string streamName = "Capture";
    // Fail when the device goes away rather than let the server move the stream elsewhere.
    bool dontMove = false;
  };
  using DataCallback = std::function<void(const std::uint8_t* data, std::size_t bytes, double ageSeconds)>;
  using FailureCallback = std::function<void(const std::string& reason)>;

  // Blocks until the stream records. Throws AudioError.
  static std::unique_ptr<AudioRecordStream> open(std::shared_ptr<AudioHost> host, Options options,
                                                 DataCallback onData, FailureCallback onFailure,
                                                 double timeoutSeconds = 5.0);
  ~AudioRecordStream();  // closes; safe on any thread
  AudioRecordStream(const AudioRecordStream&) = delete;
  AudioRecordStream& operator=(const AudioRecordStream&) = delete;

  const AudioStreamFormat& format() const { return format_; }
  // No callback runs after close() returns (the gathered rest is delivered before it does; off
  // the callback thread, close() first waits up to a quarter of a second for what was captured
  // up to the moment it was called, so that a recording ends when it was stopped). A stream that
  // failed has delivered its rest already, before its failure callback. May
  // be called from a stream callback of its own.
  void close();

  struct State;

 private:
  AudioRecordStream() = default;
  std::shared_ptr<AudioHost> host_;
  std::shared_ptr<State> state_;
  AudioStreamFormat format_;
};

}  // namespace platform
