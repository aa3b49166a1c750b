#pragma once
// Forward real-input DFT of a fixed even length (libavutil's av_tx), unnormalised:
// X[k] = sum_n x[n] e^{-2 pi i k n / N} for k = 0 ... N/2.
// One instance per thread: transforms share the instance's aligned scratch buffers.

#include <complex>
#include <cstddef>
#include <memory>
#include <string_view>

#include "Platform/Common/Error.hpp"

namespace platform::media {

enum class FftErrc { kSetupFailed };
std::string_view Message(FftErrc code);
using FftError = platform::Error<FftErrc>;

class RealFft {
 public:
  // Throws FftError when no transform of that length can be made (odd or below 2).
  explicit RealFft(std::size_t length);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t length() const { return length_; }
  std::size_t bins() const { return length_ / 2 + 1; }

  // input: length() samples; output: bins() values.
  void forward(const float* input, std::complex<float>* output);
  // power[k] = re^2 + im^2 of forward(); power: bins() values.
  void powerSpectrum(const float* input, float* power);

 private:
  struct Impl;
  void run(const float* input);
  std::size_t length_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media
