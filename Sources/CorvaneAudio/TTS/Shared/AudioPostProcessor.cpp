#include "CorvaneAudio/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace corvane::AudioPostProcessor {

namespace {
constexpr float kTwoPi = 6.283185f;
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);  // NaN compares false: no de-essing
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (kTwoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float alpha = rc / (rc + dt);
  float previousInput = samples[0];
  float previousOutput = 0.0f;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float y = alpha * (previousOutput + samples[i] - previousInput);
    previousInput = samples[i];
    samples[i] = y;
    previousOutput = y;
  }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
  if (samples.size() < 3) return;
  const float a = std::pow(10.0f, reductionDb / 40.0f);
  const float w0 = kTwoPi * cutoffHz / sampleRate;
  const float c = std::cos(w0);
  const float s = std::sin(w0);
  const float alpha = s / 1.414f;
  const float k = 2.0f * std::sqrt(a) * alpha;
  const float a0 = (a + 1) - (a - 1) * c + k;
  const float b0 = a * ((a + 1) + (a - 1) * c + k) / a0;
  const float b1 = -2 * a * ((a - 1) + (a + 1) * c) / a0;
  const float b2 = a * ((a + 1) + (a - 1) * c - k) / a0;
  const float a1 = 2 * ((a - 1) - (a + 1) * c) / a0;
  const float a2 = ((a + 1) - (a - 1) * c - k) / a0;
  float z1 = 0.0f;
  float z2 = 0.0f;
  for (float& x : samples) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    x = y;
  }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (kTwoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float alpha = dt / (rc + dt);
  float y = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    y = (1.0f - alpha) * y + alpha * samples[i];
    samples[i] = y;
  }
}

}  // namespace corvane::AudioPostProcessor
