#pragma once
// What the microphone-use monitor needs to know of the audio hardware: the capture devices and
// whether one of them is in use, with change notifications. The production source answers from
// the sound server; tests may script one.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {
class AudioHost;
struct AudioRecordStreamInfo;
}

namespace verbatrix {

class MicActivitySource {
 public:
  // serverLost and serverReturned: the hardware view went away or came back; device ids read
  // before a loss mean nothing after it.
  enum class Change { deviceList, defaultInput, deviceRunning, serverLost, serverReturned };

  virtual ~MicActivitySource() = default;
  // Ids of the input-capable devices, in the system's order. Empty when they cannot be read.
  virtual std::vector<std::uint32_t> inputDevices() = 0;
  // Whether any of these devices is running. A device that cannot be read counts as not running.
  // A source that sees every stream where it is may answer for all capture devices as they are
  // now instead, since the list may already be stale.
  virtual bool anyRunning(const std::vector<std::uint32_t>& devices) = 0;
  // Whether the program's own capture makes a device count as running. When it does, the
  // monitor pauses that capture briefly to look past it.
  virtual bool countsOwnCapture() const = 0;
  // Whether the hardware view can be read at all right now.
  virtual bool available() const { return true; }
  // The listener may run on any thread and must only hand the work on. Returns an id, 0 on failure.
  virtual int addListener(std::function<void(Change)> listener) = 0;
  virtual void removeListener(int id) = 0;
};

// Answers from the sound server: a capture device is running while a record stream of another
// process, not a volume meter's peak stream and not corked, reads from it (isCallStream). Our own
// streams never count, so polling needs no pause of our capture. Every capture device counts,
// whether or not it was in the list the monitor read last.
std::shared_ptr<MicActivitySource> makeSoundServerMicActivity(std::shared_ptr<platform::AudioHost> host);

// A record stream of another process on a capture device, running, that is not a volume meter.
bool isCallStream(const platform::AudioRecordStreamInfo& stream);

}  // namespace verbatrix
