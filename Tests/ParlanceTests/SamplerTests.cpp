// Samplers and the repetition penalty, with explicit random keys.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "ParlanceCommon/Evaluate/GenerateParameters.hpp"

namespace parlance {
namespace {

using mlx::Array;

Array logitsOf(const std::vector<float>& probs) {
  std::vector<float> l;
  for (float p : probs) l.push_back(std::log(p));
  return Array::fromVector(l, {1, static_cast<int64_t>(l.size())});
}

std::vector<int> counts(LogitSampler& sampler, const Array& logits, int draws) {
  std::vector<int> c(static_cast<size_t>(logits.shape(-1)), 0);
  for (int i = 0; i < draws; ++i) ++c.at(static_cast<size_t>(mlx::astype(sampler.sample(logits), mlx::int32).toVector<int>()[0]));
  return c;
}

TEST(Samplers, ParametersChooseTheSampler) {
  struct Case {
    float temperature, topP;
    const std::type_info& type;
  };
  const std::vector<Case> cases = {
      {0.0f, 0.5f, typeid(ArgMaxSampler)},      {0.7f, 0.8f, typeid(TopPSampler)},
      {0.6f, 1.0f, typeid(CategoricalSampler)}, {0.6f, 0.0f, typeid(CategoricalSampler)},
      {0.6f, -0.1f, typeid(CategoricalSampler)},
  };
  for (const auto& c : cases) {
    GenerateParameters p;
    p.temperature = c.temperature;
    p.topP = c.topP;
    auto sampler = p.sampler();
    EXPECT_EQ(typeid(*sampler), c.type) << c.temperature << " " << c.topP;
  }
  GenerateParameters none;
  EXPECT_FALSE(none.processor());
  none.repetitionPenalty = 1.2f;
  EXPECT_TRUE(none.processor());
  none.repetitionContextSize = 0;
  EXPECT_FALSE(none.processor());
}

TEST(Samplers, ArgMaxPicksTheLargestPerRow) {
  ArgMaxSampler s;
  Array logits = Array::fromVector(std::vector<float>{0, 3, 1, 5, -1, 2}, {2, 3});
  EXPECT_EQ(mlx::astype(s.sample(logits), mlx::int32).toVector<int>(), (std::vector<int>{1, 0}));
}

TEST(Samplers, NucleusKeepsTheSmallestSetReachingTopP) {
  Array logits = logitsOf({0.6f, 0.3f, 0.1f});
  const int draws = 3000;
  struct Case {
    float topP;
    std::vector<double> expected;  // probabilities of the kept set, renormalised
  };
  for (const auto& c : std::vector<Case>{{0.5f, {1, 0, 0}}, {0.8f, {2.0 / 3, 1.0 / 3, 0}}, {0.95f, {0.6, 0.3, 0.1}}}) {
    SCOPED_TRACE(c.topP);
    TopPSampler sampler(1.0f, c.topP, std::make_shared<RandomState>(mlx::random::key(11)));
    auto n = counts(sampler, logits, draws);
    for (size_t i = 0; i < 3; ++i) {
      double p = c.expected[i];
      double sd = std::sqrt(draws * p * (1 - p));
      if (p == 0) EXPECT_EQ(n[i], 0);
      else EXPECT_NEAR(n[i], draws * p, 5 * sd + 1);
    }
  }
  // bfloat16 logits are accepted.
  TopPSampler bf(1.0f, 0.5f, std::make_shared<RandomState>(mlx::random::key(2)));
  EXPECT_EQ(mlx::astype(bf.sample(mlx::astype(logits, mlx::bfloat16)), mlx::int32).toVector<int>()[0], 0);
}

// A vocabulary-wide row whose kept set reaches deep into a flat tail: ten tokens hold half the
// mass, 9,990 equal ones the other half, so top-p 0.8 keeps the ten and the first 5,994 of the
// tail (ties go to the lower id), each 5 times the least mass the sampler still looks at.
TEST(Samplers, NucleusKeepsAFlatTailUpToTopP) {
  std::vector<float> probs(10000, 0.5f / 9990);
  for (int i = 0; i < 10; ++i) probs[static_cast<size_t>(i)] = 0.05f;
  TopPSampler sampler(1.0f, 0.8f, std::make_shared<RandomState>(mlx::random::key(12)));
  const int draws = 600;
  auto n = counts(sampler, logitsOf(probs), draws);
  int top = 0, beyond = 0;
  for (size_t i = 0; i < n.size(); ++i) (i < 10 ? top : beyond) += i < 10 || i > 6005 ? n[i] : 0;
  EXPECT_EQ(beyond, 0);
  EXPECT_NEAR(top, draws * 0.625, 5 * std::sqrt(draws * 0.625 * 0.375));
}

// The nucleus drawn the plain way, in double: every weight exp((logit - anchor) / t), a full sort
// (larger weight first, ties to the lower id), the prefix that first holds topP of the whole
// mass, and u times the prefix's mass walked in the same order.
struct PlainNucleus {
  PlainNucleus(const std::vector<float>& logits, float t, float p) : order(logits.size()) {
    double anchor = t > 0 ? -INFINITY : INFINITY;
    for (float l : logits) anchor = t > 0 ? std::max<double>(anchor, l) : std::min<double>(anchor, l);
    double total = 0;
    for (float l : logits) total += w.emplace_back(std::exp((l - anchor) / t));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return w[a] > w[b] || (w[a] == w[b] && a < b); });
    while (kept < order.size() && (kept == 0 || mass < p * total)) mass += w[order[kept++]];
  }
  int draw(float u) const {
    double running = 0;
    for (size_t i = 0; i < kept; ++i)
      if (u * mass < (running += w[order[i]])) return order[i];
    return order[kept - 1];
  }
  std::vector<double> w;
  std::vector<int> order;
  size_t kept = 0;
  double mass = 0;
};

