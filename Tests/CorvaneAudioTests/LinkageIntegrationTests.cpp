// Our centroid linkage against python3-fastcluster's linkage(X, method='centroid') on random unit
// vectors: the same merges in the same order, heights within 1e-9.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Tests/Support/TestPaths.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOracle = R"(
import sys, numpy as np, fastcluster
n, d = (int(v) for v in sys.argv[3:5])
x = np.fromfile(sys.argv[1], dtype='<f8').reshape(n, d)
fastcluster.linkage(x, method='centroid').astype('<f8').tofile(sys.argv[2])
)";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "linkage-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<double> oracleLinkage(const std::vector<double>& x, size_t n, size_t d, const fs::path& dir) {
  const fs::path in = dir / "x.bin", out = dir / "z.bin", script = dir / "oracle.py";
  std::ofstream(script) << kOracle;
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(double));
  const std::string cmd = std::string(testsupport::kPython) + " '" + script.string() + "' '" +
                          in.string() + "' '" + out.string() + "' " + std::to_string(n) + " " +
                          std::to_string(d);
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<double> z((n - 1) * 4);
  std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(z.data()), z.size() * sizeof(double));
  return z;
}

// Unit vectors spread evenly (speakers = 0), or scattered around a few speakers as embeddings are,
// which makes many nodes lose their nearest neighbour to a merge.
TEST(LinkageIntegration, EqualsFastclusterCentroidLinkageOnRandomUnitVectors) {
  TempDir dir;
  struct Case { size_t n, d; uint32_t seed; size_t speakers; };
  const Case cases[] = {{2, 3, 1, 0},   {17, 4, 2, 0},    {60, 16, 3, 0},  {150, 256, 4, 0},
                        {400, 8, 5, 0}, {1000, 256, 6, 8}, {700, 37, 7, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " d=" << c.d << " speakers=" << c.speakers);
    std::mt19937 rng(c.seed);
    std::normal_distribution<double> gauss;
    std::vector<double> centres(c.speakers * c.d);
    for (double& v : centres) v = gauss(rng);
    std::vector<double> x(c.n * c.d);
    for (size_t i = 0; i < c.n; ++i) {
      double norm = 0;
      for (size_t j = 0; j < c.d; ++j) {
        const double centre = c.speakers ? centres[(i % c.speakers) * c.d + j] : 0.0;
        norm += std::pow(x[i * c.d + j] = centre + (c.speakers ? 0.6 : 1.0) * gauss(rng), 2);
      }
      for (size_t j = 0; j < c.d; ++j) x[i * c.d + j] /= std::sqrt(norm);
    }
    std::vector<double> ours((c.n - 1) * 4);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(x.data(), c.n, c.d, ours.data(), ours.size()), 0);
    const auto want = oracleLinkage(x, c.n, c.d, dir.path);
    ASSERT_EQ(want.size(), ours.size()) << "oracle failed";
    for (size_t row = 0; row + 1 < c.n; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(ours[row * 4 + 0], want[row * 4 + 0]);
      EXPECT_EQ(ours[row * 4 + 1], want[row * 4 + 1]);
      EXPECT_NEAR(ours[row * 4 + 2], want[row * 4 + 2], 1e-9);
      EXPECT_EQ(ours[row * 4 + 3], want[row * 4 + 3]);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
