#pragma once
// What the system plays, as one track: the audio of every output device, mixed, without the
// applications that are excluded and without our own process's playback, whichever device they
// play on. Devices that appear while the stream runs join the mix, those that go leave it; with no
// output device at all the track holds silence, and recording goes on as soon as one is back (a
// device plugged in again, a sound server that returns). The track is paced by the clock and every
// block lies where it was captured (see SystemAudioMix), so it stays aligned with other tracks
// through all of this.
//
// Output devices are the sinks that play somewhere. A sound card always does. A sink the server
// makes of its own does unless something takes its audio from it: a combined or filter sink hands
// it on to the devices below it (recording both would hold it twice); a module or an application
// that records its monitor makes a microphone of it (the feed of a virtual microphone) or carries it
// on to another sink (a loopback, an effects chain), where it is recorded. Only on a server without
// sound cards, where the default sink stands for the speakers, is an application recording that
// sink (a screen recorder) one more listener. With nothing to exclude, each output device's monitor
// is recorded. Otherwise every application's playback stream that reaches an output device is
// recorded on its own, excluded ones never are, and streams that start later are picked up.
//
// Buffers arrive on a thread of the stream's own, one at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Audio/AudioHost.hpp"

namespace platform {

// How a process is known for exclusion: the basename of its executable, else what its client
// reported (binary name, then application id).
std::string audioClientIdentity(const AudioClientInfo& client);

// One reading of the server, sorted out.
struct SystemAudioDevices {
  std::vector<AudioOutputDevice> outputs;  // the devices that play: their monitors hold what the system plays
  std::set<std::uint32_t> heardSinks;      // sinks whose streams reach an output: the outputs and the sinks before them
};
// Our own streams and volume meters take nothing from a sink.
SystemAudioDevices systemAudioDevices(const std::vector<AudioOutputDevice>& sinks,
                                      const std::vector<AudioPlaybackStreamInfo>& playback,
                                      const std::vector<AudioRecordStreamInfo>& record,
                                      std::optional<std::uint32_t> defaultSink);

class SystemAudioStream {
 public:
  struct Options {
    int sampleRate = 48000;
    int channels = 1;
    std::set<std::string> excludedIdentities;
    // Of each record stream (see AudioRecordStream::Options). 0: a fiftieth of a second.
    std::uint32_t fragmentFrames = 0;
    // Told the names of the output devices recorded once they changed (on a thread of the stream's);
    // empty while there is none.
    std::function<void(const std::vector<std::string>& outputs)> onOutputsChange;
    // Of each record stream (see AudioRecordStream::Options), and about the length of the track's
    // blocks as they are delivered. 0: a tenth of a second.
    std::uint32_t blockFrames = 0;
  };
  struct Buffer {
    AudioStreamFormat format;  // always int16 interleaved
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    double ageSeconds = 0;  // of the end of the last frame
  };
  using OutputCallback = std::function<void(const Buffer&)>;

  // Blocks until the output devices record. Throws AudioError (noOutputDevice when there is none).
  static std::unique_ptr<SystemAudioStream> open(std::shared_ptr<AudioHost> host, Options options,
                                                 OutputCallback onOutput);
  ~SystemAudioStream();  // closes
  SystemAudioStream(const SystemAudioStream&) = delete;
  SystemAudioStream& operator=(const SystemAudioStream&) = delete;

  // Display names of the excluded applications that were playing when the stream opened.
  const std::vector<std::string>& excludedAtStart() const { return excludedAtStart_; }
  // The track up to now is delivered, and nothing after close() returns. Safe on any thread, also
  // from a callback (the output then stops at once, and the streams are released on a thread of
  // their own).
  void close();

  struct Impl;

 private:
  SystemAudioStream() = default;
  std::vector<std::string> excludedAtStart_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
