#pragma once
// Real speech and simple signals for audio tests, and the few measurements the tests need.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// espeak-ng's speech for `text` as a WAV file (22050 Hz mono 16-bit). Throws when espeak-ng fails.
void speakToWav(const std::string& text, const std::filesystem::path& wav);

// espeak-ng's speech for `text` in a deep (`low`) or a high voice, the pair the diarizer fixtures tell
// apart, as a mono 16-bit WAV at `sampleRate` (sox resamples, at 0.8 of full scale). Throws when a
// tool fails.
void speakVoiceToWav(const std::string& text, bool low, int sampleRate, const std::filesystem::path& wav);

// A 16-bit WAV file of interleaved samples in -1..1.
void writeWav16(const std::filesystem::path& wav, std::span<const float> interleaved, int sampleRate, int channels);

// `seconds` of a sine at `frequencyHz`, after `leadSeconds` of silence, on every channel.
std::vector<float> tone(double frequencyHz, double seconds, int sampleRate, int channels = 1,
                        double amplitude = 0.5, double leadSeconds = 0.0);

struct WavAudio {
  int sampleRate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
  std::vector<float> mono() const;
  double seconds() const { return channels ? double(samples.size()) / channels / sampleRate : 0.0; }
};
// Reads a 16-bit PCM WAV file; the data runs to the end of the file whatever the header says.
WavAudio readWav16(const std::filesystem::path& wav);

// Root mean square of samples [begin, end) (clamped to the signal).
double rms(std::span<const float> mono, std::size_t begin, std::size_t end);
// Power of one frequency (Goertzel), normalised so a full-scale sine gives about 0.25.
double tonePower(std::span<const float> mono, int sampleRate, double frequencyHz);
// The first sample whose magnitude exceeds `threshold`.
std::optional<std::size_t> onset(std::span<const float> mono, float threshold);

}  // namespace testsupport
