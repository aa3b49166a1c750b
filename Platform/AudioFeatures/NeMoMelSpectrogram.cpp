#include "Platform/AudioFeatures/NeMoMelSpectrogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform::features {

namespace {

constexpr int kBins = NeMoMelSpectrogram::nFFT / 2 + 1;
// Where the 400-sample window sits inside the 512-sample frame.
constexpr int kWindowOffset = (NeMoMelSpectrogram::nFFT - NeMoMelSpectrogram::winLength) / 2;
constexpr int kPad = NeMoMelSpectrogram::nFFT / 2;

// Slaney mel scale in float, with the constants rounded as the reference models used them.
constexpr float kLinearHzPerMel = 66.666664f;    // 200 / 3
constexpr float kLogStep = 0.068751775f;         // ln(6.4) / 27
const float kMinLogMel = std::bit_cast<float>(uint32_t{0x41700001});  // 1000 / 66.666664 = 15.000001

float hzToMel(float hz) {
  if (hz >= 1000.0f) return std::log(hz / 1000.0f) / kLogStep + kMinLogMel;
  return hz / kLinearHzPerMel;
}

float melToHz(float mel) {
  if (mel >= kMinLogMel) return std::exp((mel - kMinLogMel) * kLogStep) * 1000.0f;
  return mel * kLinearHzPerMel;
}

}  // namespace

std::vector<float> NeMoMelSpectrogram::createHannWindow(int length, bool periodic) {
  if (length <= 0) return {};
  // One ulp below the float nearest 2 pi, as the reference front end has it.
  const float twoPi = std::bit_cast<float>(uint32_t{0x40C90FDA});
  const float d = static_cast<float>(periodic ? length : length - 1);
  std::vector<float> w(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    w[static_cast<std::size_t>(i)] = (1.0f - std::cos((static_cast<float>(i) * twoPi) / d)) * 0.5f;
  }
  return w;
}

std::vector<std::vector<float>> NeMoMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                        float fMin, float fMax) {
  const float melMin = hzToMel(fMin);
  const float melMax = hzToMel(fMax);
  std::vector<float> points(static_cast<std::size_t>(nMels) + 2);
  for (int i = 0; i < nMels + 2; ++i) {
    points[static_cast<std::size_t>(i)] =
        melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
  }
  const int bins = nFFT / 2 + 1;
  std::vector<float> freq(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) {
    freq[static_cast<std::size_t>(k)] = (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);
  }
  std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins)));
  for (int m = 0; m < nMels; ++m) {
    const float lower = points[static_cast<std::size_t>(m)];
    const float centre = points[static_cast<std::size_t>(m) + 1];
    const float upper = points[static_cast<std::size_t>(m) + 2];
    const float enorm = 2.0f / (upper - lower);
    auto& row = bank[static_cast<std::size_t>(m)];
    for (int k = 0; k < bins; ++k) {
      const float f = freq[static_cast<std::size_t>(k)];
      if (lower <= f && f < centre) {
        row[static_cast<std::size_t>(k)] = (enorm * (f - lower)) / (centre - lower);
      } else if (centre <= f && f <= upper) {
        row[static_cast<std::size_t>(k)] = (enorm * (upper - f)) / (upper - centre);
      }
    }
  }
  return bank;
}

namespace {

int checkedBands(int nMels) {
  if (nMels < 1 || nMels > NeMoMelSpectrogram::maxMels)
    throw std::invalid_argument("a NeMo log-mel has 1 to " + std::to_string(NeMoMelSpectrogram::maxMels) +
                                " bands, not " + std::to_string(nMels));
  return nMels;
}

}  // namespace

NeMoMelSpectrogram::NeMoMelSpectrogram(int nMels)
    : nMels_(checkedBands(nMels)),
      hannWindow_(createHannWindow(winLength, false)),
      melFilterbank_(createMelFilterbank(nFFT, nMels, sampleRate, fMin, fMax)),
      fft_(nFFT),
      frame_(nFFT, 0.0f),
      powerSpec_(kBins, 0.0f),
      bandEnergy_(static_cast<std::size_t>(nMels), 0.0f) {
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * kBins);
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    // Each triangle covers a few bins; multiplying only those gives the same sums.
    int first = 0;
    while (first < kBins && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
    int end = kBins;
    while (end > first && row[static_cast<std::size_t>(end) - 1] == 0.0f) --end;
    bandFirst_.push_back(first);
    bandEnd_.push_back(end);
  }
}

std::vector<float> NeMoMelSpectrogram::preEmphasisedPadded(const std::vector<float>& audio,
                                                          float lastAudioSample) const {
  const std::size_t length = audio.size();
  std::vector<float> padded(length + nFFT, 0.0f);
  // An empty chunk has nothing to pre-emphasise: its frame is the zero padding alone.
  if (length == 0) return padded;
  float* out = padded.data() + kPad;
  out[0] = audio[0] - preemph * lastAudioSample;
  for (std::size_t i = 1; i < length; ++i) out[i] = audio[i] - preemph * audio[i - 1];
  return padded;
}

