#pragma once
// Powerset segmentation: slides windows over the audio, runs the segmentation model on batches of
// up to 32 windows, and turns each frame's class scores into log-probabilities and weights for
// three local speakers. Each window goes to the chunk handler as soon as it is decoded.

#include <array>
#include <functional>
#include <stop_token>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"
#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class OfflineSegmentationProcessor {
 public:
  // Called on the processing thread, between windows.
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

  // Model: input "audio" [n, 1, window] Float32; output "segments", else "log_prob", else the first
  // array output: [n, F, C] (or [F, C] for a single window). Throws noSpeechDetected for an empty
  // source, processingFailed for unusable output (also when it holds fewer windows than were
  // submitted), the runtime's errors, and CancellationError when `stop` is requested.
  SegmentationOutput process(const StreamingAudioSampleSource& audioSource,
                             const platform::nn::Model& segmentationModel,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                             std::stop_token stop = {}) const;

  // Class k of the model -> the local speakers active in it.
  static const std::vector<std::vector<int>>& powerset();

  struct DecodedFrame {
    std::vector<float> logProbs;   // C values
    std::array<float, 3> weights;  // per local speaker, in [0, 1]
    int topClass = 0;
  };
  // One frame: log-softmax of the scores and the speakers' summed class probabilities.
  static DecodedFrame decodeFrame(const std::vector<float>& scores);

  // Writes "[Profiling] <message>\n" to standard error.
  static void emitProfileLog(const std::string& message);

 private:
  DiarizerLog logger_{"OfflineSegmentation"};
};

}  // namespace corvane
