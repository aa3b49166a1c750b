#pragma once
// Fixed geometry of the Parakeet models: 16 kHz mono in 15 s windows, 8x subsampled 10 ms mel
// frames, so one encoder frame is 1280 samples (0.08 s).

#include <cmath>
#include <cstdint>

namespace corvane {

struct ASRConstants {
  ASRConstants() = delete;

  static constexpr int64_t sampleRate = 16000;
  static constexpr double maxDurationSeconds = 15.0;
  static constexpr int64_t maxModelSamples = 240000;
  static constexpr int64_t melHopSize = 160;
  static constexpr int64_t encoderSubsampling = 8;
  static constexpr int64_t encoderHiddenSize = 1024;
  static constexpr int64_t decoderHiddenSize = 640;
  static constexpr int64_t samplesPerEncoderFrame = 1280;
  // Kept for callers that grade transcripts; nothing in the recognizer reads it.
  static constexpr double highWERThreshold = 0.15;

  // Encoder frames that cover `samples`: ceil(samples / 1280).
  static int64_t calculateEncoderFrames(int64_t samples) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) / 1280.0));
  }
};

}  // namespace corvane
