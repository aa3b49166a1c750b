// The selective state-space rule: the CPU step kernel and the sequence form against the float64
// recurrence of Tests/Fixtures/llm_reference_hybrid.py over a table of shapes (grouped heads,
// state sizes that are not a multiple of the vector width, left padding per row, a starting
// state, clipped time steps), each other, a state carried across calls, and refused shapes.

#include <gtest/gtest.h>

#include "MLX/Ops.hpp"
#include "MLX/SSM.hpp"
#include "MLX/Safetensors.hpp"
#include "Parlance/Models/SSM.hpp"
#include "TinyCheckpoints.hpp"

namespace parlance {
namespace {

using mlx::Array;

struct Inputs {
  Array x, aLog, B, C, D, dt, dtBias, state, mask, y, stateOut;
  bool hasState;
  TimeStepLimit limit;
  int64_t length() const { return x.shape(1); }
  std::optional<Array> initial() const { return hasState ? std::optional<Array>(state) : std::nullopt; }
};

const std::map<std::string, Array>& table() {
  static const auto all = mlx::loadSafetensors(testsupport::fixturesDir() / "llm" / "ssm.safetensors").arrays;
  return all;
}

Inputs inputs(const std::string& name) {
  auto at = [&](const char* key) { return table().at(name + "." + key); };
  const auto limit = at("limit").toVector<float>();
  return {at("x"), at("A_log"), at("B"), at("C"), at("D"), at("dt"), at("dt_bias"), at("state"), at("mask"), at("y"),
          at("state_out"), at("has_state").item<bool>(), {limit[0], limit[1]}};
}

// y compared only where the token takes part.
double maskedDifference(const Array& y, const Array& expected, const Array& mask) {
  Array keep = mlx::expandDims(mask, {2, 3});
  return testing::maxAbsDifference(mlx::where(keep, y, Array(0.0f)), mlx::where(keep, expected, Array(0.0f)));
}

double tolerance(const Array& expected) { return 2e-5 * (1 + testing::maxAbs(expected)); }

Array tokens(const Array& a, int64_t from, int64_t to) { return mlx::slice(a, 1, from, to); }

const char* const kShapes[] = {"single", "decode", "grouped", "padded", "clipped"};

TEST(SelectiveStateSpace, SequenceFormFollowsTheRecurrence) {
  for (const char* name : kShapes) {
    SCOPED_TRACE(name);
    const Inputs in = inputs(name);
    auto [y, state] = ssmAttn(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, in.initial(), in.limit, in.mask);
    EXPECT_EQ(state.dtype(), mlx::float32);
    EXPECT_LE(maskedDifference(y, in.y, in.mask), tolerance(in.y));
    EXPECT_LE(testing::maxAbsDifference(state, in.stateOut), tolerance(in.stateOut));
  }
}

TEST(SelectiveStateSpace, StepKernelTokenByTokenFollowsTheRecurrence) {
  for (const char* name : {"single", "decode", "grouped", "clipped"}) {
    SCOPED_TRACE(name);
    const Inputs in = inputs(name);
    Array state = in.state;
    std::vector<Array> ys;
    for (int64_t t = 0; t < in.length(); ++t) {
      auto [y, next] = ssmUpdateKernel(tokens(in.x, t, t + 1), in.aLog, tokens(in.B, t, t + 1), tokens(in.C, t, t + 1), in.D,
                                       tokens(in.dt, t, t + 1), in.dtBias, state, in.limit);
      ys.push_back(y);
      state = next;
    }
    EXPECT_LE(testing::maxAbsDifference(mlx::concatenate(ys, 1), in.y), tolerance(in.y));
    EXPECT_LE(testing::maxAbsDifference(state, in.stateOut), tolerance(in.stateOut));
  }
}

TEST(SelectiveStateSpace, ChunksWithACarriedStateEqualOneCall) {
  const Inputs in = inputs("clipped");
  const int64_t T = in.length();
  std::optional<Array> state = in.state;
  std::vector<Array> ys;
  // A one-token chunk goes to the kernel, the others to the sequence form.
  for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 5}, {5, 6}, {6, T}}) {
    auto [y, next] = ssmUpdate(tokens(in.x, from, to), in.aLog, tokens(in.B, from, to), tokens(in.C, from, to), in.D,
                               tokens(in.dt, from, to), in.dtBias, state, in.limit);
    ys.push_back(y);
    state = next;
  }
  EXPECT_LE(testing::maxAbsDifference(mlx::concatenate(ys, 1), in.y), tolerance(in.y));
  EXPECT_LE(testing::maxAbsDifference(*state, in.stateOut), tolerance(in.stateOut));
}

TEST(SelectiveStateSpace, TimeStepsAreClippedAndMasksAreSegmentSums) {
  const Array dt = Array::fromVector(std::vector<float>{-30.0f, 0.0f, 30.0f}, {3});
  const Array zero = mlx::zeros({3}, mlx::float32);
  EXPECT_EQ(computeDt(dt, zero, {0.25f, 0.25f}).toVector<float>(), (std::vector<float>{0.25f, 0.25f, 0.25f}));
  const auto open = computeDt(dt, zero, {}).toVector<float>();
  EXPECT_NEAR(open[1], std::log(2.0f), 1e-6);
  EXPECT_NEAR(open[2], 30.0f, 1e-5);

  // segsum of [1, 2, 3]: (i, j) = x[j+1] + .. + x[i]; with position 0 masked its pairs are -inf.
  const Array x = Array::fromVector(std::vector<float>{1, 2, 3}, {1, 1, 3});
  EXPECT_EQ(segsum(x).toVector<float>(), (std::vector<float>{0, 0, 0, 2, 0, 0, 5, 3, 0}));
  const float inf = std::numeric_limits<float>::infinity();
  const Array mask = mlx::astype(Array::fromVector(std::vector<float>{0, 1, 1}, {1, 3}), mlx::bool_);
  EXPECT_EQ(segsum(x, mask).toVector<float>(), (std::vector<float>{-inf, -inf, -inf, -inf, 0, 0, -inf, 3, 0}));
}

TEST(SelectiveStateSpace, RefusesShapesItCannotTake) {
  const Inputs in = inputs("grouped");  // H 4, G 2
  const Array x1 = tokens(in.x, 0, 1), B1 = tokens(in.B, 0, 1), C1 = tokens(in.C, 0, 1), dt1 = tokens(in.dt, 0, 1);
  // Three groups do not divide four heads.
  const Array B3 = mlx::concatenate({B1, mlx::slice(B1, 2, 0, 1)}, 2), C3 = mlx::concatenate({C1, mlx::slice(C1, 2, 0, 1)}, 2);
  EXPECT_THROW(ssmUpdateKernel(x1, in.aLog, B3, C3, in.D, dt1, in.dtBias, in.state, {}), mlx::Error);
  EXPECT_THROW(ssmAttn(x1, in.aLog, B3, C3, in.D, dt1, in.dtBias, in.state, {}), mlx::Error);
  EXPECT_THROW(ssmUpdateKernel(x1, in.aLog, B1, C1, in.D, dt1, in.dtBias, mlx::slice(in.state, 3, 0, 8), {}), mlx::Error);
  EXPECT_THROW(mlx::fast::ssmStep(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.state), mlx::Error);  // nine tokens
}

}  // namespace
}  // namespace parlance
