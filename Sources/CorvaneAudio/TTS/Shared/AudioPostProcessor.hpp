#pragma once
// Clean-up filters for synthesised speech, in place on float32 samples, all arithmetic in float32:
// a first-order high-pass against rumble, a high-shelf biquad de-esser (Q 0.707) and a first-order
// low-pass that rolls off the highest frequencies. One pass each, no allocation.

#include <span>

namespace corvane::AudioPostProcessor {

// Rumble filter at 80 Hz; then, for a de-ess amount below 0 dB, the de-esser at 6 kHz with that
// gain; then, with `smoothing`, the low-pass at 10 kHz.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

// First-order high-pass. Fewer than 2 samples: unchanged; the first sample stays as it is.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
// High-shelf biquad (transposed direct form II) with `reductionDb` gain above `cutoffHz`.
// Fewer than 3 samples: unchanged.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
// First-order low-pass. Fewer than 2 samples: unchanged; the first sample stays as it is.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

}  // namespace corvane::AudioPostProcessor