void NeMoMelSpectrogram::frameBandEnergies(const std::vector<float>& padded, std::size_t audioLength, int t) {
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  const auto start = static_cast<std::ptrdiff_t>(t) * hopLength + kWindowOffset;
  const auto total = static_cast<std::ptrdiff_t>(audioLength) + nFFT;
  const std::ptrdiff_t n = std::min<std::ptrdiff_t>(winLength, total - start);
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    frame_[static_cast<std::size_t>(kWindowOffset + j)] =
        padded[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
  }
  fft_.powerSpectrum(frame_.data(), powerSpec_.data());
  for (int m = 0; m < nMels_; ++m) {
    const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * kBins;
    float sum = 0.0f;
    for (int k = bandFirst_[static_cast<std::size_t>(m)]; k < bandEnd_[static_cast<std::size_t>(m)]; ++k) {
      sum += row[k] * powerSpec_[static_cast<std::size_t>(k)];
    }
    bandEnergy_[static_cast<std::size_t>(m)] = sum;
  }
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(const std::vector<float>& audio,
                                                               float lastAudioSample) {
  const std::size_t length = audio.size();
  const auto padded = preEmphasisedPadded(audio, lastAudioSample);
  const int numFrames = static_cast<int>((length + nFFT - winLength) / hopLength) + 1;
  FlatResult result;
  result.mel.resize(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(numFrames));
  for (int t = 0; t < numFrames; ++t) {
    frameBandEnergies(padded, length, t);
    for (int m = 0; m < nMels_; ++m) {
      result.mel[static_cast<std::size_t>(m) * numFrames + t] =
          std::log(bandEnergy_[static_cast<std::size_t>(m)] + logZeroGuard);
    }
  }
  result.melLength = numFrames;
  result.numFrames = numFrames;
  return result;
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlatTransposed(const std::vector<float>& audio,
                                                                         float lastAudioSample) {
  const std::size_t length = audio.size();
  FlatResult result;
  if (length < static_cast<std::size_t>(hopLength)) {
    result.mel.assign(static_cast<std::size_t>(nMels_), 0.0f);
    result.melLength = 0;
    result.numFrames = 1;
    return result;
  }
  const auto padded = preEmphasisedPadded(audio, lastAudioSample);
  const int numFrames = static_cast<int>(length / hopLength);
  result.mel.resize(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(numFrames));
  for (int t = 0; t < numFrames; ++t) {
    frameBandEnergies(padded, length, t);
    float* out = result.mel.data() + static_cast<std::size_t>(t) * nMels_;
    for (int m = 0; m < nMels_; ++m) out[m] = std::log(bandEnergy_[static_cast<std::size_t>(m)] + logZeroGuard);
  }
  result.melLength = numFrames;
  result.numFrames = numFrames;
  return result;
}

std::vector<float> NeMoMelSpectrogram::powerSpectrumOf(platform::media::RealFft& fft, const std::vector<float>& frame) {
  std::vector<float> power(kBins);
  fft.powerSpectrum(frame.data(), power.data());
  return power;
}

NeMoMelSpectrogram::NestedResult NeMoMelSpectrogram::compute(const std::vector<float>& audio) const {
  NestedResult result;
  const auto length = static_cast<std::ptrdiff_t>(audio.size());
  if (length == 0) return result;
  const std::ptrdiff_t numFrames = (length - winLength) / hopLength + 1;  // truncates toward zero
  if (numFrames < 1) return result;
  std::vector<std::vector<float>> bands(static_cast<std::size_t>(nMels_), std::vector<float>(static_cast<std::size_t>(numFrames)));
  std::vector<float> frame(nFFT);
  // Its own transform, so this path shares nothing with the flat ones.
  platform::media::RealFft fft(nFFT);
  for (std::ptrdiff_t t = 0; t < numFrames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (std::ptrdiff_t j = 0; j < winLength && t * hopLength + j < length; ++j) {
      frame[static_cast<std::size_t>(j)] =
          audio[static_cast<std::size_t>(t * hopLength + j)] * hannWindow_[static_cast<std::size_t>(j)];
    }
    const auto power = powerSpectrumOf(fft, frame);
    for (int m = 0; m < nMels_; ++m) {
      const auto& row = melFilterbank_[static_cast<std::size_t>(m)];
      float energy = 0.0f;
      for (int k = 0; k < kBins; ++k) energy += row[static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
      bands[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] =
          std::isnan(energy) ? energy : std::log(std::max(energy, 1e-10f));
    }
  }
  result.mel.push_back(std::move(bands));
  result.melLength = static_cast<int>(numFrames);
  return result;
}

void NeMoMelSpectrogram::normalizePerFeature(std::span<float> bandMajor, int bands, int frames, int validFrames) {
  constexpr double kGuard = 1e-5;
  validFrames = std::clamp(validFrames, 0, frames);
  for (int m = 0; m < bands; ++m) {
    float* row = bandMajor.data() + static_cast<std::size_t>(m) * static_cast<std::size_t>(frames);
    if (validFrames < 2) {
      std::fill(row, row + frames, 0.0f);
      continue;
    }
    double sum = 0;
    for (int t = 0; t < validFrames; ++t) sum += row[t];
    const double mean = sum / validFrames;
    double squares = 0;
    for (int t = 0; t < validFrames; ++t) squares += (row[t] - mean) * (row[t] - mean);
    const double scale = 1.0 / (std::sqrt(squares / (validFrames - 1)) + kGuard);
    for (int t = 0; t < validFrames; ++t) row[t] = static_cast<float>((row[t] - mean) * scale);
    std::fill(row + validFrames, row + frames, 0.0f);
  }
}

}  // namespace platform::features

