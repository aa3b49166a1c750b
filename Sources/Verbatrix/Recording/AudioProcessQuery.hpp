#pragma once
// Which applications are using a microphone right now, for naming the application that started a
// recording and for excluding it.
//
// A process counts while it records, uncorked, from a capture device (not from an output
// device's monitor, and not a volume meter's peak stream). It is identified by its executable
// (/proc/<pid>/exe); what the client reported about itself is used only as a display name, or as
// a last resort when the executable cannot be read. Our own process and a short list of desktop
// components are left out.

#include <memory>
#include <string>
#include <vector>

namespace platform {
class AudioHost;
}

namespace verbatrix {

struct TriggeringApp {
  std::string bundleID;  // the executable's name ("pid.<pid>" when it has none)
  std::string name;      // display name
  bool operator==(const TriggeringApp&) const = default;
};

class AudioProcessQuery {
 public:
  AudioProcessQuery() = delete;

  // Desktop components that are never a triggering application (prefixes of the executable name).
  static const std::vector<std::string>& systemPrefixes();

  // Never fails: problems are logged and give an empty or shorter result. Blocks for one round
  // trip to the sound server; call it off the main thread. Several entries may name one
  // application, one per recording process, in the server's order.
  static std::vector<TriggeringApp> appsUsingMicInput(platform::AudioHost& host);
};

}  // namespace verbatrix
