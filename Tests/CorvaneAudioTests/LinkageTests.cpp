#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"

namespace {

TEST(Linkage, StatusCodes) {
  const std::vector<double> x = {0, 0, 1, 0, 5, 0};
  std::vector<double> out(8, -7.0);
  struct Case {
    const char* name;
    const double* features;
    size_t count, dimension;
    double* output;
    size_t capacity;
    int32_t status;
  };
  const size_t big = size_t{1} << 31;
  const Case cases[] = {
      {"null features", nullptr, 3, 2, out.data(), 8, 1},
      {"null output", x.data(), 3, 2, nullptr, 8, 1},
      {"no rows", x.data(), 0, 2, out.data(), 8, 0},
      {"no dimension", x.data(), 3, 0, out.data(), 8, 1},
      {"too many rows", x.data(), big, 2, out.data(), 8, 2},
      {"too wide", x.data(), 3, big, out.data(), 8, 2},
      {"capacity short by one", x.data(), 3, 2, out.data(), 7, 3},
      {"one row", x.data(), 1, 2, out.data(), 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(c.features, c.count, c.dimension, c.output, c.capacity),
              c.status);
    for (double v : out) EXPECT_EQ(v, -7.0);  // untouched
  }
  const std::vector<double> withNaN = {0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 5, 0};
  EXPECT_EQ(fastcluster_compute_centroid_linkage(withNaN.data(), 3, 2, out.data(), 8), 5);
}

TEST(Linkage, ThreePointsMergeTheClosestPairFirst) {
  const std::vector<double> x = {0, 0, 1, 0, 5, 0};
  std::vector<double> out(8);
  ASSERT_EQ(fastcluster_compute_centroid_linkage(x.data(), 3, 2, out.data(), out.size()), 0);
  EXPECT_EQ(out, (std::vector<double>{0, 1, 1.0, 2, 2, 3, 4.5, 3}));
}

}  // namespace
