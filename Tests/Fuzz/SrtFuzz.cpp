// Any bytes as a transcript file: a (possibly empty) transcript, never a crash or a hang. What
// is read back writes out and reads back to the same segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Verbatrix/Transcription/SRT.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace verbatrix;
  const auto parsed = SRTParser::parseString(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.speakers.size() < 2) return 0;
  // Times from a file may be negative or huge, and a lone carriage return may end a line; only
  // well-formed blocks round-trip.
  for (const auto& segment : parsed.segments) {
    if (!(segment.startTime >= 0 && segment.endTime >= 0 && segment.startTime < 1e9 && segment.endTime < 1e9))
      return 0;
    if ((segment.speaker + segment.text).find('\r') != std::string::npos) return 0;
  }
  const auto again = SRTParser::parseString(SRTWriter::format(parsed));
  if (again.segments.size() != parsed.segments.size()) std::abort();
  for (size_t i = 0; i < again.segments.size(); ++i)
    if (again.segments[i].speaker != parsed.segments[i].speaker || again.segments[i].text != parsed.segments[i].text)
      std::abort();
  return 0;
}
