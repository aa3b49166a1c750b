#pragma once
// How a recording's two tracks end: together, at the stop, with what was played up to it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tests/Support/SpeechAudio.hpp"

namespace verbatrix::testing {

// The stop summary's "  Duration: <s>s" (to a tenth of a second), in `log`'s text.
inline std::optional<double> loggedDuration(const std::string& log) {
  const std::string key = "[Session]   Duration: ";
  const auto at = log.rfind(key);
  double seconds = 0;
  if (at == std::string::npos || std::sscanf(log.c_str() + at + key.size(), "%lf", &seconds) != 1) return std::nullopt;
  return seconds;
}

// The tone's amplitude in samples [from, to) of a track.
inline double toneLevel(const std::vector<float>& mono, int rate, double hz, std::size_t from, std::size_t to) {
  return 2 * std::sqrt(testsupport::tonePower(std::span<const float>(mono.data() + from, to - from), rate, hz));
}

// Both WAV files end within 20 ms of each other and of the session's logged duration, and a tone
// of `hz` at `level`, played until after the stop, is in the last 100 ms of the system track, and
// of the microphone's when `micHearsIt`: whole up to the last 20 ms (where a server's fragment may
// still have been on its way), and nearly so over all of them. Where the stop came after the sound
// did (a server that went away took what it had not sent yet), those 100 ms end `tail` earlier.
inline void expectTracksEndAtTheStop(const std::string& micPath, const std::string& systemPath, double duration,
                                     double hz, double level, bool micHearsIt, double tail = 0) {
  const auto mic = testsupport::readWav16(micPath), system = testsupport::readWav16(systemPath);
  EXPECT_NEAR(mic.seconds(), system.seconds(), 0.02) << "the tracks end together";
  EXPECT_NEAR(system.seconds(), duration, 0.05 + 0.02) << "at the stop (the log gives tenths)";
  for (const auto* wav : {&system, &mic}) {
    if (wav == &mic && !micHearsIt) continue;
    SCOPED_TRACE(wav == &mic ? "microphone" : "system");
    const auto samples = wav->mono();
    const auto window = static_cast<std::size_t>(wav->sampleRate / 50);
    const auto cut = static_cast<std::size_t>(tail * wav->sampleRate);
    ASSERT_GE(samples.size(), 5 * window + cut);
    const std::size_t end = samples.size() - cut, from = end - 5 * window;
    for (std::size_t at = from; at + 2 * window <= end; at += window)
      EXPECT_NEAR(toneLevel(samples, wav->sampleRate, hz, at, at + window), level, 0.15 * level)
          << (samples.size() - at) * 1000 / wav->sampleRate << " ms before the end";
    EXPECT_GT(toneLevel(samples, wav->sampleRate, hz, from, end), 0.8 * level) << "over the last 100 ms";
  }
}

}  // namespace verbatrix::testing
