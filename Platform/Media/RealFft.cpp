#include "Platform/Media/RealFft.hpp"

#include <cstring>
#include <string>

#include "Platform/Common/CHandle.hpp"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace platform::media {

std::string_view Message(FftErrc code) {
  switch (code) {
    case FftErrc::kSetupFailed: return "Failed to set up the DFT";
  }
  return "DFT error";
}

namespace {
void freeTx(AVTXContext* c) { av_tx_uninit(&c); }
struct AvFree {
  void operator()(void* p) const noexcept { av_free(p); }
};
}  // namespace

struct RealFft::Impl {
  platform::CHandle<AVTXContext, &freeTx> context;
  av_tx_fn transform = nullptr;
  // av_tx wants buffers aligned for the widest SIMD it uses.
  std::unique_ptr<float, AvFree> in;
  std::unique_ptr<AVComplexFloat, AvFree> out;
};

RealFft::RealFft(std::size_t length) : length_(length), impl_(std::make_unique<Impl>()) {
  if (length < 2 || length % 2 != 0 || length > (std::size_t{1} << 24)) {
    throw FftError(FftErrc::kSetupFailed, "length " + std::to_string(length));
  }
  AVTXContext* raw = nullptr;
  const float scale = 1.0f;
  const int error = av_tx_init(&raw, &impl_->transform, AV_TX_FLOAT_RDFT, 0, static_cast<int>(length), &scale, 0);
  impl_->context.reset(raw);
  // Zeroed with room past the ends, for the transform's whole-vector kernels.
  impl_->in.reset(static_cast<float*>(av_mallocz((length + 16) * sizeof(float))));
  impl_->out.reset(static_cast<AVComplexFloat*>(av_mallocz((length / 2 + 16) * sizeof(AVComplexFloat))));
  if (error < 0 || !raw || !impl_->in || !impl_->out) {
    throw FftError(FftErrc::kSetupFailed, "length " + std::to_string(length));
  }
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::run(const float* input) {
  std::memcpy(impl_->in.get(), input, length_ * sizeof(float));
  impl_->transform(impl_->context.get(), impl_->out.get(), impl_->in.get(), sizeof(float));
  // The DC and Nyquist bins of a real signal are real; the transform may leave their imaginary
  // parts unwritten.
  impl_->out.get()[0].im = 0.0f;
  impl_->out.get()[length_ / 2].im = 0.0f;
}

void RealFft::forward(const float* input, std::complex<float>* output) {
  run(input);
  static_assert(sizeof(AVComplexFloat) == sizeof(std::complex<float>));
  std::memcpy(static_cast<void*>(output), impl_->out.get(), bins() * sizeof(AVComplexFloat));
}

void RealFft::powerSpectrum(const float* input, float* power) {
  run(input);
  const AVComplexFloat* x = impl_->out.get();
  const std::size_t n = bins();
  for (std::size_t k = 0; k < n; ++k) power[k] = x[k].re * x[k].re + x[k].im * x[k].im;
}

}  // namespace platform::media
