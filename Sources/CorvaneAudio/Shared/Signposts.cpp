#include "CorvaneAudio/Shared/Signposts.hpp"

#include <memory>

namespace corvane {

platform::Signposter& diarizationSignposter() {
  static platform::Signposter signposter(
      std::make_shared<platform::SyslogSystemLog>("com.corvaneaudio.diarization", "PointsOfInterest"));
  return signposter;
}

}  // namespace corvane