// The sampler draws exactly the plain nucleus's token for the same uniform numbers, over rows of
// every shape that matters: vocabulary-wide flat and peaked rows, ties at the top and at the edge
// of the kept set, masked entries, a negative or tiny temperature, topP at 1.
TEST(Samplers, NucleusDrawsWhatThePlainNucleusDraws) {
  const float inf = std::numeric_limits<float>::infinity();
  auto normal = [](int64_t n, float sd, uint64_t seed) {
    return mlx::multiply(mlx::random::normal({n}, mlx::float32, mlx::random::key(seed)), Array(sd)).toVector<float>();
  };
  std::vector<float> peaked = normal(151936, 3.0f, 21);
  peaked[4242] += 40.0f;
  std::vector<float> masked = normal(5000, 2.0f, 22);
  for (size_t i = 0; i < masked.size(); i += 3) masked[i] = -inf;
  std::vector<float> steps;  // runs of ties: 40 entries each of the values 5, 4, ..., 0
  for (int v = 5; v >= 0; --v)
    steps.insert(steps.end(), 40, static_cast<float>(v));
  struct Case {
    const char* name;
    std::vector<float> row;
    float temperature, topP;
  };
  const std::vector<Case> cases = {
      {"flat vocabulary", normal(151936, 3.0f, 20), 0.7f, 0.8f},
      {"peaked vocabulary", peaked, 0.7f, 0.8f},
      {"ten equal, half kept", std::vector<float>(10, 1.5f), 1.0f, 0.5f},
      {"ten equal", std::vector<float>(10, -2.0f), 0.7f, 0.8f},
      {"runs of ties", steps, 0.9f, 0.8f},
      {"runs of ties, topP inside the top run", steps, 1.0f, 0.6f},
      {"masked entries", masked, 0.7f, 0.9f},
      {"negative temperature", normal(3000, 1.0f, 23), -0.8f, 0.7f},
      {"tiny temperature, tie at the top", {1.0f, 3.0f, -inf, 3.0f, 2.9999f}, 1e-30f, 0.9f},
      {"topP 1 keeps everything", normal(4000, 1.0f, 24), 1.0f, 1.0f},
      {"small topP keeps the top", normal(4000, 1.0f, 25), 1.0f, 0.01f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array logits = Array::fromVector(c.row, {1, static_cast<int64_t>(c.row.size())});
    TopPSampler sampler(c.temperature, c.topP, std::make_shared<RandomState>(mlx::random::key(31)));
    RandomState uniforms(mlx::random::key(31));
    const PlainNucleus plain(c.row, c.temperature, c.topP);
    std::vector<int> drawn, expected;
    for (int i = 0; i < 40; ++i) {
      drawn.push_back(mlx::astype(sampler.sample(logits), mlx::int32).toVector<int>()[0]);
      const float u = mlx::random::uniform({}, mlx::float32, uniforms.nextKey()).item<float>();
      expected.push_back(plain.draw(u));
    }
    EXPECT_EQ(drawn, expected);
  }
}

// -inf marks a token that must never be drawn; NaN or +inf (or nothing left to draw) is a
// generation error, never a read outside the row or a made-up token.
TEST(Samplers, NucleusRefusesNonFiniteLogitsAndNeverDrawsMaskedOnes) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> row;
    float temperature;
  };
  const Case failing[] = {
      {"NaN", {1.0f, nan, 2.0f}, 0.7f},
      {"+inf", {1.0f, inf, 2.0f}, 0.7f},
      {"all -inf", {-inf, -inf, -inf}, 0.7f},
      {"NaN temperature", {1.0f, 2.0f, 3.0f}, nan},
      {"all NaN", std::vector<float>(1000, nan), 0.7f},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    TopPSampler sampler(c.temperature, 0.8f, std::make_shared<RandomState>(mlx::random::key(3)));
    EXPECT_THROW(sampler.sample(Array::fromVector(c.row, {1, static_cast<int64_t>(c.row.size())})), GenerationError);
  }

  // Masked entries keep probability 0, also next to a tiny temperature that would overflow a
  // float; the rest is drawn as without them.
  const std::vector<float> masked = {-inf, std::log(0.6f), -inf, std::log(0.3f), std::log(0.1f), -inf};
  TopPSampler sampler(1.0f, 0.95f, std::make_shared<RandomState>(mlx::random::key(4)));
  auto n = counts(sampler, Array::fromVector(masked, {1, 6}), 2000);
  EXPECT_EQ(n[0] + n[2] + n[5], 0);
  EXPECT_NEAR(n[1], 1200, 5 * std::sqrt(2000 * 0.6 * 0.4));
  TopPSampler cold(1e-30f, 0.9f, std::make_shared<RandomState>(mlx::random::key(4)));
  EXPECT_EQ(counts(cold, Array::fromVector(std::vector<float>{-inf, 3e38f, 1e38f, -inf}, {1, 4}), 20)[1], 20);
}

