#pragma once
// What the system plays, as one record stream: the default output device's monitor, without the
// audio of excluded applications and without our own process's playback. The stream follows the
// default output device: when another device becomes the default (a headset is plugged in) or the
// recorded one goes away, recording moves to the new default, and the output goes on as one
// stream (blocks keep their capture times, so a short break shows as a gap in time, never as
// audio out of place).
//
// With nothing to exclude the monitor is recorded as it is. Otherwise every other playback stream
// on the output device is recorded on its own and the streams are mixed, paced by the monitor
// (which keeps running even when nothing plays); streams that start later are picked up, excluded
// ones never are.
//
// Buffers arrive on the sound server's callback thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Audio/AudioHost.hpp"

namespace platform {

// How a process is known for exclusion: the basename of its executable, else what its client
// reported (binary name, then application id).
std::string audioClientIdentity(const AudioClientInfo& client);

class SystemAudioStream {
 public:
  struct Options {
    int sampleRate = 48000;
    int channels = 1;
    std::set<std::string> excludedIdentities;
    std::uint32_t fragmentFrames = 4096;  // see AudioRecordStream::Options
    // Told the new device's name after the recording moved to it (worker thread).
    std::function<void(const std::string& deviceName)> onDeviceChange;
    std::uint32_t blockFrames = 0;  // see AudioRecordStream::Options
  };
  struct Buffer {
    AudioStreamFormat format;  // always int16 interleaved
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    double deviceLatencySeconds = 0;
  };
  using OutputCallback = std::function<void(const Buffer&)>;
  using FailureCallback = std::function<void(const std::string& reason)>;

  // Blocks until audio flows. Throws AudioError (noDefaultSink when there is no output device).
  static std::unique_ptr<SystemAudioStream> open(std::shared_ptr<AudioHost> host, Options options,
                                                 OutputCallback onOutput, FailureCallback onFailure);
  ~SystemAudioStream();  // closes
  SystemAudioStream(const SystemAudioStream&) = delete;
  SystemAudioStream& operator=(const SystemAudioStream&) = delete;

  // Display names of the excluded applications that were playing when the stream opened.
  const std::vector<std::string>& excludedAtStart() const { return excludedAtStart_; }
  // No output is delivered after close() returns. Safe on any thread, also from a callback (the
  // streams are then released on a thread of their own).
  void close();

  struct Mixer;

 private:
  SystemAudioStream() = default;
  std::vector<std::string> excludedAtStart_;
  std::shared_ptr<Mixer> mixer_;
};

}  // namespace platform
