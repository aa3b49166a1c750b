#include "Platform/AudioFeatures/KaldiFbank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "Platform/Media/RealFft.hpp"

namespace platform::features {
namespace {

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

KaldiFbank::KaldiFbank(const KaldiFbankOptions& options) : options_(options) {
  const auto& o = options_;
  if (o.sampleRate < 1000 || o.sampleRate > 384000 || o.melBins < 1 || o.melBins > 1024 || o.frameLength < 2 ||
      o.frameLength > (1 << 16) || o.frameShift < 1 || o.frameShift > (1 << 16) || !(o.lowFrequency >= 0) ||
      !(o.lowFrequency < o.sampleRate / 2.0) || !std::isfinite(o.preemphasis) || !std::isfinite(o.scale))
    throw std::invalid_argument("filter-bank options out of range");
  fftLength_ = 1;
  while (fftLength_ < o.frameLength) fftLength_ *= 2;

  window_.resize(static_cast<std::size_t>(o.frameLength));
  for (int i = 0; i < o.frameLength; ++i)
    window_[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (o.frameLength - 1));

  // The Nyquist bin is left out, as Kaldi does.
  const int fftBins = fftLength_ / 2;
  const double binWidth = static_cast<double>(o.sampleRate) / fftLength_;
  const double low = mel(o.lowFrequency);
  const double high = mel(o.sampleRate / 2.0);
  const double delta = (high - low) / (o.melBins + 1);
  firstBin_.assign(static_cast<std::size_t>(o.melBins), 0);
  weights_.assign(static_cast<std::size_t>(o.melBins), {});
  for (int b = 0; b < o.melBins; ++b) {
    const double left = low + b * delta;
    const double centre = left + delta;
    const double right = centre + delta;
    int first = -1;
    std::vector<float> w;
    for (int k = 0; k < fftBins; ++k) {
      const double m = mel(binWidth * k);
      if (!(m > left && m < right)) continue;
      if (first < 0) first = k;
      w.resize(static_cast<std::size_t>(k - first + 1), 0.0f);
      w.back() = static_cast<float>(m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
    }
    firstBin_[b] = std::max(first, 0);
    weights_[b] = std::move(w);
  }
}

int64_t KaldiFbank::frameCount(int64_t samples) const {
  if (samples < options_.frameLength) return 0;
  return 1 + (samples - options_.frameLength) / options_.frameShift;
}

std::vector<float> KaldiFbank::compute(const float* samples, int64_t count) const {
  const auto& o = options_;
  const int64_t frames = frameCount(count);
  const auto bins = static_cast<std::size_t>(o.melBins);
  std::vector<float> out(static_cast<std::size_t>(frames) * bins);
  if (frames == 0) return out;

  media::RealFft fft(static_cast<std::size_t>(fftLength_));
  std::vector<double> frame(static_cast<std::size_t>(o.frameLength));
  std::vector<float> padded(static_cast<std::size_t>(fftLength_), 0.0f);
  std::vector<float> power(fft.bins());
  const double floor = std::numeric_limits<float>::epsilon();
  for (int64_t t = 0; t < frames; ++t) {
    const float* x = samples + t * o.frameShift;
    double mean = 0;
    for (int i = 0; i < o.frameLength; ++i) mean += frame[i] = x[i] * o.scale;
    mean /= o.frameLength;
    for (auto& v : frame) v -= mean;
    // Backwards, so each sample still sees its unemphasised predecessor; the first sample
    // stands in for its own.
    for (int i = o.frameLength - 1; i > 0; --i) frame[i] -= o.preemphasis * frame[i - 1];
    frame[0] -= o.preemphasis * frame[0];
    for (int i = 0; i < o.frameLength; ++i) padded[i] = static_cast<float>(frame[i] * window_[i]);
    fft.powerSpectrum(padded.data(), power.data());
    float* row = out.data() + static_cast<std::size_t>(t) * bins;
    for (std::size_t b = 0; b < bins; ++b) {
      double energy = 0;
      const auto& w = weights_[b];
      const float* p = power.data() + firstBin_[b];
      for (std::size_t k = 0; k < w.size(); ++k) energy += static_cast<double>(w[k]) * p[k];
      row[b] = static_cast<float>(std::log(std::max(energy, floor)));
    }
  }
  if (o.subtractMean) {
    std::vector<double> mean(bins, 0.0);
    for (int64_t t = 0; t < frames; ++t)
      for (std::size_t b = 0; b < bins; ++b) mean[b] += out[t * bins + b];
    for (auto& m : mean) m /= static_cast<double>(frames);
    for (int64_t t = 0; t < frames; ++t)
      for (std::size_t b = 0; b < bins; ++b)
        out[t * bins + b] = static_cast<float>(out[t * bins + b] - mean[b]);
  }
  return out;
}

}  // namespace platform::features
