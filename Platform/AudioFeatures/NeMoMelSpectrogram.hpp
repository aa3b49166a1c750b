#pragma once
// Log-mel features of 16 kHz mono audio as NeMo-trained models expect them: pre-emphasis 0.97,
// centred framing with 256 zeros on each side, a symmetric 400-sample Hann window centred in a
// 512-point DFT, a Slaney mel bank (0 to 8 kHz) with Slaney area normalisation, and
// ln(energy + 2^-24). No dithering. All arithmetic in float. The band count is the model's (128
// for the transducers and the diarizer, 80 for the CTC models); models that were trained on
// normalised features take normalizePerFeature() of the result.
//
// Not safe for concurrent calls of computeFlat/computeFlatTransposed: they share scratch buffers.
// Each owner keeps its own instance and serialises its calls.

#include <cstddef>
#include <span>
#include <vector>

#include "Platform/Media/RealFft.hpp"

namespace platform::features {

class NeMoMelSpectrogram {
 public:
  struct FlatResult {
    std::vector<float> mel;  // computeFlat: band-major nMels x numFrames; computeFlatTransposed: numFrames x nMels
    int melLength = 0;       // valid frames
    int numFrames = 0;
  };
  struct NestedResult {
    std::vector<std::vector<std::vector<float>>> mel;  // 1 x nMels x numFrames, or empty
    int melLength = 0;
  };

  static constexpr int sampleRate = 16000;
  static constexpr int nFFT = 512;
  static constexpr int hopLength = 160;
  static constexpr int winLength = 400;
  static constexpr float fMin = 0.0f;
  static constexpr float fMax = 8000.0f;
  static constexpr float preemph = 0.97f;
  static constexpr float logZeroGuard = 0x1p-24f;  // 5.9604645e-8, bits 0x33800000
  static constexpr int maxMels = 256;

  // Throws std::invalid_argument for a band count outside [1, maxMels].
  explicit NeMoMelSpectrogram(int nMels);

  int bands() const { return nMels_; }

  // lastAudioSample is the sample just before `audio` in the stream (0 at its start).
  // numFrames = floor((L + 112) / 160) + 1 frames; an empty input gives the one frame of the padding.
  FlatResult computeFlat(const std::vector<float>& audio, float lastAudioSample = 0.0f);
  // numFrames = floor(L / 160); below 160 samples: nMels zeros, melLength 0, numFrames 1.
  FlatResult computeFlatTransposed(const std::vector<float>& audio, float lastAudioSample = 0.0f);
  // Plain framing without pre-emphasis or centring, ln(max(energy, 1e-10)); touches no scratch.
  NestedResult compute(const std::vector<float>& audio) const;

  // Band-major features [bands x frames] normalised band by band over the first `validFrames`
  // frames, as NeMo's "per_feature" normalisation: (x - mean) / (std + 1e-5), the standard
  // deviation with validFrames - 1; frames from `validFrames` on become 0. Fewer than two valid
  // frames have no spread: theirs become 0 too.
  static void normalizePerFeature(std::span<float> bandMajor, int bands, int frames, int validFrames);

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

  int nMels_;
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

}  // namespace platform::features
