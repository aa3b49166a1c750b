// The packed ternary product against unpacking the codes and a plain float64 product, over a
// table of shapes (one to many rows, ragged widths for the SIMD loop, both the row-by-row and the
// tiled SGEMM path), with the byte layout, the scale's inversion and dtype, and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "MLX/Autograd.hpp"
#include "MLX/BitLinear.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"

namespace {

using namespace mlx;

// Weight (o, j) of the packed matrix: code (byte (o mod Q, j) >> 2 (o div Q)) & 3, minus one.
std::vector<double> unpack(const std::vector<uint8_t>& packed, int64_t O, int64_t F) {
  const int64_t Q = O / 4;
  std::vector<double> w(static_cast<size_t>(O * F));
  for (int64_t o = 0; o < O; ++o)
    for (int64_t j = 0; j < F; ++j) w[static_cast<size_t>(o * F + j)] = ((packed[static_cast<size_t>((o % Q) * F + j)] >> (2 * (o / Q))) & 3) - 1.0;
  return w;
}

struct Shape3 {
  int64_t M, F, O;
};

TEST(BitLinear, EqualsTheUnpackedProductOverATableOfShapes) {
  std::mt19937 gen(7);
  for (const Shape3 s : {Shape3{1, 4, 4}, {1, 12, 8}, {1, 36, 20}, {1, 2560, 64}, {3, 100, 12}, {7, 44, 16}, {8, 40, 8},
                         {17, 132, 36}, {33, 260, 1024}}) {
    SCOPED_TRACE("M " + std::to_string(s.M) + " F " + std::to_string(s.F) + " O " + std::to_string(s.O));
    std::vector<uint8_t> bytes(static_cast<size_t>(s.O / 4 * s.F));
    for (auto& b : bytes) b = static_cast<uint8_t>(gen());  // every code, 3 (weight +2) included
    const Array packed = Array::fromVector(bytes, {s.O / 4, s.F});
    const Array x = random::normal({s.M, s.F}, float32, random::key(static_cast<uint64_t>(s.F)));
    const Array scale = Array::fromVector(std::vector<float>{0.37f}, {1});
    const auto got = fast::bitlinearMatmul(x, packed, scale, s.O).toVector<float>();
    const auto xs = x.toVector<float>();
    const auto w = unpack(bytes, s.O, s.F);
    ASSERT_EQ(got.size(), static_cast<size_t>(s.M * s.O));
    for (int64_t m = 0; m < s.M; ++m)
      for (int64_t o = 0; o < s.O; ++o) {
        double want = 0, mag = 0;
        for (int64_t j = 0; j < s.F; ++j) {
          want += xs[static_cast<size_t>(m * s.F + j)] * w[static_cast<size_t>(o * s.F + j)];
          mag += std::abs(xs[static_cast<size_t>(m * s.F + j)]);
        }
        ASSERT_NEAR(got[static_cast<size_t>(m * s.O + o)], 0.37 * want, 1e-5 * (1 + mag)) << "row " << m << " output " << o;
      }
  }
}

TEST(BitLinear, ByteLayoutScaleInversionDtypeAndLeadingAxes) {
  // 0x92 = 10 01 00 10: +1 for output row 0, -1 for row Q, 0 for row 2Q, +1 for row 3Q (Q = 1).
  const Array packed = Array::fromVector(std::vector<uint8_t>{0x92, 0x92, 0x92, 0x92}, {1, 4});
  const Array x = Array::fromVector(std::vector<float>{1, 2, 3, 4, 0, 0, 0, 1}, {1, 2, 4});
  const Array scale = Array::fromVector(std::vector<float>{2.0f}, {1});
  Array out = fast::bitlinearMatmul(x, packed, scale, 4);
  EXPECT_EQ(out.shape(), (Shape{1, 2, 4}));
  EXPECT_EQ(out.toVector<float>(), (std::vector<float>{20, -20, 0, 20, 2, -2, 0, 2}));
  EXPECT_EQ(fast::bitlinearMatmul(x, packed, scale, 4, true).toVector<float>(), (std::vector<float>{5, -5, 0, 5, 0.5, -0.5, 0, 0.5}));
  // The output takes the scale's dtype, whatever the input's.
  EXPECT_EQ(fast::bitlinearMatmul(astype(x, float16), packed, astype(scale, bfloat16), 4).dtype(), bfloat16);
}

TEST(BitLinear, RefusesShapesItCannotMultiply) {
  const Array x = zeros({2, 8});
  const Array scale = ones({1});
  EXPECT_THROW(fast::bitlinearMatmul(x, zeros({2, 8}, uint8), scale, 6), Error);   // O not a multiple of 4
  EXPECT_THROW(fast::bitlinearMatmul(x, zeros({3, 8}, uint8), scale, 8), Error);   // packed rows != O / 4
  EXPECT_THROW(fast::bitlinearMatmul(x, zeros({2, 6}, uint8), scale, 8), Error);   // packed width != F
  EXPECT_THROW(fast::bitlinearMatmul(zeros({2, 6}), zeros({2, 6}, uint8), scale, 8), Error);  // F not a multiple of 4
  EXPECT_THROW(fast::bitlinearMatmul(x, zeros({2, 8}), scale, 8), Error);          // not uint8
}

// The gradient to x equals the unpacked product's, with the scale inverted as well.
TEST(BitLinear, CarriesTheGradientToItsInput) {
  std::mt19937 gen(3);
  const int64_t F = 12, O = 8;
  std::vector<uint8_t> bytes(static_cast<size_t>(O / 4 * F));
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  const Array packed = Array::fromVector(bytes, {O / 4, F});
  std::vector<float> dense;
  for (double w : unpack(bytes, O, F)) dense.push_back(static_cast<float>(w));
  const Array wT = transpose(Array::fromVector(dense, {O, F}));
  const Array x = random::normal({2, 3, F}, float32, random::key(5));
  const Array cot = random::normal({2, 3, O}, float32, random::key(6));
  const Array scale = Array::fromVector(std::vector<float>{0.37f}, {1});
  for (const bool invert : {false, true}) {
    const auto got = autograd::valueAndGrad({x}, [&](const std::vector<Array>& t) {
      return std::vector<Array>{sum(fast::bitlinearMatmul(t[0], packed, scale, O, invert) * cot)};
    });
    const auto want = autograd::valueAndGrad({x}, [&](const std::vector<Array>& t) {
      return std::vector<Array>{sum(matmul(t[0], wT) * Array(invert ? 1.0f / 0.37f : 0.37f) * cot)};
    });
    EXPECT_TRUE(allClose(got.gradients[0], want.gradients[0], 1e-5, 1e-5)) << invert;
  }
}

}  // namespace
