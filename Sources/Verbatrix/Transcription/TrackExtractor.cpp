#include "Verbatrix/Transcription/TrackExtractor.hpp"

#include <cmath>

#include "Platform/Media/AudioFileReader.hpp"

namespace verbatrix {

using platform::media::AudioFileError;
using platform::media::AudioFileReader;

TrackExtractorError TrackExtractorError::trackNotFound(int index, int available) {
  return {Kind::trackNotFound, "Track " + std::to_string(index) + " not found (file has " + std::to_string(available) +
                                   " audio tracks)"};
}

TrackExtractorError TrackExtractorError::cannotCreateReader(const std::string& error) {
  return {Kind::cannotCreateReader, "Cannot create asset reader: " + error};
}

TrackExtractorError TrackExtractorError::readFailed(const std::string& error) {
  return {Kind::readFailed, "Failed to read audio track: " + (error.empty() ? std::string("unknown error") : error)};
}

std::vector<float> TrackExtractor::extractTrack(int index, const std::string& path, double targetSampleRate) const {
  int available = 0;
  try {
    available = AudioFileReader::countAudioTracks(path);
  } catch (const AudioFileError& e) {
    throw TrackExtractorError::cannotCreateReader(e.what());
  }
  if (index < 0 || index >= available) throw TrackExtractorError::trackNotFound(index, available);
  const int rate = static_cast<int>(std::lround(targetSampleRate));
  if (rate <= 0) throw TrackExtractorError::readFailed("invalid sample rate " + std::to_string(targetSampleRate));
  std::optional<AudioFileReader> reader;
  try {
    reader.emplace(path, rate, 1, platform::media::WavLength::fromHeader, index);
  } catch (const AudioFileError& e) {
    throw TrackExtractorError::cannotCreateReader(e.what());
  }
  std::vector<float> samples;
  if (const auto estimate = reader->estimatedOutputFrames(); estimate > 0 && estimate < (int64_t{1} << 31))
    samples.reserve(static_cast<size_t>(estimate) + 4096);
  try {
    constexpr size_t kBlock = 16384;
    for (;;) {
      const size_t at = samples.size();
      samples.resize(at + kBlock);
      const size_t got = reader->read(samples.data() + at, kBlock);
      samples.resize(at + got);
      if (got == 0) break;
    }
  } catch (const AudioFileError& e) {
    throw TrackExtractorError::readFailed(e.what());
  }
  return samples;
}

}  // namespace verbatrix
