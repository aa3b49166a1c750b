#pragma once
// The two track strategies. Separate tracks (Parakeet, GigaAM): the microphone track is the local
// user, the system track is diarized. Merged track (Whisper): the mix is transcribed once and each
// word is the user's when the microphone was loud at that moment; the rest is diarized.

#include <memory>

#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace verbatrix {

class SeparateTracksPipeline final : public TranscriptionPipeline {
 public:
  SeparateTracksPipeline(std::shared_ptr<SpeechRecognizer> speechRecognizer,
                         std::shared_ptr<SpeakerDiarizer> speakerDiarizer)
      : speechRecognizer_(std::move(speechRecognizer)), speakerDiarizer_(std::move(speakerDiarizer)) {}

  std::vector<std::shared_ptr<SpeechRecognizer>> recognizers() const override { return {speechRecognizer_}; }
  std::shared_ptr<SpeakerDiarizer> diarizer() const override { return speakerDiarizer_; }
  using TranscriptionPipeline::run;
  PipelineResult run(const std::string& m4aPath, const TrackExtracting& trackExtractor, int sttSampleRate,
                     const ProgressCallback& onProgress) const override;

 private:
  std::shared_ptr<SpeechRecognizer> speechRecognizer_;
  std::shared_ptr<SpeakerDiarizer> speakerDiarizer_;
};

class MergedTrackPipeline final : public TranscriptionPipeline {
 public:
  // Per-word microphone RMS above which the word is the user's.
  static constexpr float defaultMicEnergyThreshold = 0.01f;

  MergedTrackPipeline(std::shared_ptr<SpeechRecognizer> speechRecognizer,
                      std::shared_ptr<SpeakerDiarizer> speakerDiarizer,
                      float micEnergyThreshold = defaultMicEnergyThreshold)
      : speechRecognizer_(std::move(speechRecognizer)),
        speakerDiarizer_(std::move(speakerDiarizer)),
        micEnergyThreshold_(micEnergyThreshold) {}

  std::vector<std::shared_ptr<SpeechRecognizer>> recognizers() const override { return {speechRecognizer_}; }
  std::shared_ptr<SpeakerDiarizer> diarizer() const override { return speakerDiarizer_; }
  float micEnergyThreshold() const { return micEnergyThreshold_; }
  using TranscriptionPipeline::run;
  PipelineResult run(const std::string& m4aPath, const TrackExtracting& trackExtractor, int sttSampleRate,
                     const ProgressCallback& onProgress) const override;

 private:
  std::shared_ptr<SpeechRecognizer> speechRecognizer_;
  std::shared_ptr<SpeakerDiarizer> speakerDiarizer_;
  float micEnergyThreshold_;
};

// Engines that report progress within one track.
class ChunkProgressReporting {
 public:
  enum class Style { chunks, percent };
  virtual ~ChunkProgressReporting() = default;
  virtual Style chunkProgressStyle() const = 0;
  // (current, total); replaces the previous hook.
  virtual void setOnChunkProgress(std::function<void(int, int)> hook) = 0;
};

}  // namespace verbatrix
