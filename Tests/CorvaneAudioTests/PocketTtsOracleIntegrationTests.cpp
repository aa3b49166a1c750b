// The synthesiser's random source and noise against a Python reimplementation of the published
// definitions (pockettts_noise_reference.py).

#include <sstream>

#include <gtest/gtest.h>

#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

std::vector<double> reference(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {testsupport::kPython,
                                   (testsupport::sourceDir() / "Tests/CorvaneAudioTests/pockettts_noise_reference.py").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  EXPECT_EQ(testsupport::runToolCapture(argv, output), 0);
  std::vector<double> values;
  std::istringstream lines(output);
  for (double v; lines >> v;) values.push_back(v);
  return values;
}

TEST(PocketTtsOracle, BoundedDrawsMatchTheReference) {
  // 2^31 + 1 rejects almost half of all draws; 2^24 + 1 is the synthesiser's bound.
  for (const std::uint32_t bound : {3u, (1u << 24) + 1, (1u << 31) + 1}) {
    for (const std::uint64_t seed : {0ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
      SCOPED_TRACE(std::to_string(bound) + " " + std::to_string(seed));
      const std::vector<double> expected = reference({"draws", std::to_string(seed), std::to_string(bound), "2000"});
      ASSERT_EQ(expected.size(), 2000u);
      SeededRNG rng(seed);
      for (const double e : expected) ASSERT_EQ(rng.next(bound), static_cast<std::uint32_t>(e));
    }
  }
}

TEST(PocketTtsOracle, FlowNoiseMatchesTheReference) {
  platform::nn::MultiArray transformer({1, 1024}, platform::nn::MultiArrayDataType::float32);
  for (const std::uint64_t seed : {0ull, 1ull, 42ull, 123456789ull}) {
    SCOPED_TRACE(seed);
    const std::vector<double> expected = reference({"noise", std::to_string(seed)});
    ASSERT_EQ(expected.size(), 32u);
    SeededRNG rng(seed);
    // No integration steps: the noise itself, unscaled at temperature 1 (no model is called).
    const std::vector<float> noise = PocketTtsSynthesizer::flowDecode(transformer, 0, 1.0f, platform::nn::Model::load(
        testsupport::fixturesDir() / "pockettts" / "pocket-tts" / "flow_decoder.mlmodelc"), rng);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(noise[i], expected[i], 2e-6 * (1 + std::abs(expected[i])));
  }
}

}  // namespace
}  // namespace corvane
