#pragma once
// The transcript file: SubRip blocks, one per speaker turn, the speaker in square brackets when
// the transcript has two or more speakers.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace verbatrix {

struct SRTWriter {
  // The whole file as text; no segments give the empty text. A segment whose start or end has no
  // time stamp is left out (and logged); the blocks stay numbered without gaps.
  static std::string format(const TranscriptionResult& result);
  // "HH:MM:SS,mmm", milliseconds truncated, hours unwrapped; a negative time is written as 0.
  // None for NaN, infinities and times too large to count in whole seconds.
  static std::optional<std::string> timestamp(double seconds);
  // Writes atomically (temporary file beside it, then rename): a failure leaves any former file.
  // Throws std::filesystem::filesystem_error.
  static void write(const TranscriptionResult& result, const std::string& path);
};

// Spaces, tabs and the other Unicode space separators at both ends removed; line breaks kept.
std::string trimBlanks(std::string_view text);

struct SRTParser {
  class ParseError : public std::runtime_error {
   public:
    static ParseError fileNotFound(const std::string& path) { return ParseError("SRT file not found: " + path); }

   private:
    using std::runtime_error::runtime_error;
  };

  // Fails only when the file is missing or unreadable (including text that is not UTF-8).
  static TranscriptionResult parseFile(const std::string& path);
  // Never fails: blocks it does not understand are skipped.
  static TranscriptionResult parseString(std::string_view text);
};

}  // namespace verbatrix
