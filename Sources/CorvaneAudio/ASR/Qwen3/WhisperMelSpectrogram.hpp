#pragma once
// The 128-band log-mel spectrogram the Qwen3 audio encoder takes: 400-sample periodic Hann frames
// every 160 samples (no centring: frame t starts at sample 160 t, the last frames read zeros past
// the end), a direct DFT against precomputed tables, a Slaney-normalised mel bank up to 8 kHz, a
// base-10 logarithm floored 8 below the spectrogram's maximum, then (x + 4) / 4. All in float.
//
// Immutable after construction; compute() may run on several threads at once.

#include <cstdint>
#include <vector>

namespace corvane {

class WhisperMelSpectrogram {
 public:
  static constexpr int nFFT = 400;
  static constexpr int hopLength = 160;
  static constexpr int nMels = 128;
  static constexpr int sampleRate = 16000;
  static constexpr int nBins = nFFT / 2 + 1;  // 201

  WhisperMelSpectrogram();

  // 128 rows (bands) of floor(n / 160) values; empty below 160 samples.
  std::vector<std::vector<float>> compute(const std::vector<float>& audio) const;

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }  // band-major 128 x 201

 private:
  std::vector<float> hannWindow_;
  std::vector<float> melFilterbankFlat_;
  std::vector<float> dftCos_;  // bin-major 201 x 400
  std::vector<float> dftSin_;
};

// Rotary cosines and sines of the decoder: 64 frequencies, rotate-half layout (columns j and
// j + 64 equal), tables for positions below 512, computed directly beyond them.
class Qwen3RoPE {
 public:
  static constexpr int64_t headDim = 128;
  static constexpr int64_t maxPosition = 512;

  Qwen3RoPE();

  struct Rows {
    std::vector<float> cos;  // count x 128, position-major
    std::vector<float> sin;
  };
  Rows computeRange(int64_t startPosition, int64_t count) const;
  Rows compute(int64_t position) const { return computeRange(position, 1); }
  void fill(int64_t position, float* cosOut, float* sinOut) const;

  const std::vector<float>& invFreq() const { return invFreq_; }

 private:
  void computeRow(int64_t position, float* cosOut, float* sinOut) const;

  std::vector<float> invFreq_;
  std::vector<float> cosTable_;
  std::vector<float> sinTable_;
};

}  // namespace corvane
