#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "CorvaneAudio/Diarizer/Offline/Clustering/VBxClustering.hpp"

namespace corvane {
namespace {

struct Problem {
  int n, D, S;
  std::vector<double> x, phi, gamma0;
};

Problem randomProblem(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> nDist(5, 40), dDist(2, 10), sDist(1, 5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> uni(0.05, 3.0);
  Problem p{nDist(rng), dDist(rng), sDist(rng), {}, {}, {}};
  // Speakers as offsets so the problem has structure; a few rows are noise only.
  std::vector<std::vector<double>> means(p.S, std::vector<double>(p.D));
  for (auto& m : means)
    for (double& v : m) v = 3.0 * gauss(rng);
  for (int t = 0; t < p.n; ++t)
    for (int d = 0; d < p.D; ++d) p.x.push_back(means[t % p.S][d] + gauss(rng));
  for (int d = 0; d < p.D; ++d) p.phi.push_back(uni(rng));
  p.gamma0.assign(static_cast<size_t>(p.n) * p.S, 0.0);
  for (int t = 0; t < p.n; ++t) p.gamma0[t * p.S + (rng() % p.S)] = 1.0;
  return p;
}

// The same iteration written as plain loops, without BLAS or shared code.
VBxClustering::Run naiveVBx(const Problem& p, int iterations, double eps, double Fa, double Fb,
                            double smoothing) {
  const int n = p.n, D = p.D, S = p.S;
  std::vector<std::vector<double>> g(n, std::vector<double>(S));
  for (int t = 0; t < n; ++t) {
    double m = -1e300, sum = 0;
    for (int k = 0; k < S; ++k) m = std::max(m, smoothing * p.gamma0[t * S + k]);
    for (int k = 0; k < S; ++k) sum += g[t][k] = std::exp(smoothing * p.gamma0[t * S + k] - m);
    for (int k = 0; k < S; ++k) g[t][k] /= sum;
  }
  std::vector<double> pi(S, 1.0 / S), elbos;
  for (int it = 0; it < iterations; ++it) {
    std::vector<double> N(S, 0.0);
    for (int t = 0; t < n; ++t)
      for (int k = 0; k < S; ++k) N[k] += g[t][k];
    std::vector<std::vector<double>> invL(S, std::vector<double>(D)), a(S, std::vector<double>(D));
    double reg = 0;
    for (int k = 0; k < S; ++k)
      for (int d = 0; d < D; ++d) {
        invL[k][d] = 1.0 / (1.0 + Fa / Fb * N[k] * p.phi[d]);
        double acc = 0;
        for (int t = 0; t < n; ++t) acc += g[t][k] * p.x[t * D + d] * std::sqrt(p.phi[d]);
        a[k][d] = Fa / Fb * invL[k][d] * acc;
        reg += std::log(invL[k][d]) - invL[k][d] - a[k][d] * a[k][d] + 1.0;
      }
    double data = 0;
    for (int t = 0; t < n; ++t) {
      double sq = 0;
      for (int d = 0; d < D; ++d) sq += p.x[t * D + d] * p.x[t * D + d];
      const double G = -0.5 * (sq + D * std::log(2 * M_PI));
      std::vector<double> s(S);
      double m = -1e300;
      for (int k = 0; k < S; ++k) {
        double dot = 0, pen = 0;
        for (int d = 0; d < D; ++d) {
          dot += p.x[t * D + d] * std::sqrt(p.phi[d]) * a[k][d];
          pen += (invL[k][d] + a[k][d] * a[k][d]) * p.phi[d];
        }
        s[k] = Fa * (dot - 0.5 * pen + G) + std::log(std::max(pi[k], 1e-8));
        m = std::max(m, s[k]);
      }
      double U = 0;
      for (int k = 0; k < S; ++k) U += std::exp(s[k] - m);
      for (int k = 0; k < S; ++k) g[t][k] = std::exp(s[k] - m) / U;
      data += m + std::log(U);
    }
    double total = 0;
    for (int k = 0; k < S; ++k) {
      pi[k] = 0;
      for (int t = 0; t < n; ++t) pi[k] += g[t][k];
      total += pi[k];
    }
    for (double& v : pi) v /= total;
    elbos.push_back(data + 0.5 * Fb * reg);
    if (it > 0 && std::fabs(elbos[it] - elbos[it - 1]) < eps) break;
  }
  VBxClustering::Run r;
  for (const auto& row : g) r.gamma.insert(r.gamma.end(), row.begin(), row.end());
  r.pi = pi;
  r.elbos = elbos;
  return r;
}

TEST(VBx, MatchesANaiveReferenceAndItsElboNeverDecreases) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    const Problem p = randomProblem(seed);
    const auto got = VBxClustering::runVBx(p.x, p.n, p.D, p.phi, p.gamma0, p.S, 40, 1e-9, 0.07, 0.8, 7.0);
    const auto want = naiveVBx(p, 40, 1e-9, 0.07, 0.8, 7.0);
    ASSERT_EQ(got.elbos.size(), want.elbos.size());
    for (size_t i = 0; i < got.elbos.size(); ++i)
      EXPECT_NEAR(got.elbos[i], want.elbos[i], 1e-12 * std::max(1.0, std::fabs(want.elbos[i])));
    for (size_t i = 0; i < got.gamma.size(); ++i) EXPECT_NEAR(got.gamma[i], want.gamma[i], 1e-12);
    double piSum = 0;
    for (size_t k = 0; k < got.pi.size(); ++k) {
      EXPECT_NEAR(got.pi[k], want.pi[k], 1e-12);
      piSum += got.pi[k];
    }
    EXPECT_NEAR(piSum, 1.0, 1e-12);
    for (size_t i = 1; i < got.elbos.size(); ++i)
      EXPECT_GE(got.elbos[i], got.elbos[i - 1] - 1e-9 * std::fabs(got.elbos[i - 1])) << "iteration " << i;
  }
}

TEST(VBx, WarmStartSingleSpeakerAndIterationLimits) {
  // Labels [0, 0, 1]: smoothed starting rows e^7/(e^7+1) and 1/(e^7+1); zero iterations return them.
  const std::vector<double> x = {1, 0, 0, 1, 1, 1};
  std::vector<double> gamma0 = {1, 0, 1, 0, 0, 1};
  auto r = VBxClustering::runVBx(x, 3, 2, {1, 1}, gamma0, 2, 0, 1e-4, 0.07, 0.8, 7.0);
  EXPECT_NEAR(r.gamma[0], 0.9990889488055994, 1e-15);
  EXPECT_NEAR(r.gamma[1], 0.0009110511944006454, 1e-15);
  EXPECT_TRUE(r.elbos.empty());
  r = VBxClustering::runVBx(x, 3, 2, {1, 1}, gamma0, 2, 1, 1e-4, 0.07, 0.8, 7.0);
  EXPECT_EQ(r.elbos.size(), 1u);

  OfflineDiarizerConfig config;
  const VBxClustering vbx(config, {2.0, 0.5});
  const auto one = vbx.refine({{1, 2}, {3, 4}, {5, 6}}, {0, 0, 0});
  EXPECT_EQ(one.numClusters, 1);
  EXPECT_THAT(one.pi, ::testing::ElementsAre(1.0));
  EXPECT_THAT(one.hardClusters, ::testing::ElementsAre(::testing::ElementsAre(0, 0, 0)));
  for (const auto& row : one.gamma) EXPECT_THAT(row, ::testing::ElementsAre(1.0));
  EXPECT_FALSE(one.elbos.empty());
  EXPECT_LE(one.elbos.size(), 20u);

  EXPECT_EQ(vbx.refine({}, {}).numClusters, 0);
  EXPECT_EQ(vbx.refine({{}, {}}, {0, 0}).numClusters, 0);
  EXPECT_EQ(vbx.refine({{1, 2}, {3, 4}}, {}).numClusters, 1);  // no labels: uniform start
  // A psi of the wrong length falls back to unit variances, same as giving ones.
  const auto fallback = VBxClustering(config, {1, 1, 1}).refine({{1, 2}, {3, 4}, {9, 1}}, {0, 1, 1});
  const auto ones = VBxClustering(config, {1, 1}).refine({{1, 2}, {3, 4}, {9, 1}}, {0, 1, 1});
  EXPECT_EQ(fallback.gamma, ones.gamma);
  EXPECT_EQ(fallback.elbos, ones.elbos);
}

TEST(VBx, ConstraintsReclusterOnlyOutsideTheBounds) {
  OfflineDiarizerConfig config;
  const VBxClustering vbx(config, {1, 1});
  const std::vector<std::vector<double>> rho = {{1, 0}, {1.1, 0}, {0, 1}, {0, 1.2}};
  const std::vector<std::vector<double>> emb = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}};
  const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
  const auto adjusted = vbx.refineWithConstraints(rho, emb, {0, 0, 0, 0}, bounds);
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.originalClusterCount, 1);
  EXPECT_EQ(adjusted.numClusters, 2);
  EXPECT_EQ(adjusted.centroids.size(), 2u);
  const auto& labels = adjusted.hardClusters.at(0);
  EXPECT_EQ(labels[0], labels[1]);
  EXPECT_EQ(labels[2], labels[3]);
  EXPECT_NE(labels[0], labels[2]);

  const auto untouched = vbx.refineWithConstraints(rho, emb, {0, 0, 1, 2}, bounds);
  EXPECT_FALSE(untouched.wasAdjusted);
  EXPECT_EQ(untouched.numClusters, 3);
  EXPECT_TRUE(untouched.centroids.empty());
}

}  // namespace
}  // namespace corvane
