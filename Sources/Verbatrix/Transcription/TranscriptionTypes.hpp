#pragma once
// The records that carry a transcription from the speech engines to the transcript file, and the
// four interfaces that keep the transcription driver apart from its replaceable pieces.
//
// Operations that the engines run are blocking calls that throw; callers run them on their own
// background threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Verbatrix/Transcription/PipelineProgress.hpp"

namespace verbatrix {

// Times are seconds from the first sample given to the engine.
struct TranscriptionWord {
  std::string text;
  double startTime = 0;
  double endTime = 0;
  std::optional<float> confidence;

  bool operator==(const TranscriptionWord&) const = default;
};

struct DiarizationSegment {
  std::string speakerId;
  double startTime = 0;
  double endTime = 0;

  bool operator==(const DiarizationSegment&) const = default;
};

struct LabeledWord {
  TranscriptionWord word;
  std::string speaker;
};

struct PipelineResult {
  std::vector<LabeledWord> labeledWords;
  std::vector<std::string> speakers;
  double duration = 0;
};

struct TranscriptSegment {
  std::string speaker;
  double startTime = 0;
  double endTime = 0;
  std::string text;
  std::vector<TranscriptionWord> words;  // empty for a segment read back from a file

  bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptionResult {
  std::vector<TranscriptSegment> segments;
  std::vector<std::string> speakers;
  double duration = 0;
  std::optional<std::string> language;
};

// JSON forms with the field names as keys; optional fields are left out when absent. Reading
// throws nlohmann::json::exception on a missing or mistyped key.
void to_json(nlohmann::json& j, const TranscriptionWord& value);
void from_json(const nlohmann::json& j, TranscriptionWord& value);
void to_json(nlohmann::json& j, const DiarizationSegment& value);
void from_json(const nlohmann::json& j, DiarizationSegment& value);
void to_json(nlohmann::json& j, const TranscriptSegment& value);
void from_json(const nlohmann::json& j, TranscriptSegment& value);
void to_json(nlohmann::json& j, const TranscriptionResult& value);
void from_json(const nlohmann::json& j, TranscriptionResult& value);

using ProgressCallback = std::function<void(const PipelineProgress&)>;

// The samples of one extracted track: mono floats in -1..1. Long tracks live in a memory-mapped
// temporary file rather than on the heap, so an hour-long call does not hold hundreds of
// megabytes of the process's own memory. Copies share the samples.
class AudioTrack {
 public:
  AudioTrack() = default;
  explicit AudioTrack(std::vector<float> samples);
  // Takes a file of raw native floats (already unlinked or to be removed by the caller) and maps it.
  static AudioTrack mapFile(int fd, std::size_t count);

  std::span<const float> samples() const { return {data_, count_}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  float operator[](std::size_t i) const { return data_[i]; }

 private:
  std::shared_ptr<const void> owner_;
  const float* data_ = nullptr;
  std::size_t count_ = 0;
};

// A speech engine. Samples are mono floats in -1..1 at `sampleRate` (16000 here).
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual void loadModels() = 0;
  virtual std::vector<TranscriptionWord> transcribe(std::span<const float> samples, int sampleRate) = 0;
  virtual void unloadModels() = 0;
  // The fewest samples the engine accepts; shorter tracks are skipped rather than failing a run.
  virtual std::size_t minimumSamples() const { return 0; }
};

class SpeakerDiarizer {
 public:
  virtual ~SpeakerDiarizer() = default;
  virtual void loadModels() = 0;
  virtual std::vector<DiarizationSegment> diarize(std::span<const float> samples, int sampleRate) = 0;
  virtual void unloadModels() = 0;
};

// A reader of one audio track of the merged recording: 0 the mix, 1 the microphone, 2 the system.
class TrackExtracting {
 public:
  virtual ~TrackExtracting() = default;
  virtual AudioTrack extractTrack(int index, const std::string& path, double targetSampleRate) const = 0;
};

// A track strategy: which tracks go to which engine and how words get their speakers.
class TranscriptionPipeline {
 public:
  virtual ~TranscriptionPipeline() = default;
  virtual std::vector<std::shared_ptr<SpeechRecognizer>> recognizers() const = 0;
  virtual std::shared_ptr<SpeakerDiarizer> diarizer() const = 0;
  // `onProgress` may be called from any thread.
  virtual PipelineResult run(const std::string& m4aPath, const TrackExtracting& trackExtractor, int sttSampleRate,
                             const ProgressCallback& onProgress) const = 0;
  PipelineResult run(const std::string& m4aPath, const TrackExtracting& trackExtractor, int sttSampleRate) const {
    return run(m4aPath, trackExtractor, sttSampleRate, nullptr);
  }
};

}  // namespace verbatrix
