#pragma once
// Transcribes audio longer than one model window, or read from a disk-backed source, in
// overlapping chunks of just under one window. Every chunk after the first gets one encoder frame
// of preceding audio as left context, is decoded on its own from a reset decoder state, and the
// neighbours' tokens are merged at their overlaps. Only one chunk of samples is held at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "CorvaneAudio/ASR/AsrResultAssembly.hpp"
#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/ChunkMerge.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

// Copies `count` samples starting at `offset` into `destination` (fewer at the end of the audio);
// throws the source's error.
using ChunkSampleReader = std::function<void(float* destination, int64_t offset, int64_t count)>;

struct ChunkWindowDecoding {
  std::vector<int64_t> tokenIds;
  std::vector<int64_t> timestamps;  // global encoder frames
  std::vector<float> confidences;
  int64_t encoderSequenceLength = 0;
  bool tokenLimitReached = false;  // the decoder stopped at its per-window token limit
};

// Runs the models on one window. The recognizer decodes every window from a reset decoder state
// of its own, so no decoding context crosses a chunk boundary.
class ChunkWindowInference {
 public:
  virtual ~ChunkWindowInference() = default;
  virtual ChunkWindowDecoding decodeWindow(const std::vector<float>& window, int64_t originalLength,
                                           int64_t actualAudioFrames, int64_t contextFrameAdjustment,
                                           bool isLastChunk, int64_t globalFrameOffset) = 0;
  virtual ASRResult processTranscriptionResult(const TranscriptionInput& input) = 0;
};

class ChunkProcessor {
 public:
  ChunkProcessor(ChunkSampleReader sampleSource, int64_t totalSamples, int64_t sampleRate = 16000,
                 double overlapSeconds = 2.0, int64_t melContextSamples = 1280)
      : sampleSource_(std::move(sampleSource)),
        totalSamples_(totalSamples),
        sampleRate_(sampleRate),
        overlapSeconds_(overlapSeconds),
        melContextSamples_(melContextSamples) {}

  // Progress after every chunk but the last: chunk end / total, clamped to [0, 1].
  ASRResult process(ChunkWindowInference& inference, std::chrono::steady_clock::time_point startTime,
                    const std::function<void(double)>& progressHandler = {});

 private:
  ChunkWindowDecoding transcribeChunk(ChunkWindowInference& inference, std::vector<float> samples,
                                      int64_t contextSamples, int64_t chunkStart, bool isLastChunk);

  AppLogger logger_{"ChunkProcessor"};
  ChunkSampleReader sampleSource_;
  int64_t totalSamples_;
  int64_t sampleRate_;
  double overlapSeconds_;
  int64_t melContextSamples_;
};

}  // namespace corvane
