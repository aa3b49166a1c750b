#pragma once
// Streaming over the one-pass Qwen3 recognizer by re-transcription: audio keeps arriving; once
// enough has arrived, and enough new audio since the last run, the whole retained buffer (the last
// maxAudioSeconds) is transcribed again and the new text replaces the partial one. finish() gives
// the final text and empties the manager.
//
// The manager's lock is held only while its state changes, never through a transcription: while
// one runs (on a copy of the buffer taken when it started), other calls append audio, read the
// transcript, or start a transcription of their own, which the recognizer serialises. A
// transcription's text replaces the transcript only when no transcription started after it has
// replaced it already, and none started before a reset or finish counts after it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrManager.hpp"

namespace corvane {

struct Qwen3StreamingConfig {
  double minAudioSeconds = 1.0;  // buffered audio needed before any transcription
  double chunkSeconds = 2.0;     // new audio needed since the last transcription
  double maxAudioSeconds = 30.0;  // longest buffer kept; older samples are dropped
  std::optional<Qwen3AsrConfig::Language> language = std::nullopt;

  static Qwen3StreamingConfig defaultConfig() { return {}; }
  bool operator==(const Qwen3StreamingConfig&) const = default;
};

struct Qwen3StreamingResult {
  std::string transcript;
  double audioDuration = 0;  // seconds of the buffer the result describes
  bool isFinal = false;
};

class Qwen3StreamingManager {
 public:
  // Throws std::invalid_argument for seconds that are negative, not finite or beyond 2^40 samples.
  Qwen3StreamingManager(std::shared_ptr<Qwen3Recognizer> asrManager,
                        Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

  void configure(Qwen3StreamingConfig config);
  void reset();
  // A result when this call ran a transcription; the recognizer's failure is thrown, keeping the
  // audio so that the next call tries again.
  std::optional<Qwen3StreamingResult> addAudio(const std::vector<float>& samples);
  Qwen3StreamingResult finish();
  std::string currentTranscript() const;
  double currentAudioDuration() const;

 private:
  // What one transcription works on, taken under the lock.
  struct Run {
    std::vector<float> samples;
    std::optional<std::string> language;
    uint64_t ticket = 0;
  };
  Run startRun();
  std::string transcribe(const Run& run);
  // Under the lock: when the run's text is the newest, it becomes the transcript and the count of
  // new samples starts again.
  void completeRun(const Run& run, const std::string& text);
  void resetLocked();

  AppLogger logger_{"CorvaneAudio", "Qwen3StreamingManager"};
  std::shared_ptr<Qwen3Recognizer> asrManager_;
  mutable std::mutex mutex_;
  Qwen3StreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::string lastTranscript_;
  int64_t samplesSinceLastTranscribe_ = 0;
  uint64_t ticketsIssued_ = 0;   // transcriptions started
  uint64_t ticketApplied_ = 0;   // the newest whose text may no longer be replaced by an older one
};

}  // namespace corvane
