#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CorvaneAudio/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

namespace corvane {
namespace {

using WeightInterpolation::InterpolationCoefficients;
using ::testing::FloatEq;
using ::testing::Pointwise;

TEST(OfflineDiarizerInterpolation, ResamplesBetweenSampleCentres) {
  struct Case {
    std::vector<float> in;
    int64_t outLength;
    std::vector<float> want;
  };
  const float w = 0.2f, x = 0.6f, y = 1.0f, z = 0.4f;
  const Case cases[] = {
      {{w, x, y, z}, 2, {(w + x) / 2, (y + z) / 2}},
      {{w, x}, 4, {w, 0.75f * w + 0.25f * x, 0.25f * w + 0.75f * x, x}},
      {{w, x, y}, 3, {w, x, y}},
      {{w}, 3, {w, w, w}},
  };
  for (const auto& c : cases) {
    const InterpolationCoefficients coefficients(static_cast<int64_t>(c.in.size()), c.outLength);
    EXPECT_THAT(coefficients.interpolate(c.in), Pointwise(FloatEq(), c.want));
    EXPECT_LT(coefficients.maxIndex(), static_cast<int64_t>(c.in.size()));
  }
  EXPECT_TRUE(InterpolationCoefficients(4, 2).interpolate({}).empty());
}

}  // namespace
}  // namespace corvane
