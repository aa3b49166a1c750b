#pragma once
// Writes AAC-LC audio tracks into an M4A (MPEG-4 audio) file: FFmpeg encodes, the file is laid
// out here (media first, then the movie header).
//
//   M4aWriter w(path, 48000);
//   w.addTrack(2, 128000); w.addTrack(1, 64000);   // track order = stream order in the file
//   w.begin();
//   w.append(0, mix, frames); w.append(1, mono, frames);   // interleaved float, any block size
//   w.finish();
//
// Each track encodes on its own thread. Memory stays bounded by a few queued blocks and about a
// second of encoded audio per track, whatever the length: the sample tables wait in temporary
// files until finish() writes the movie header. Feed the tracks in lockstep (append() waits while
// a track's queue is full). A writer destroyed before finish() leaves an incomplete file that the
// caller should remove. Call it from one thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/Common/Error.hpp"

namespace platform::media {

enum class M4aErrc { kCannotCreateFile, kCannotAddTrack, kWriteFailed, kInvalidArgument };
std::string_view Message(M4aErrc code);
using M4aError = platform::Error<M4aErrc>;

class M4aWriter {
 public:
  // Throws M4aError(kCannotCreateFile) when the file cannot be created.
  M4aWriter(const std::filesystem::path& path, int sampleRate);
  ~M4aWriter();
  M4aWriter(const M4aWriter&) = delete;
  M4aWriter& operator=(const M4aWriter&) = delete;

  // Adds an AAC-LC track; returns its index. Throws M4aError(kCannotAddTrack) after begin() or when
  // the encoder refuses the settings.
  std::size_t addTrack(int channels, int bitRate);
  // Writes the file header. Throws M4aError(kWriteFailed).
  void begin();
  // Appends `frames` interleaved float frames to a track. Throws M4aError(kWriteFailed).
  void append(std::size_t track, const float* interleaved, std::size_t frames);
  // Flushes every encoder and writes the trailer. Throws M4aError(kWriteFailed).
  void finish();

  // Frames appended to a track so far.
  std::int64_t framesAppended(std::size_t track) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media
