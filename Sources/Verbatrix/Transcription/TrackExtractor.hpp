#pragma once
// Reads one audio track of the merged recording as mono floats at the engines' rate. Stereo
// tracks are averaged, so the loudness tests downstream see the level the recording has.

#include <stdexcept>
#include <string>

#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace verbatrix {

class TrackExtractorError : public std::runtime_error {
 public:
  enum class Kind { trackNotFound, cannotCreateReader, readFailed, cannotAddOutput };
  // "Track 2 not found (file has 2 audio tracks)"
  static TrackExtractorError trackNotFound(int index, int available);
  static TrackExtractorError cannotCreateReader(const std::string& error);
  static TrackExtractorError readFailed(const std::string& error);
  Kind kind() const { return kind_; }

 private:
  TrackExtractorError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

class TrackExtractor final : public TrackExtracting {
 public:
  // The decoded samples stream into an unlinked temporary file that is then mapped, so memory
  // stays flat however long the recording.
  AudioTrack extractTrack(int index, const std::string& path, double targetSampleRate) const override;
};

}  // namespace verbatrix
