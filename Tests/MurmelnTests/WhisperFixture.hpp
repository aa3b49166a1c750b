#pragma once
// The scripted Whisper fixture: model folders under fixtures/whisper and the audio that drives
// them. An utterance is a 2 s sine tone whose frequency picks the decoder's script and whose
// onset (a multiple of 20 ms) places its timestamps and word bands.

#include <cmath>
#include <filesystem>
#include <vector>

#include "Tests/Support/TestPaths.hpp"

namespace whisperfixture {

inline std::filesystem::path folder(const char* name) { return testsupport::fixturesDir() / "whisper" / name; }
inline std::filesystem::path modelFolder() { return folder("openai_whisper-toy"); }

struct Utterance {
  double onsetSeconds;
  double frequency;
};

// 70 s: "Hello world again." at 10 s, "Good morning everyone!" at 38 s, "See you soon." at 67.2 s.
inline const std::vector<Utterance> kUtterances = {{10.0, 500.0}, {38.0, 1000.0}, {67.2, 2000.0}};

inline std::vector<float> makeAudio(double seconds = 70.0, const std::vector<Utterance>& utterances = kUtterances) {
  std::vector<float> samples(static_cast<size_t>(std::llround(seconds * 16000.0)), 0.0f);
  for (const auto& u : utterances) {
    const size_t start = static_cast<size_t>(std::llround(u.onsetSeconds * 16000.0));
    for (size_t i = 0; i < 32000 && start + i < samples.size(); ++i)
      samples[start + i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * u.frequency * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

}  // namespace whisperfixture
