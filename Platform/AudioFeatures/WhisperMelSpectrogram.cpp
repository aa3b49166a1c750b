#include "Platform/AudioFeatures/WhisperMelSpectrogram.hpp"

#include <cblas.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform::features {
namespace {

// Frames transformed per block: about 4.8 MB of scratch whatever the audio's length, and few
// enough BLAS calls per window (each wakes BLAS's threads) that a busy machine keeps up.
constexpr int64_t kBlockFrames = 1500;

float htkMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float htkHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

constexpr double kSlaneyStep = 200.0 / 3.0;  // Hz per mel below 1 kHz
double slaneyLogStep() { return std::log(6.4) / 27.0; }
double slaneyMel(double hz) { return hz < 1000.0 ? hz / kSlaneyStep : 15.0 + std::log(hz / 1000.0) / slaneyLogStep(); }
double slaneyHz(double mel) { return mel < 15.0 ? kSlaneyStep * mel : 1000.0 * std::exp(slaneyLogStep() * (mel - 15.0)); }

// Band edges evenly spaced in mel from 0 Hz to 8 kHz, in Hz.
template <class Real, class ToMel, class ToHz>
std::vector<Real> bandEdges(int nMels, ToMel toMel, ToHz toHz) {
  const Real m0 = toMel(Real(0));
  const Real m1 = toMel(Real(8000));
  std::vector<Real> edges(static_cast<size_t>(nMels) + 2);
  for (int i = 0; i < nMels + 2; ++i) edges[i] = toHz(m0 + (m1 - m0) * static_cast<Real>(i) / static_cast<Real>(nMels + 1));
  return edges;
}

// Area-normalised triangles over the 201 bins, band-major.
template <class Real>
std::vector<float> triangles(const std::vector<Real>& edges, int nMels) {
  const int nBins = WhisperMelSpectrogram::nBins;
  std::vector<float> bank(static_cast<size_t>(nMels) * nBins);
  for (int b = 0; b < nMels; ++b) {
    const Real lower = edges[b + 1] - edges[b];
    const Real upper = edges[b + 2] - edges[b + 1];
    const Real norm = Real(2) / (edges[b + 2] - edges[b]);
    for (int k = 0; k < nBins; ++k) {
      const Real hz = static_cast<Real>(WhisperMelSpectrogram::sampleRate) * static_cast<Real>(k) /
                      static_cast<Real>(WhisperMelSpectrogram::nFFT);
      const Real rising = (hz - edges[b]) / lower;
      const Real falling = (edges[b + 2] - hz) / upper;
      bank[static_cast<size_t>(b) * nBins + k] = static_cast<float>(std::max(Real(0), std::min(rising, falling)) * norm);
    }
  }
  return bank;
}

// Index of padded position `j` of a signal of `n` samples reflected at both ends (without
// repeating the end samples), for any j.
int64_t reflect(int64_t j, int64_t n) {
  if (n == 1) return 0;
  const int64_t period = 2 * (n - 1);
  j %= period;
  if (j < 0) j += period;
  return j < n ? j : period - j;
}

}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram(MelOptions options)
    : options_(options), hannWindow_(nFFT), dft_(static_cast<size_t>(2 * nBins) * nFFT) {
  if (options_.nMels < 1 || options_.nMels > maxMels)
    throw std::invalid_argument("a mel spectrogram of " + std::to_string(options_.nMels) + " bands");
  for (int n = 0; n < nFFT; ++n) {
    hannWindow_[n] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / static_cast<float>(nFFT)));
  }
  melFilterbankFlat_ = options_.scale == MelScale::htk
                           ? triangles(bandEdges<float>(options_.nMels, htkMel, htkHz), options_.nMels)
                           : triangles(bandEdges<double>(options_.nMels, slaneyMel, slaneyHz), options_.nMels);
  const float c = -0.015707964f;  // -2 pi / 400
  for (int k = 0; k < nBins; ++k) {
    for (int n = 0; n < nFFT; ++n) {
      const float theta = (static_cast<float>(k) * c) * static_cast<float>(n);
      dft_[static_cast<size_t>(k) * nFFT + n] = std::cos(theta);
      dft_[static_cast<size_t>(nBins + k) * nFFT + n] = std::sin(theta);
    }
  }
}

