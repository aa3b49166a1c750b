#include "Platform/Media/Resampler.hpp"

#include <string>
#include <vector>

#include "Platform/Media/SwrSetup.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace platform::media {

std::string_view Message(ResamplerErrc code) {
  switch (code) {
    case ResamplerErrc::kInvalidFormat: return "Invalid audio format for resampling";
    case ResamplerErrc::kSetupFailed: return "Failed to set up the resampler";
    case ResamplerErrc::kConversionFailed: return "Resampling failed";
  }
  return "Resampler error";
}

namespace detail {

SwrPtr makeSwr(int inRate, int inChannels, AVSampleFormat inFormat, int outRate, int outChannels, int& error) {
  AVChannelLayout inLayout{};
  AVChannelLayout outLayout{};
  av_channel_layout_default(&inLayout, inChannels);
  av_channel_layout_default(&outLayout, outChannels);
  SwrContext* raw = nullptr;
  error = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout, inFormat, inRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  SwrPtr swr(raw);
  if (error < 0) return nullptr;

  // matrix[out * inChannels + in]; left empty for libswresample's layout-based default.
  std::vector<double> matrix;
  if (outChannels == 1) {
    matrix.assign(static_cast<std::size_t>(inChannels), 1.0 / inChannels);
  } else if (inChannels == 1) {
    matrix.assign(static_cast<std::size_t>(outChannels), 1.0);
  } else if (inChannels == outChannels) {
    matrix.assign(static_cast<std::size_t>(inChannels) * inChannels, 0.0);
    for (int c = 0; c < inChannels; ++c) matrix[static_cast<std::size_t>(c) * inChannels + c] = 1.0;
  }
  if (!matrix.empty()) {
    error = swr_set_matrix(swr.get(), matrix.data(), inChannels);
    if (error < 0) return nullptr;
  }
  error = swr_init(swr.get());
  if (error < 0) return nullptr;
  return swr;
}

}  // namespace detail

namespace {

std::string avErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

bool valid(const AudioFormat& f) { return f.sampleRate > 0 && f.channels > 0 && f.channels <= 64; }

// Runs one swr_convert call and appends its output; a null input drains the filter.
void convertInto(SwrContext* swr, int outChannels, const float* in, int frames, std::vector<float>& out) {
  const int capacity = swr_get_out_samples(swr, frames);
  if (capacity < 0) throw ResamplerError(ResamplerErrc::kConversionFailed, avErrorText(capacity));
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(capacity) * outChannels);
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + old);
  const auto* src = reinterpret_cast<const uint8_t*>(in);
  const int produced = swr_convert(swr, &dst, capacity, in ? &src : nullptr, in ? frames : 0);
  if (produced < 0) {
    out.resize(old);
    throw ResamplerError(ResamplerErrc::kConversionFailed, avErrorText(produced));
  }
  out.resize(old + static_cast<std::size_t>(produced) * outChannels);
}

}  // namespace

struct Resampler::Impl {
  detail::SwrPtr swr;
};

Resampler::Resampler(AudioFormat input, AudioFormat output) : input_(input), output_(output) {
  if (!valid(input) || !valid(output)) {
    throw ResamplerError(ResamplerErrc::kInvalidFormat,
                         std::to_string(input.sampleRate) + " Hz x " + std::to_string(input.channels) + " -> " +
                             std::to_string(output.sampleRate) + " Hz x " + std::to_string(output.channels));
  }
  int error = 0;
  auto swr = detail::makeSwr(input.sampleRate, input.channels, AV_SAMPLE_FMT_FLT, output.sampleRate,
                             output.channels, error);
  if (!swr) throw ResamplerError(ResamplerErrc::kSetupFailed, avErrorText(error));
  impl_ = std::make_unique<Impl>(Impl{std::move(swr)});
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

void Resampler::process(const float* interleaved, std::size_t frames, std::vector<float>& out) {
  // swr_convert counts in int; feed very long buffers in pieces.
  constexpr std::size_t kPiece = 1 << 20;
  while (frames > 0) {
    const std::size_t n = frames < kPiece ? frames : kPiece;
    convertInto(impl_->swr.get(), output_.channels, interleaved, static_cast<int>(n), out);
    interleaved += n * static_cast<std::size_t>(input_.channels);
    frames -= n;
  }
}

void Resampler::flush(std::vector<float>& out) {
  for (;;) {
    const std::size_t before = out.size();
    convertInto(impl_->swr.get(), output_.channels, nullptr, 0, out);
    if (out.size() == before) break;
  }
}

std::vector<float> Resampler::convert(std::span<const float> interleaved, AudioFormat input, AudioFormat output) {
  Resampler resampler(input, output);
  std::vector<float> out;
  const std::size_t frames = input.channels > 0 ? interleaved.size() / static_cast<std::size_t>(input.channels) : 0;
  out.reserve(static_cast<std::size_t>(
                  static_cast<double>(frames) * output.sampleRate / input.sampleRate + 64) *
              static_cast<std::size_t>(output.channels));
  resampler.process(interleaved.data(), frames, out);
  resampler.flush(out);
  return out;
}

}  // namespace platform::media