TEST(Samplers, CategoricalFollowsTheTemperatureScaledDistribution) {
  const int draws = 4000;
  Array logits = logitsOf({0.5f, 0.25f, 0.25f});
  // Temperature 0.5 squares the probabilities: 0.25, 0.0625, 0.0625 -> 2/3, 1/6, 1/6.
  CategoricalSampler sampler(0.5f, std::make_shared<RandomState>(mlx::random::key(5)));
  auto n = counts(sampler, logits, draws);
  std::vector<double> expected{2.0 / 3, 1.0 / 6, 1.0 / 6};
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(n[i], draws * expected[i], 5 * std::sqrt(draws * expected[i] * (1 - expected[i])));
  // The same key gives the same draws.
  CategoricalSampler a(1.0f, std::make_shared<RandomState>(mlx::random::key(9)));
  CategoricalSampler b(1.0f, std::make_shared<RandomState>(mlx::random::key(9)));
  EXPECT_EQ(counts(a, logits, 50), counts(b, logits, 50));
}

TEST(RepetitionPenalty, PenalisesEachDistinctIdOnce) {
  Array logits = Array::fromVector(std::vector<float>{0, 1, 2, 3, 4, 3.0f, 9, -2.0f}, {1, 8});
  struct Case {
    std::vector<int> context;
    std::vector<float> expected;
  };
  for (const auto& c : std::vector<Case>{{{5, 7}, {0, 1, 2, 3, 4, 2.0f, 9, -3.0f}}, {{5, 5}, {0, 1, 2, 3, 4, 2.0f, 9, -2.0f}}}) {
    RepetitionContext ctx(1.5f, 20);
    ctx.prompt(Array::fromVector(c.context, {static_cast<int64_t>(c.context.size())}));
    auto out = ctx.process(logits).toVector<float>();
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6) << i;
  }
  RepetitionContext empty(1.5f, 20);
  EXPECT_TRUE(mlx::arrayEqual(empty.process(logits), logits));
}

TEST(RepetitionPenalty, ContextIsARingOfTheLatestTokens) {
  auto token = [](int id) { return Array::fromVector(std::vector<int>{id}, {1}); };
  RepetitionContext ctx(1.1f, 3);
  ctx.prompt(Array::fromVector(std::vector<int>{1, 2, 3, 4, 5}, {5}));
  EXPECT_EQ(ctx.tokens, (std::vector<int>{3, 4, 5}));
  ctx.didSample(token(9));
  EXPECT_EQ(ctx.tokens, (std::vector<int>{9, 4, 5}));
  ctx.didSample(token(8));
  ctx.didSample(token(7));
  EXPECT_EQ(ctx.tokens, (std::vector<int>{9, 8, 7}));
  EXPECT_EQ(ctx.index, 0);

  RepetitionContext shortPrompt(1.1f, 3);
  shortPrompt.prompt(Array::fromVector(std::vector<int>{1}, {1}));
  shortPrompt.didSample(token(2));
  shortPrompt.didSample(token(3));
  shortPrompt.didSample(token(4));
  EXPECT_EQ(shortPrompt.tokens, (std::vector<int>{4, 2, 3}));
  EXPECT_THROW(RepetitionContext(1.1f, 0), std::logic_error);
}

}  // namespace
}  // namespace parlance
