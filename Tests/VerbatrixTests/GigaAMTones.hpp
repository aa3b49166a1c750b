#pragma once
// The tone letters the GigaAM fixture model reads (Tests/Fixtures: gigaam/tones.json).

#include <cmath>
#include <cstddef>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/Support/TestPaths.hpp"

namespace verbatrix::testing {

// Letter -> tone frequency, as the fixture model reads them.
inline const std::map<std::string, double>& gigaamTones() {
  static const auto table = [] {
    std::ifstream in(testsupport::fixturesDir() / "gigaam" / "tones.json");
    const auto j = nlohmann::json::parse(in);
    std::map<std::string, double> out;
    for (const auto& [letter, hz] : j.at("letters").items()) out[letter] = hz.get<double>();
    return out;
  }();
  return table;
}

// Each symbol as a 0.2 s tone followed by 0.12 s of silence, from `at` seconds on.
inline void sayLetters(std::vector<float>& samples, double at, const std::vector<std::string>& symbols,
                       int rate = 16000) {
  std::size_t n = static_cast<std::size_t>(at * rate);
  for (const auto& symbol : symbols) {
    const double hz = gigaamTones().at(symbol);
    const std::size_t length = static_cast<std::size_t>(0.2 * rate);
    if (samples.size() < n + length) samples.resize(n + length);
    for (std::size_t i = 0; i < length; ++i)
      samples[n + i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    n += length + static_cast<std::size_t>(0.12 * rate);
  }
  if (samples.size() < n) samples.resize(n);
}

}  // namespace verbatrix::testing
