#pragma once
// 128-band log-mel features of 16 kHz mono audio as the NeMo-trained streaming models expect them
// (Platform/AudioFeatures/NeMoMelSpectrogram.hpp): no per-feature normalisation.
//
// Not safe for concurrent calls of computeFlat/computeFlatTransposed: they share scratch buffers.
// Each owner keeps its own instance and serialises its calls.

#include "CorvaneAudio/Shared/PackageDefaults.hpp"
#include "Platform/AudioFeatures/NeMoMelSpectrogram.hpp"

namespace corvane {

class NeMoMelSpectrogram : public platform::features::NeMoMelSpectrogram {
  using Base = platform::features::NeMoMelSpectrogram;

 public:
  // The package-wide values, so that the front end and its defaults table cannot drift apart.
  using Defaults = defaults::NeMoMelSpectrogram;
  static constexpr int nMels = Defaults::nMels;
  static constexpr float logZero = Defaults::logZero;
  static_assert(Defaults::sampleRate == Base::sampleRate && Defaults::nFFT == Base::nFFT &&
                Defaults::hopLength == Base::hopLength && Defaults::winLength == Base::winLength &&
                Defaults::fMin == Base::fMin && Defaults::fMax == Base::fMax && Defaults::preemph == Base::preemph &&
                Defaults::logZeroGuard == Base::logZeroGuard);

  NeMoMelSpectrogram() : Base(nMels) {}
};

}  // namespace corvane
