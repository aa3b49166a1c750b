#pragma once
// Live text while the user speaks: records through an AudioProcessing object and, about once per
// second of new audio, transcribes everything after the last confirmed segment. Trailing segments
// stay unconfirmed until later passes settle them. Every change of the state goes to the callback
// (previous, new), on the thread that makes the change, one call per field.
//
// Operations are serialised: startStreamTranscription runs the loop on the caller's thread and
// takes the transcriber's lock only while it changes the state, so stopStreamTranscription and
// the capture and progress notices (handed to the transcriber's own serial queue) run in between.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Murmeln/Inference/TranscribeTask.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace murmeln {

class AudioStreamTranscriber : public std::enable_shared_from_this<AudioStreamTranscriber> {
 public:
  struct State {
    bool isRecording = false;
    int currentFallbacks = 0;
    int64_t lastBufferSize = 0;
    float lastConfirmedSegmentEndSeconds = 0;
    std::vector<float> bufferEnergy;
    std::string currentText;
    std::vector<TranscriptionSegment> confirmedSegments;
    std::vector<TranscriptionSegment> unconfirmedSegments;
    std::vector<std::string> unconfirmedText;
  };
  using StateChangeCallback = std::function<void(const State& previous, const State& current)>;

  static std::shared_ptr<AudioStreamTranscriber> create(
      std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
      WhisperTokenizerPtr tokenizer, std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
      int requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f, int compressionCheckWindow = 60,
      bool useVAD = true, StateChangeCallback stateChangeCallback = {});
  ~AudioStreamTranscriber();

  // Starts capture and runs the loop until stopStreamTranscription. A failure to start capture
  // is thrown; a failed pass ends the loop. Either way capture is stopped and the state leaves
  // recording, so a later start works again.
  void startStreamTranscription();
  void stopStreamTranscription();
  State state() const;

  // False asks the decoder to stop the window; none lets it go on. Never true.
  static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress, const DecodingOptions& options,
                                             int compressionCheckWindow);

 private:
  AudioStreamTranscriber() = default;
  template <class F>
  void change(F&& mutate);
  void transcribeCurrentBuffer();
  TranscriptionResultPtr transcribeAudioSamples(const std::vector<float>& samples);
  void onProgressCallback(const TranscriptionProgress& progress);
  void endRecording();

  mutable std::mutex mutex_;
  State state_;
  StateChangeCallback stateChangeCallback_;
  int requiredSegmentsForConfirmation_ = 2;
  bool useVAD_ = true;
  float silenceThreshold_ = 0.3f;
  int compressionCheckWindow_ = 60;
  std::shared_ptr<TranscribeTask> transcribeTask_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  DecodingOptions decodingOptions_;
  std::condition_variable wake_;
  std::unique_ptr<platform::SerialQueue> executor_;
};

}  // namespace murmeln
