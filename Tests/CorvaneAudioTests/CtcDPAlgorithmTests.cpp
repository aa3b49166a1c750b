#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "CorvaneAudio/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

namespace corvane {
namespace {

using Spot = CtcDPAlgorithm::Spot;
using Matrix = std::vector<std::vector<float>>;
constexpr float kUnreachable = -std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One class `k` with the given log-probabilities over time; every other class far below.
Matrix track(int classes, int k, const std::vector<float>& values) {
  Matrix m;
  for (float v : values) {
    std::vector<float> row(static_cast<std::size_t>(classes), -50.0f);
    row[static_cast<std::size_t>(k)] = v;
    m.push_back(row);
  }
  return m;
}

TEST(CtcDPAlgorithm, WorkedExamples) {
  const Matrix m = track(3, 1, {-5, -1, -1, -3});
  const std::vector<int64_t> term{1};
  EXPECT_EQ(CtcDPAlgorithm::fillDPTable(m, term).dp.column(1), (std::vector<float>{kUnreachable, -5, -1, -1, -1}));
  // The earliest frame with the best value.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(m, term, -2, true), (std::vector<Spot>{{-1, 1, 2}}));
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, term, 0, true).empty());

  const std::vector<int64_t> tooLong{1, 1, 1, 1, 1};
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, tooLong, -1000, true).empty());
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, tooLong, 1, 4), (Spot{-kInf, 1, 1}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, term, 2, 2), (Spot{-kInf, 2, 2}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, {}, 0, 4), (Spot{-kInf, 0, 0}));
  // Bounds outside the matrix are clamped to it.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, term, -10, 4 + 50), (Spot{-1, 1, 2}));

  // Wildcards absorb frames for free and do not count in the normalisation.
  const std::vector<int64_t> wildcards{-1, -1};
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(m, wildcards, -1, false).at(0).score, 0.0f);
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(std::vector<int64_t>{4, -1, -2, 7}), 3);
  const Matrix two = {{-2, -50, -50}, {-50, -50, -50}, {-50, -50, -4}};
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(two, std::vector<int64_t>{0, -1, 2}, 0, 3).score, -3.0f);
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(two, std::vector<int64_t>{0, 2}, 0, 3).score, -3.0f);

  // Ids below -1 or beyond a row never match.
  for (int64_t bad : {int64_t{-2}, int64_t{5000}}) {
    const std::vector<int64_t> ids{bad};
    EXPECT_EQ(CtcDPAlgorithm::fillDPTable(m, ids).dp.column(1), std::vector<float>(5, kUnreachable));
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, ids, -1e30f, true).empty());
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(m, ids, kUnreachable, true), (std::vector<Spot>{{kUnreachable, 0, 0}}));
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(m, ids, 1, 3), (Spot{kUnreachable, 1, 1}));
  }
}

// The three tables, worked by hand: a token, a wildcard after it and an id beyond the rows.
TEST(CtcDPAlgorithm, FillsTheThreeTables) {
  const Matrix m = track(3, 1, {-2, -1, -3});
  const CtcDPAlgorithm::Tables tables = CtcDPAlgorithm::fillDPTable(m, std::vector<int64_t>{1, -1, 5});
  const float u = kUnreachable;
  const std::vector<float> dp{0, u, u, u,  0, -2, u, u,  0, -1, -2, u,  0, -1, -1, u};
  // Ties between entering and staying enter, also between two unreachable cells (row 1, column 2);
  // a cell that stays copies the row above; an id that never matches leaves its column as it began.
  const std::vector<int64_t> backtrack{0, 0, 0, 0,  0, 0, 0, 0,  0, 1, 1, 0,  0, 1, 2, 0};
  const std::vector<int64_t> lastMatch{0, 0, 0, 0,  0, 1, 1, 0,  0, 2, 2, 0,  0, 2, 3, 0};
  EXPECT_EQ(tables.dp.rows, 4u);
  EXPECT_EQ(tables.dp.columns, 4u);
  EXPECT_EQ(tables.dp.cells, dp);
  EXPECT_EQ(tables.backtrack.cells, backtrack);
  EXPECT_EQ(tables.lastMatch.cells, lastMatch);
}

