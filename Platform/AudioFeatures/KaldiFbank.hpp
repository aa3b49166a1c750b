#pragma once
// Log mel filter-bank features computed as Kaldi computes them (the front end the published
// speaker-embedding graphs were trained on, which their exports leave out): frames of
// `frameLength` samples every `frameShift` with no padding (frames = 1 + (n - length) / shift),
// each with its DC offset removed, pre-emphasised, Hamming-windowed and zero-padded to a power of
// two; the power spectrum through `melBins` triangular filters spaced evenly on the mel scale
// 1127 ln(1 + f / 700) from `lowFrequency` to half the sample rate; ln with the float32 epsilon
// as floor. Samples are scaled by `scale` first (16-bit units); with `subtractMean` each bin's
// mean over the frames of the call is subtracted at the end.

#include <cstdint>
#include <vector>

namespace platform::features {

struct KaldiFbankOptions {
  int sampleRate = 16000;
  int melBins = 80;
  int frameLength = 400;  // 25 ms
  int frameShift = 160;   // 10 ms
  double lowFrequency = 20.0;
  double preemphasis = 0.97;
  double scale = 32768.0;
  bool subtractMean = true;
};

class KaldiFbank {
 public:
  // Throws std::invalid_argument for options no filter bank can be made from.
  explicit KaldiFbank(const KaldiFbankOptions& options);

  const KaldiFbankOptions& options() const { return options_; }
  int64_t frameCount(int64_t samples) const;
  // frameCount(count) x melBins values, row-major.
  std::vector<float> compute(const float* samples, int64_t count) const;

 private:
  KaldiFbankOptions options_;
  int fftLength_ = 0;
  std::vector<double> window_;
  // Per mel bin: the first FFT bin it covers and its weights from there.
  std::vector<int> firstBin_;
  std::vector<std::vector<float>> weights_;
};

}  // namespace platform::features
