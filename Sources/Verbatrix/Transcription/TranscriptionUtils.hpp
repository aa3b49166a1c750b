#pragma once
// Helpers shared by the track strategies: loudness tests, the per-call time limit of the speech
// engines, and the naming of speakers.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace verbatrix {

class TranscriberError : public std::runtime_error {
 public:
  enum class Kind { sttTimeout, modelsNotStarted };
  // "STT timed out on mic track after 30s"
  static TranscriberError sttTimeout(const std::string& track, double timeoutSeconds);
  static TranscriberError modelsNotStarted();
  Kind kind() const { return kind_; }

 private:
  TranscriberError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

struct AudioAnalysis {
  struct Stats {
    float rms = 0;
    float peak = 0;
    bool operator==(const Stats&) const = default;
  };
  static Stats audioStats(std::span<const float> samples);
  static bool hasAudio(std::span<const float> samples, float rmsThreshold, float peakThreshold);
  // RMS over [startTime, endTime) seconds, clamped to the samples; 0 for an empty window.
  static float rmsEnergy(std::span<const float> samples, int sampleRate, double startTime, double endTime);
};

struct TranscriptionUtils {
  static constexpr std::size_t minSamplesForSTT = 8000;

  static bool isTranscribable(std::span<const float> samples);
  // The engine's words, or sttTimeout once max(2 x duration, 30 s) has passed. Returns only after
  // the engine call has ended, as the engine owns the samples until then.
  static std::vector<TranscriptionWord> transcribeWithTimeout(SpeechRecognizer& recognizer,
                                                              std::span<const float> samples, int sampleRate,
                                                              double audioDuration, const std::string& label);
  // The same race with a given limit.
  static std::vector<TranscriptionWord> transcribeWithLimit(SpeechRecognizer& recognizer,
                                                            std::span<const float> samples, int sampleRate,
                                                            std::chrono::duration<double> limit,
                                                            const std::string& label);
  // The limit for a track of that duration.
  static std::chrono::duration<double> timeoutFor(double audioDuration);
  static std::vector<LabeledWord> labelWords(const std::vector<TranscriptionWord>& micWords,
                                             const std::vector<TranscriptionWord>& systemWords,
                                             const std::vector<std::string>& systemSpeakerLabels);
  static std::vector<std::string> collectSpeakers(const std::vector<TranscriptionWord>& micWords,
                                                  const std::vector<std::string>& systemSpeakerLabels);
  // Rounded to the nearest millisecond, halves away from zero.
  static double roundToMillis(double seconds);
};

struct SpeakerAttribution {
  // One label per word: the segment overlapping it most (the earlier on a tie), else the segment
  // whose midpoint is nearest if within 2 s, else "Unknown".
  static std::vector<std::string> assignSpeakerLabels(const std::vector<TranscriptionWord>& words,
                                                      const std::vector<DiarizationSegment>& diarizationSegments);
  // "SPEAKER_<n>" -> "S<n+1>"; anything else unchanged.
  static std::string readableSpeakerId(const std::string& id);
};

}  // namespace verbatrix
