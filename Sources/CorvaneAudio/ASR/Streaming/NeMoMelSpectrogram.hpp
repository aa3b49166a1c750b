#pragma once
// 128-band log-mel features of 16 kHz mono audio as the NeMo-trained streaming models expect them:
// pre-emphasis 0.97, centred framing with 256 zeros on each side, a symmetric 400-sample Hann
// window centred in a 512-point DFT, a Slaney mel bank with Slaney area normalisation, and
// ln(energy + 2^-24). No dithering, no per-feature normalisation. All arithmetic in float.
//
// Not safe for concurrent calls of computeFlat/computeFlatTransposed: they share scratch buffers.
// Each owner keeps its own instance and serialises its calls.

#include <cstddef>
#include <vector>

#include "CorvaneAudio/Shared/PackageDefaults.hpp"
#include "Platform/Media/RealFft.hpp"

namespace corvane {

class NeMoMelSpectrogram {
 public:
  struct FlatResult {
    std::vector<float> mel;  // computeFlat: band-major 128 x numFrames; computeFlatTransposed: numFrames x 128
    int melLength = 0;       // valid frames
    int numFrames = 0;
  };
  struct NestedResult {
    std::vector<std::vector<std::vector<float>>> mel;  // 1 x 128 x numFrames, or empty
    int melLength = 0;
  };

  // The package-wide values, so that the front end and its defaults table cannot drift apart.
  using Defaults = defaults::NeMoMelSpectrogram;
  static constexpr int sampleRate = Defaults::sampleRate;
  static constexpr int nFFT = Defaults::nFFT;
  static constexpr int hopLength = Defaults::hopLength;
  static constexpr int winLength = Defaults::winLength;
  static constexpr int nMels = Defaults::nMels;
  static constexpr float fMin = Defaults::fMin;
  static constexpr float fMax = Defaults::fMax;
  static constexpr float preemph = Defaults::preemph;
  static constexpr float logZeroGuard = Defaults::logZeroGuard;  // 2^-24
  static constexpr float logZero = Defaults::logZero;

  NeMoMelSpectrogram();

  // lastAudioSample is the sample just before `audio` in the stream (0 at its start).
  // numFrames = floor((L + 112) / 160) + 1 frames; an empty input gives the one frame of the padding.
  FlatResult computeFlat(const std::vector<float>& audio, float lastAudioSample = 0.0f);
  // numFrames = floor(L / 160); below 160 samples: 128 zeros, melLength 0, numFrames 1.
  FlatResult computeFlatTransposed(const std::vector<float>& audio, float lastAudioSample = 0.0f);
  // Plain framing without pre-emphasis or centring, ln(max(energy, 1e-10)); touches no scratch.
  NestedResult compute(const std::vector<float>& audio) const;

  const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
  const std::vector<float>& getHannWindow() const { return hannWindow_; }

  static std::vector<float> createHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                             float fMax);

 private:
  std::vector<float> preEmphasisedPadded(const std::vector<float>& audio, float lastAudioSample) const;
  // Windows frame t of the padded signal into frame_, then fills bandEnergy_.
  void frameBandEnergies(const std::vector<float>& padded, std::size_t audioLength, int t);
  static std::vector<float> powerSpectrumOf(platform::media::RealFft& fft, const std::vector<float>& frame);

  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;  // band m, bin k at m * 257 + k
  // The non-zero span of each band's row: [bandFirst_[m], bandEnd_[m]).
  std::vector<int> bandFirst_;
  std::vector<int> bandEnd_;
  platform::media::RealFft fft_;
  std::vector<float> frame_;
  std::vector<float> powerSpec_;
  std::vector<float> bandEnergy_;
};

}  // namespace corvane
