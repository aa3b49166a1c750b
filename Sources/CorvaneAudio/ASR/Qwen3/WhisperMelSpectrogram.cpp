#include "CorvaneAudio/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include <cblas.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace corvane {
namespace {

float melOf(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }

}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(nFFT), melFilterbankFlat_(static_cast<size_t>(nMels) * nBins), dftCos_(static_cast<size_t>(nBins) * nFFT),
      dftSin_(static_cast<size_t>(nBins) * nFFT) {
  for (int n = 0; n < nFFT; ++n) {
    hannWindow_[n] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / static_cast<float>(nFFT)));
  }

  std::vector<float> binHz(nBins);
  for (int k = 0; k < nBins; ++k) binHz[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
  const float m0 = melOf(0.0f);
  const float m1 = melOf(8000.0f);
  std::vector<float> edges(nMels + 2);
  for (int i = 0; i < nMels + 2; ++i) {
    const float mel = m0 + (m1 - m0) * static_cast<float>(i) / static_cast<float>(nMels + 1);
    edges[i] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  for (int b = 0; b < nMels; ++b) {
    const float lower = edges[b + 1] - edges[b];
    const float upper = edges[b + 2] - edges[b + 1];
    const float norm = 2.0f / (edges[b + 2] - edges[b]);
    for (int k = 0; k < nBins; ++k) {
      const float rising = (binHz[k] - edges[b]) / lower;
      const float falling = (edges[b + 2] - binHz[k]) / upper;
      melFilterbankFlat_[static_cast<size_t>(b) * nBins + k] = std::max(0.0f, std::min(rising, falling)) * norm;
    }
  }

  const float c = -0.015707964f;  // -2 pi / 400
  for (int k = 0; k < nBins; ++k) {
    for (int n = 0; n < nFFT; ++n) {
      const float theta = (static_cast<float>(k) * c) * static_cast<float>(n);
      dftCos_[static_cast<size_t>(k) * nFFT + n] = std::cos(theta);
      dftSin_[static_cast<size_t>(k) * nFFT + n] = std::sin(theta);
    }
  }
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& audio) const {
  const size_t count = audio.size();
  if (count < static_cast<size_t>(hopLength)) return {};
  const size_t frames = count / hopLength;

  // All frames at once: windowed frames [T x 400] times the DFT tables.
  std::vector<float> windowed(frames * nFFT, 0.0f);
  for (size_t t = 0; t < frames; ++t) {
    const size_t start = t * hopLength;
    const size_t available = std::min<size_t>(nFFT, count - start);
    float* row = windowed.data() + t * nFFT;
    for (size_t n = 0; n < available; ++n) row[n] = audio[start + n] * hannWindow_[n];
  }
  std::vector<float> re(frames * nBins);
  std::vector<float> im(frames * nBins);
  const auto T = static_cast<int>(frames);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, nBins, nFFT, 1.0f, windowed.data(), nFFT, dftCos_.data(), nFFT,
              0.0f, re.data(), nBins);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, nBins, nFFT, 1.0f, windowed.data(), nFFT, dftSin_.data(), nFFT,
              0.0f, im.data(), nBins);
  for (size_t i = 0; i < re.size(); ++i) re[i] = re[i] * re[i] + im[i] * im[i];
  // Mel energies, band-major [128 x T] = filter bank [128 x 201] x power^T.
  std::vector<float> mel(static_cast<size_t>(nMels) * frames);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels, T, nBins, 1.0f, melFilterbankFlat_.data(), nBins, re.data(),
              nBins, 0.0f, mel.data(), T);

  float peak = -FLT_MAX;
  for (float& v : mel) {
    v = std::log10(std::clamp(v, 1e-10f, FLT_MAX));
    peak = std::max(peak, v);
  }
  const float floor = peak - 8.0f;
  std::vector<std::vector<float>> rows(nMels, std::vector<float>(frames));
  for (int b = 0; b < nMels; ++b) {
    for (size_t t = 0; t < frames; ++t) {
      rows[b][t] = (std::max(mel[static_cast<size_t>(b) * frames + t], floor) + 4.0f) / 4.0f;
    }
  }
  return rows;
}

Qwen3RoPE::Qwen3RoPE()
    : invFreq_(headDim / 2), cosTable_(static_cast<size_t>(maxPosition * headDim)), sinTable_(static_cast<size_t>(maxPosition * headDim)) {
  for (int64_t j = 0; j < headDim / 2; ++j) {
    invFreq_[j] = 1.0f / std::pow(1000000.0f, static_cast<float>(2 * j) * (1.0f / static_cast<float>(headDim)));
  }
  for (int64_t p = 0; p < maxPosition; ++p) computeRow(p, &cosTable_[p * headDim], &sinTable_[p * headDim]);
}

void Qwen3RoPE::computeRow(int64_t position, float* cosOut, float* sinOut) const {
  const int64_t half = headDim / 2;
  for (int64_t j = 0; j < half; ++j) {
    const float angle = invFreq_[j] * static_cast<float>(position);
    cosOut[j] = cosOut[j + half] = std::cos(angle);
    sinOut[j] = sinOut[j + half] = std::sin(angle);
  }
}

Qwen3RoPE::Rows Qwen3RoPE::computeRange(int64_t startPosition, int64_t count) const {
  count = std::max<int64_t>(count, 0);
  Rows rows{std::vector<float>(static_cast<size_t>(count * headDim)), std::vector<float>(static_cast<size_t>(count * headDim))};
  const bool fromTable = startPosition >= 0 && startPosition + count <= maxPosition;
  for (int64_t i = 0; i < count; ++i) {
    if (fromTable) {
      std::copy_n(&cosTable_[(startPosition + i) * headDim], headDim, &rows.cos[i * headDim]);
      std::copy_n(&sinTable_[(startPosition + i) * headDim], headDim, &rows.sin[i * headDim]);
    } else {
      computeRow(startPosition + i, &rows.cos[i * headDim], &rows.sin[i * headDim]);
    }
  }
  return rows;
}

void Qwen3RoPE::fill(int64_t position, float* cosOut, float* sinOut) const {
  if (position >= 0 && position < maxPosition) {
    std::copy_n(&cosTable_[position * headDim], headDim, cosOut);
    std::copy_n(&sinTable_[position * headDim], headDim, sinOut);
  } else {
    computeRow(position, cosOut, sinOut);
  }
}

}  // namespace corvane
