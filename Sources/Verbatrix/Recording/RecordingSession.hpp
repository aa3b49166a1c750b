#pragma once
// One recording: receives the PCM of both captures and writes each source to its own WAV file,
// "<dir>/<ts>_mic.wav" and "<dir>/<ts>_system.wav", kept aligned to a common clock. Before a
// chunk is written, a track that has fallen more than a tenth of a second behind the time since
// the session began is filled with silence; chunks that come with their capture time go through
// the track's timeline instead (see audioCaptureDidReceiveTimedSamples). At the end, markStop()
// fixes where both tracks end, stop() closes both files and merge() turns them into
// "<ts>_merged.m4a", deleting the WAV files afterwards unless the settings keep them (a failed
// merge always keeps them).
//
// Every chunk of a track is written in the format of the track's first chunk: a chunk with
// another sample rate or channel count is converted first.
//
// Threads: chunks arrive on the capture threads and are handed to the session queue; stop() runs
// synchronously on that queue and must not be called from it. The merge runs on its own thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Recording/MonotonicClock.hpp"
#include "Verbatrix/Recording/WAVWriter.hpp"

namespace platform::media {
class Resampler;
}

namespace verbatrix {

class RecordingSession final : public AudioCaptureDelegate,
                               public SessionLifecycle,
                               public std::enable_shared_from_this<RecordingSession> {
 public:
  struct TrackState {
    std::int64_t framesWritten = 0;  // frames in the file so far, silence included
    int bytesPerFrame = 0;           // fixed by the first chunk
    int sampleRate = 0;              // fixed by the first chunk
    int channels = 0;                // fixed by the first chunk
  };

  // Creates the output folder (throws std::filesystem::filesystem_error when it cannot) and fixes
  // both paths. `clock` is the alignment clock; `startTime` names the files.
  static std::shared_ptr<RecordingSession> create(const Config& config, SecondsClock clock = monotonicSeconds,
                                                  std::time_t startTime = std::time(nullptr));
  ~RecordingSession() override;

  const std::string& micPath() const { return micPath_; }
  const std::string& systemPath() const { return systemPath_; }
  // "<ts>_merged.m4a" beside the microphone file.
  static std::string mergedPath(const std::string& micPath);

  void audioCaptureDidReceiveSamples(std::vector<std::uint8_t> data, AudioSourceType source,
                                     AudioSampleInfo info) override;
  // The chunk's last frame was captured `ageSeconds` before now. Such chunks go onto the track's
  // timeline, the rules of the system track's mix (platform::SystemAudioMix), and the track is
  // written from it by the clock, 0.4 s behind it: the first chunk lies where it was captured, a
  // chunk later than the track's end by more than a tenth of a second (or a chunk and a half)
  // gets silence before it, a card whose clock drifts is resampled back to the system's, and a
  // track that chunks in a row show early or late goes back to its time. Such a track is never
  // longer than the call.
  void audioCaptureDidReceiveTimedSamples(std::vector<std::uint8_t> data, AudioSourceType source,
                                          AudioSampleInfo info, double ageSeconds) override;
  void audioCaptureDidFail(std::exception_ptr error) override;

  // The tracks end here (see SessionLifecycle): taken on the calling thread, like an arrival.
  void markStop() override;
  void stop() override;
  void merge(std::function<void(std::optional<std::string>)> completion) override;
  // Set before the first chunk arrives.
  void setOnWriteStatus(std::function<void(std::optional<std::string> failure)> onWriteStatus) override;
  // stop() and the merge, blocking until the merge has finished.
  void stopAndMerge();

  // "1023 B", "1.0 KB", "1.0 MB".
  static std::string formatBytes(std::int64_t bytes);

  struct Track;

 private:
  RecordingSession(const Config& config, SecondsClock clock, std::time_t startTime);
  // `now`: when the chunk's last frame was captured (by its arrival, or by its capture time when
  // it came with one: then `arrived` is its arrival).
  void handleChunk(std::vector<std::uint8_t> data, AudioSourceType source, AudioSampleInfo info, double now,
                   std::optional<double> arrived);
  // The track's frame count at the stop's instant, once it is known.
  std::optional<std::int64_t> framesAtStop(const Track& track) const;
  // A chunk by its arrival (the silence rule), or by its capture time on the track's timeline.
  void placeByArrival(Track& track, std::vector<std::uint8_t>& data, double now);
  void placeOnTimeline(Track& track, const std::vector<std::uint8_t>& data, double capturedUntil, double arrived);
  // Writes what the timeline handed out, after silence for what the file lacks before it.
  void writeTaken(Track& track, std::span<const std::int16_t> block);
  // Writes the chunk, less what lies past the stop's instant.
  void writeCut(Track& track, std::vector<std::uint8_t>& data);
  void writeSilence(Track& track, std::int64_t frames);
  void logSilence(const Track& track, std::int64_t frames);
  static std::optional<std::string> mergeToM4A(const std::string& micPath, const std::string& systemPath,
                                               bool keepWAVFiles);

  Config config_;
  SecondsClock clock_;
  std::time_t startTime_;
  double sessionStartTime_;
  std::string micPath_;
  std::string systemPath_;
  std::unique_ptr<Track> mic_;
  std::unique_ptr<Track> system_;
  bool stopped_ = false;
  std::optional<double> stopTime_;  // when the tracks end (clock seconds), once it is known
  // Tracks whose last write failed, and what the callback was last told (-1 nothing yet, 0 writing
  // works, 1 failing).
  int failingTracks_ = 0;
  int reportedWriteStatus_ = -1;
  std::function<void(std::optional<std::string>)> onWriteStatus_;
  platform::SerialQueue queue_{"com.quorvix.verbatrix.session"};  // last: drained before the tracks go
};

}  // namespace verbatrix