void WhisperMelSpectrogram::windowFrames(std::span<const float> audio, int64_t first, int64_t count, float* rows) const {
  const auto n = static_cast<int64_t>(audio.size());
  for (int64_t f = 0; f < count; ++f) {
    float* row = rows + f * nFFT;
    int64_t start = (first + f) * hopLength;
    if (options_.framing == MelFraming::centred) start -= nFFT / 2;
    if (start >= 0 && start + nFFT <= n) {
      for (int i = 0; i < nFFT; ++i) row[i] = audio[start + i] * hannWindow_[i];
    } else if (options_.framing == MelFraming::centred) {
      for (int i = 0; i < nFFT; ++i) row[i] = audio[reflect(start + i, n)] * hannWindow_[i];
    } else {
      for (int i = 0; i < nFFT; ++i) row[i] = start + i < n ? audio[start + i] * hannWindow_[i] : 0.0f;
    }
  }
}

void WhisperMelSpectrogram::compute(std::span<const float> audio, std::span<float> out) const {
  const int64_t frames = frameCount(static_cast<int64_t>(audio.size()));
  const auto nMels = static_cast<int64_t>(options_.nMels);
  if (static_cast<int64_t>(out.size()) != nMels * frames)
    throw std::invalid_argument("a mel spectrogram of " + std::to_string(frames) + " frames needs " +
                                std::to_string(nMels * frames) + " values");
  if (frames == 0) return;
  const int64_t block = std::min(frames, kBlockFrames);
  std::vector<float> windowed(static_cast<size_t>(block) * nFFT);
  std::vector<float> spectrum(static_cast<size_t>(block) * 2 * nBins);  // per frame: 201 real parts, 201 imaginary
  std::vector<float> power(static_cast<size_t>(block) * nBins);
  // The sizes of a block fit int; the output's row length is checked against BLAS's int.
  if (frames > INT32_MAX) throw std::invalid_argument("a mel spectrogram of too many frames");
  const auto T = static_cast<int>(frames);
  for (int64_t first = 0; first < frames; first += block) {
    const auto count = static_cast<int>(std::min(block, frames - first));
    windowFrames(audio, first, count, windowed.data());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, 2 * nBins, nFFT, 1.0f, windowed.data(), nFFT, dft_.data(),
                nFFT, 0.0f, spectrum.data(), 2 * nBins);
    for (int f = 0; f < count; ++f) {
      const float* re = spectrum.data() + static_cast<size_t>(f) * 2 * nBins;
      const float* im = re + nBins;
      float* row = power.data() + static_cast<size_t>(f) * nBins;
      for (int k = 0; k < nBins; ++k) row[k] = re[k] * re[k] + im[k] * im[k];
    }
    // This block's columns of the band-major [nMels x T] output = bank [nMels x 201] x power^T.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, options_.nMels, count, nBins, 1.0f, melFilterbankFlat_.data(),
                nBins, power.data(), nBins, 0.0f, out.data() + first, T);
  }
  float peak = -FLT_MAX;
  for (float& v : out) {
    v = std::log10(std::clamp(v, 1e-10f, FLT_MAX));
    peak = std::max(peak, v);
  }
  const float floor = peak - 8.0f;
  for (float& v : out) v = (std::max(v, floor) + 4.0f) / 4.0f;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& audio) const {
  const int64_t frames = frameCount(static_cast<int64_t>(audio.size()));
  if (frames == 0) return {};
  std::vector<float> flat(static_cast<size_t>(options_.nMels * frames));
  compute(audio, flat);
  std::vector<std::vector<float>> rows(options_.nMels);
  for (int b = 0; b < options_.nMels; ++b)
    rows[b].assign(flat.begin() + b * frames, flat.begin() + (b + 1) * frames);
  return rows;
}

}  // namespace platform::features
