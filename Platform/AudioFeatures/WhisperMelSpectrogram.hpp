#pragma once
// The Whisper-style log-mel spectrogram of 16 kHz mono audio: 400-sample periodic Hann frames
// every 160 samples, a direct DFT against precomputed tables, a Slaney-normalised mel bank up to
// 8 kHz, a base-10 logarithm floored 8 below the spectrogram's maximum, then (x + 4) / 4.
//
// Two models take it, framed differently:
// - the Qwen3 audio encoder: frame t starts at sample 160 t (the last frames read zeros past the
//   end), bands evenly spaced on 2595 log10(1 + f / 700), all arithmetic in float;
// - Whisper's own checkpoints, trained on frames centred on sample 160 t (the audio reflected at
//   both ends, the frame centred on the end dropped), bands evenly spaced on the Slaney scale
//   (linear below 1 kHz, logarithmic above), the bank built in double.
// Either way a recording of n samples gives floor(n / 160) frames.
//
// Frames are transformed a block at a time, so scratch memory stays the same however long the
// audio is; only the output grows. Immutable after construction: compute() may run on several
// threads at once.

#include <cstdint>
#include <span>
#include <vector>

namespace platform::features {

enum class MelScale { htk, slaney };
enum class MelFraming { fromStart, centred };

struct MelOptions {
  int nMels = 128;
  MelScale scale = MelScale::htk;
  MelFraming framing = MelFraming::fromStart;
  bool operator==(const MelOptions&) const = default;

  static MelOptions qwen3() { return {}; }
  static MelOptions whisper(int nMels) { return {nMels, MelScale::slaney, MelFraming::centred}; }
};

class WhisperMelSpectrogram {
 public:
  static constexpr int nFFT = 400;
  static constexpr int hopLength = 160;
  static constexpr int sampleRate = 16000;
  static constexpr int nBins = nFFT / 2 + 1;  // 201
  static constexpr int maxMels = 512;

  // Throws std::invalid_argument for a band count outside [1, maxMels].
  explicit WhisperMelSpectrogram(MelOptions options = MelOptions::qwen3());

  const MelOptions& options() const { return options_; }
  int nMels() const { return options_.nMels; }
  static int64_t frameCount(int64_t samples) { return samples < 0 ? 0 : samples / hopLength; }

  // Band-major [nMels x frameCount(audio.size())] into `out`, which must hold exactly that many
  // values (std::invalid_argument otherwise). No frames: nothing is written.
  void compute(std::span<const float> audio, std::span<float> out) const;
  // nMels rows (bands) of frameCount(n) values; empty below 160 samples.
  std::vector<std::vector<float>> compute(const std::vector<float>& audio) const;

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }  // band-major nMels x 201

 private:
  // Windowed frames [first, first + count) into rows of nFFT values.
  void windowFrames(std::span<const float> audio, int64_t first, int64_t count, float* rows) const;

  MelOptions options_;
  std::vector<float> hannWindow_;
  std::vector<float> melFilterbankFlat_;
  std::vector<float> dft_;  // bin-major: 201 cosine rows of 400, then 201 sine rows
};

}  // namespace platform::features
