#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneAudio/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

namespace corvane {
namespace {

using ::testing::FloatNear;
using ::testing::Pointwise;

std::vector<float> logs(const std::vector<float>& p) {
  std::vector<float> out;
  for (float v : p) out.push_back(v > 0 ? std::log(v) : -std::numeric_limits<float>::infinity());
  return out;
}

// Scores {2, 5, 5, 0, 0, 0, 0}: speakers 0 and 1 each hold classes worth e^5 + 1 + 1, speaker 2
// classes worth 3.
const float kTieSum = std::exp(2.f) + 2 * std::exp(5.f) + 4;
const float kTie = (std::exp(5.f) + 2) / kTieSum;

TEST(OfflineDiarizerSegmentation, DecodesPowersetFrames) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<float> weights;
    int top;
  };
  const Case cases[] = {
      {"weights sum the classes of each speaker", logs({0.1f, 0.6f, 0, 0, 0.3f, 0, 0}), {0.9f, 0.3f, 0}, 1},
      {"ties keep the lower class", {2, 5, 5, 0, 0, 0, 0}, {kTie, kTie, 3 / kTieSum}, 1},
      {"seven classes never reach entry 7", {0, 0, 0, 0, 0, 0, 0}, {3 / 7.f, 3 / 7.f, 3 / 7.f}, 0},
      {"an eighth class counts", {-50, -50, -50, -50, -50, -50, -50, 0}, {1, 1, 1}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = OfflineSegmentationProcessor::decodeFrame(c.scores);
    EXPECT_EQ(d.topClass, c.top);
    EXPECT_THAT(d.weights, Pointwise(FloatNear(1e-6f), c.weights));
    float total = 0;
    for (float lp : d.logProbs) total += std::exp(lp);
    EXPECT_NEAR(total, 1.0f, 1e-6f);
  }
}

}  // namespace
}  // namespace corvane