// A detection marks the frame of the term's last token, one frame long: the tables keep no
// pointer back to the first.
TEST(CtcDPAlgorithm, SpotMarksTheFrameOfTheLastToken) {
  Matrix m(16, std::vector<float>(4, -20.0f));
  m[4][1] = -0.1f;
  m[9][2] = -0.1f;
  m[12][3] = -0.1f;
  const std::vector<int64_t> term{1, 2, 3};
  const auto spots = CtcDPAlgorithm::ctcWordSpotMultiple(m, term, -15, true);
  ASSERT_EQ(spots.size(), 1u);
  EXPECT_EQ(spots[0].startFrame, 12);
  EXPECT_EQ(spots[0].endFrame, 13);
  const Spot constrained = CtcDPAlgorithm::ctcWordSpotConstrained(m, term, 2, 14);
  EXPECT_EQ(constrained.startFrame, 12);
  EXPECT_EQ(constrained.endFrame, 13);
  const CtcDPAlgorithm::Tables tables = CtcDPAlgorithm::fillDPTable(m, term);
  EXPECT_EQ(tables.backtrack(16, 3), 12);
  EXPECT_EQ(tables.lastMatch(16, 3), 13);
}

// Every way of placing the tokens on strictly increasing frames (a wildcard holds a frame for
// free): the best sum, and the frame of the last token (and one past it) of every best placement.
struct BruteForce {
  double best = -std::numeric_limits<double>::infinity();
  std::vector<std::pair<int64_t, int64_t>> bestSpans;

  BruteForce(const Matrix& m, const std::vector<int64_t>& tokens, int64_t lo, int64_t hi) {
    std::vector<int64_t> frames;
    std::function<void(std::size_t, int64_t, double)> place = [&](std::size_t j, int64_t from, double sum) {
      if (j == tokens.size()) {
        const std::pair<int64_t, int64_t> span{frames.back(), frames.back() + 1};
        if (sum > best + 1e-9) {
          best = sum;
          bestSpans = {span};
        } else if (sum > best - 1e-9) {
          bestSpans.push_back(span);
        }
        return;
      }
      for (int64_t f = from; f < hi; ++f) {
        frames.push_back(f);
        place(j + 1, f + 1, sum + (tokens[j] == -1 ? 0.0 : m[static_cast<std::size_t>(f)][static_cast<std::size_t>(tokens[j])]));
        frames.pop_back();
      }
    };
    place(0, lo, 0.0);
  }
};

TEST(CtcDPAlgorithm, AgreesWithEveryAlignmentOnSmallMatrices) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> logit(-6.0f, 0.0f);
  for (int round = 0; round < 400; ++round) {
    const int frames = std::uniform_int_distribution<int>(1, 7)(random);
    Matrix m(static_cast<std::size_t>(frames), std::vector<float>(3));
    for (auto& row : m)
      for (float& v : row) v = logit(random);
    std::vector<int64_t> tokens(static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 3)(random)));
    for (int64_t& t : tokens) t = std::uniform_int_distribution<int>(-1, 2)(random);
    const int64_t lo = std::uniform_int_distribution<int>(0, frames - 1)(random);
    const int64_t hi = std::uniform_int_distribution<int>(static_cast<int>(lo) + 1, frames)(random);
    const auto count = static_cast<double>(std::max<int64_t>(1, CtcDPAlgorithm::nonWildcardCount(tokens)));
    SCOPED_TRACE("round " + std::to_string(round));

    const BruteForce window(m, tokens, lo, hi);
    const Spot constrained = CtcDPAlgorithm::ctcWordSpotConstrained(m, tokens, lo, hi);
    if (window.bestSpans.empty()) {
      EXPECT_EQ(constrained.score, -kInf);
    } else {
      EXPECT_NEAR(constrained.score, window.best / count, 1e-4);
      const std::pair<int64_t, int64_t> span{constrained.startFrame, constrained.endFrame};
      EXPECT_NE(std::find(window.bestSpans.begin(), window.bestSpans.end(), span), window.bestSpans.end())
          << span.first << ".." << span.second;
    }

    const BruteForce whole(m, tokens, 0, frames);
    const auto spots = CtcDPAlgorithm::ctcWordSpotMultiple(m, tokens, -100, true);
    if (whole.bestSpans.empty()) {
      EXPECT_TRUE(spots.empty());
    } else {
      ASSERT_EQ(spots.size(), 1u);
      EXPECT_NEAR(spots[0].score, whole.best / count, 1e-4);
      const std::pair<int64_t, int64_t> span{spots[0].startFrame, spots[0].endFrame};
      EXPECT_NE(std::find(whole.bestSpans.begin(), whole.bestSpans.end(), span), whole.bestSpans.end())
          << span.first << ".." << span.second;
    }
  }
}

}  // namespace
}  // namespace corvane
