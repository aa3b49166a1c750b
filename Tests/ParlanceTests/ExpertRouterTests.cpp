// The routers of the expert layers as a table: logits (and a selection bias) in, the chosen
// experts and their weights out, worked by hand from the routing rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/FeedForward.hpp"

namespace parlance {
namespace {

using mlx::Array;

double sigmoidOf(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct RouterCase {
  std::string name;
  RouterSpec spec;
  std::vector<float> logits;
  std::vector<float> bias;              // empty: none
  std::map<uint32_t, double> expected;  // expert -> weight
};

std::vector<RouterCase> routerCases() {
  const double e3 = std::exp(3.0), e2 = std::exp(2.0), e1 = std::exp(1.0);
  const double all = e3 + e2 + e1 + 1.0;
  std::vector<RouterCase> cases;
  RouterSpec softmax{.numExperts = 4, .topK = 2};
  cases.push_back({"softmaxRenormalised", softmax, {3, 1, 2, 0}, {}, {{0, e3 / (e3 + e2)}, {2, e2 / (e3 + e2)}}});
  RouterSpec plain = softmax;
  plain.normTopK = false;
  cases.push_back({"softmaxOverAllExperts", plain, {3, 1, 2, 0}, {}, {{0, e3 / all}, {2, e2 / all}}});
  // The bias picks expert 3 over expert 0; the weight stays the unbiased sigmoid score.
  RouterSpec sigmoid{.numExperts = 4, .topK = 2, .score = RouterScore::sigmoid, .normTopK = false};
  cases.push_back({"biasChoosesWeightsStayUnbiased", sigmoid, {1, 0, 2, -1}, {0, 0, 0, 3},
                   {{2, sigmoidOf(2)}, {3, sigmoidOf(-1)}}});
  // Renormalised, then scaled: the weights sum to the scaling factor.
  RouterSpec scaled = sigmoid;
  scaled.normTopK = true;
  scaled.routedScaling = 2.5f;
  const double s1 = sigmoidOf(1), s2 = sigmoidOf(2);
  cases.push_back({"renormalisedAndScaled", scaled, {1, 0, 2, -1}, {}, {{0, 2.5 * s1 / (s1 + s2)}, {2, 2.5 * s2 / (s1 + s2)}}});
  // Four groups of two, one kept: group 1 (experts 2, 3) has the best two-expert sum although
  // expert 0 alone scores highest, so the choice stays inside group 1.
  RouterSpec grouped = sigmoid;
  grouped.numExperts = 8;
  grouped.groups = 4;
  grouped.topkGroup = 1;
  cases.push_back({"groupLimited", grouped, {4, -4, 2, 2, 0, 0, -1, -1}, {}, {{2, sigmoidOf(2)}, {3, sigmoidOf(2)}}});
  // Two groups of four, one kept: group 1's two best (2, 1.5) outscore group 0's (4, -5), so
  // experts 4 and 5 win although expert 0 alone scores highest; ranking a group by its two
  // lowest scores would keep group 0 instead.
  RouterSpec wide = sigmoid;
  wide.numExperts = 8;
  wide.groups = 2;
  wide.topkGroup = 1;
  cases.push_back({"groupRankedByItsTwoBest", wide, {4, -5, -5, -5, 2, 1.5f, -6, -6}, {},
                   {{4, sigmoidOf(2)}, {5, sigmoidOf(1.5)}}});
  // Dropped groups score 0, not minus infinity: when every kept expert's biased score is below 0,
  // experts of dropped groups (the lowest indices here; ties are free) are chosen instead.
  RouterSpec zeroed = grouped;
  zeroed.topK = 1;
  cases.push_back({"droppedGroupsScoreZero",
                   zeroed,
                   {0, 0, 0, 0, 0, 0, 5, 5},
                   {-2, -2, -2, -2, -2, -2, -2, -2.5},
                   {}});
  return cases;
}

TEST(ExpertRouter, ChoosesAndWeighsExpertsAsTheTableSays) {
  for (const RouterCase& c : routerCases()) {
    SCOPED_TRACE(c.name);
    const Array logits = Array::fromVector(c.logits, {1, 1, static_cast<int64_t>(c.logits.size())});
    std::optional<Array> bias;
    if (!c.bias.empty()) bias = Array::fromVector(c.bias, {static_cast<int64_t>(c.bias.size())});
    auto [indices, weights] = routeExperts(c.spec, logits, bias);
    ASSERT_EQ(indices.shape(), (mlx::Shape{1, 1, c.spec.topK}));
    const auto ids = mlx::astype(indices, mlx::uint32).toVector<uint32_t>();
    const auto ws = mlx::astype(weights, mlx::float32).toVector<float>();
    if (c.name == "droppedGroupsScoreZero") {
      // Group 3 (experts 6, 7) is kept with choice scores below 0; the chosen expert is outside it.
      EXPECT_LT(ids[0], 6u);
      EXPECT_NEAR(ws[0], sigmoidOf(0), 1e-6);
      continue;
    }
    std::map<uint32_t, double> got;
    for (size_t i = 0; i < ids.size(); ++i) got[ids[i]] = ws[i];
    ASSERT_EQ(got.size(), c.expected.size());
    for (const auto& [expert, weight] : c.expected) {
      ASSERT_TRUE(got.count(expert)) << "expert " << expert << " not chosen";
      EXPECT_NEAR(got[expert], weight, 1e-6) << "expert " << expert;
    }
  }
}

TEST(ExpertRouter, RefusesRoutersThatCannotRun) {
  const ConfigReader reader = ConfigReader::parse("{}");
  auto refused = [&](RouterSpec s) {
    try {
      checkRouter(reader, s, "n_routed_experts");
    } catch (const DecodingError&) {
      return true;
    }
    return false;
  };
  RouterSpec ok{.numExperts = 8, .topK = 2, .groups = 4, .topkGroup = 2};
  EXPECT_FALSE(refused(ok));
  // k above the experts or 0; groups not dividing the experts, or 0; more kept groups than
  // groups; limited groups of one expert; no experts.
  const std::vector<std::function<void(RouterSpec&)>> broken = {
      [](RouterSpec& s) { s.topK = 9; },      [](RouterSpec& s) { s.topK = 0; },
      [](RouterSpec& s) { s.groups = 3; },    [](RouterSpec& s) { s.groups = 0; },
      [](RouterSpec& s) { s.topkGroup = 5; }, [](RouterSpec& s) { s.groups = 8; },
      [](RouterSpec& s) { s.numExperts = 0; }};
  for (size_t i = 0; i < broken.size(); ++i) {
    RouterSpec s = ok;
    broken[i](s);
    EXPECT_TRUE(refused(s)) << "case " << i;
  }
}

}  // namespace
}  // namespace parlance
