// Image resizing kernels.

#include <gtest/gtest.h>

#include <cmath>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "ParlanceCommon/Media/Interpolation.hpp"

namespace parlance {
namespace {

using mlx::Array;

TEST(Interpolation, ThreadgroupShapes) {
  EXPECT_EQ(getOptimalThreadgroup(0, 10), (std::array<int, 3>{32, 32, 1}));
  EXPECT_EQ(getOptimalThreadgroup(1920, 1080), (std::array<int, 3>{32, 32, 1}));
  EXPECT_EQ(getOptimalThreadgroup(5, 3), (std::array<int, 3>{8, 8, 1}));
  EXPECT_EQ(getOptimalThreadgroup(600, 20), (std::array<int, 3>{64, 16, 1}));
}

TEST(Interpolation, NearestAndBicubicCases) {
  Array small = Array::fromVector(std::vector<float>{1, 2, 3, 4}, {1, 1, 2, 2});
  EXPECT_EQ(nearestInterpolate(small, 2.0f).toVector<float>(),
            (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));

  Array image = mlx::random::uniform({2, 3, 5, 7}, mlx::float32, mlx::random::key(4));
  // The same size with half-pixel centres weighs only the source pixel itself.
  EXPECT_TRUE(mlx::allClose(bicubicInterpolate(image, std::make_pair(int64_t{5}, int64_t{7})), image, 1e-6, 1e-6));
  // Weights are normalised: a constant image stays constant, with and without antialiasing.
  Array constant = mlx::full({1, 1, 9, 9}, Array(0.25f));
  for (bool aa : {false, true}) {
    auto out = bicubicInterpolate(constant, 0.5f, false, aa).toVector<float>();
    for (float v : out) EXPECT_NEAR(v, 0.25f, 1e-6);
  }
  // Aligned corners keep the corner pixels.
  auto up = bicubicInterpolate(small, std::make_pair(int64_t{5}, int64_t{5}), std::nullopt, true).toVector<float>();
  EXPECT_FLOAT_EQ(up[0], 1);
  EXPECT_FLOAT_EQ(up[4], 2);
  EXPECT_FLOAT_EQ(up[20], 3);
  EXPECT_FLOAT_EQ(up[24], 4);
  // Antialiasing widens the filter when downscaling: a single bright pixel spreads further.
  Array spike = mlx::zeros({1, 1, 1, 16});
  std::vector<float> s(16, 0.0f);
  s[8] = 1;
  spike = Array::fromVector(s, {1, 1, 1, 16});
  auto sharp = bicubicInterpolate(spike, std::make_pair(int64_t{1}, int64_t{8})).toVector<float>();
  auto smooth = bicubicInterpolate(spike, std::make_pair(int64_t{1}, int64_t{8}), std::nullopt, false, true).toVector<float>();
  int sharpNonZero = 0, smoothNonZero = 0;
  for (float v : sharp) sharpNonZero += std::fabs(v) > 1e-6f;
  for (float v : smooth) smoothNonZero += std::fabs(v) > 1e-6f;
  EXPECT_GT(smoothNonZero, sharpNonZero);

  EXPECT_EQ(bicubicInterpolate(mlx::zeros({1, 1, 3, 5}), 1.5f).shape(), (mlx::Shape{1, 1, 4, 7}));
  EXPECT_EQ(nearestInterpolate(mlx::zeros({1, 1, 3, 5}, mlx::float16), 1.5f).dtype(), mlx::float16);
  EXPECT_THROW(nearestInterpolate(small, std::nullopt, std::nullopt), std::logic_error);
}

}  // namespace
}  // namespace parlance
