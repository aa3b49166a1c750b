// Proves on every run that libtorch links and multiplies matrices correctly.
#include <torch/torch.h>

#include <gtest/gtest.h>

TEST(Libtorch, MatmulMatchesHandComputedProduct) {
  auto a = torch::tensor({1.0f, 2.0f, 3.0f, 4.0f}).reshape({2, 2});
  auto b = torch::tensor({5.0f, 6.0f, 7.0f, 8.0f}).reshape({2, 2});
  auto c = torch::matmul(a, b).contiguous();
  const float* p = c.data_ptr<float>();
  EXPECT_FLOAT_EQ(p[0], 19);
  EXPECT_FLOAT_EQ(p[1], 22);
  EXPECT_FLOAT_EQ(p[2], 43);
  EXPECT_FLOAT_EQ(p[3], 50);
}

TEST(Libtorch, LargeMatmulAgreesWithDoublePrecision) {
  // Large enough to go through the BLAS provider rather than a small-matrix path.
  torch::manual_seed(7);
  auto a = torch::randn({128, 256});
  auto b = torch::randn({256, 64});
  auto expected = torch::matmul(a.to(torch::kDouble), b.to(torch::kDouble));
  auto actual = torch::matmul(a, b).to(torch::kDouble);
  EXPECT_LT((actual - expected).abs().max().item<double>(), 1e-3);
}
