// The gated delta rule: the CPU kernel and the plain-operations form against the float64
// recurrence of Tests/Fixtures/llm_reference.py over a table of shapes (grouped heads, masks, a
// starting state, key widths that are not a multiple of the vector width), a state carried across
// calls, the decay gate, and the shapes the plain form refuses.

#include <gtest/gtest.h>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "MLX/Safetensors.hpp"
#include "Parlance/LLMError.hpp"
#include "Parlance/Models/GatedDelta.hpp"
#include "TinyCheckpoints.hpp"

namespace parlance {
namespace {

using mlx::Array;

struct Inputs {
  Array q, k, v, g, beta, state, mask, y, stateOut;
};

Inputs inputs(const std::map<std::string, Array>& all, const std::string& name) {
  auto at = [&](const char* key) { return all.at(name + "." + key); };
  return {at("q"), at("k"), at("v"), at("g"), at("beta"), at("state"), at("mask"), at("y"), at("state_out")};
}

// y compared only where the token took part: the two forms may write anything at masked tokens.
double maskedDifference(const Array& y, const Array& expected, const Array& mask) {
  Array keep = mlx::expandDims(mask, {2, 3});
  return testing::maxAbsDifference(mlx::where(keep, y, mlx::Array(0.0f)), mlx::where(keep, expected, mlx::Array(0.0f)));
}

TEST(GatedDelta, KernelAndPlainFormFollowTheRecurrence) {
  const auto all = mlx::loadSafetensors(testsupport::fixturesDir() / "llm" / "gated_delta.safetensors").arrays;
  for (const char* name : {"single", "grouped", "decode", "ragged", "wide"}) {
    SCOPED_TRACE(name);
    const Inputs in = inputs(all, name);
    auto [y, state] = gatedDeltaKernel(in.q, in.k, in.v, in.g, in.beta, in.state, in.mask);
    EXPECT_EQ(state.dtype(), mlx::float32);
    EXPECT_LE(maskedDifference(y, in.y, in.mask), 1e-5 * (1 + testing::maxAbs(in.y)));
    EXPECT_LE(testing::maxAbsDifference(state, in.stateOut), 1e-5 * (1 + testing::maxAbs(in.stateOut)));

    auto [yOps, stateOps] = gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state, in.mask);
    EXPECT_LE(maskedDifference(yOps, in.y, in.mask), 1e-5 * (1 + testing::maxAbs(in.y)));
    EXPECT_LE(testing::maxAbsDifference(stateOps, in.stateOut), 1e-5 * (1 + testing::maxAbs(in.stateOut)));
  }
}

TEST(GatedDelta, StateCarriedAcrossCallsEqualsOneCall) {
  const auto all = mlx::loadSafetensors(testsupport::fixturesDir() / "llm" / "gated_delta.safetensors").arrays;
  const Inputs in = inputs(all, "grouped");
  const int64_t T = in.q.shape(1);
  auto part = [](const Array& a, int64_t from, int64_t to) { return mlx::slice(a, 1, from, to); };
  Array state = in.state;
  std::vector<Array> ys;
  for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 1}, {1, 4}, {4, T}}) {
    auto [y, next] = gatedDeltaKernel(part(in.q, from, to), part(in.k, from, to), part(in.v, from, to), part(in.g, from, to),
                                      part(in.beta, from, to), state, part(in.mask, from, to));
    ys.push_back(y);
    state = next;
  }
  EXPECT_LE(maskedDifference(mlx::concatenate(ys, 1), in.y, in.mask), 1e-5 * (1 + testing::maxAbs(in.y)));
  EXPECT_LE(testing::maxAbsDifference(state, in.stateOut), 1e-5 * (1 + testing::maxAbs(in.stateOut)));
}

TEST(GatedDelta, UpdateWithoutStateStartsFromZerosAndMaskedTokensKeepTheState) {
  mlx::random::seed(5);
  const Array q = mlx::random::normal({1, 3, 1, 32}), k = mlx::random::normal({1, 3, 1, 32});
  const Array v = mlx::random::normal({1, 3, 2, 8});
  const Array a = mlx::random::normal({1, 3, 2}), b = mlx::random::normal({1, 3, 2});
  const Array aLog = mlx::random::normal({2}), dtBias = mlx::random::normal({2});
  // The first token's output: beta * v * (k . q) per value component.
  auto [y, state] = gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias);
  Array first = mlx::slice(y, 1, 0, 1);
  Array kq = mlx::sum(mlx::multiply(mlx::slice(k, 1, 0, 1), mlx::slice(q, 1, 0, 1)), -1, true);
  Array expected = mlx::multiply(mlx::multiply(mlx::expandDims(mlx::sigmoid(mlx::slice(b, 1, 0, 1)), -1), mlx::slice(v, 1, 0, 1)), kq);
  EXPECT_LE(testing::maxAbsDifference(first, expected), 1e-5);
  // A masked middle token changes nothing: the state after it equals the state before it.
  const Array mask = Array({true, false, true}, {1, 3});
  auto [y2, afterTwo] = gatedDeltaUpdate(mlx::slice(q, 1, 0, 2), mlx::slice(k, 1, 0, 2), mlx::slice(v, 1, 0, 2),
                                         mlx::slice(a, 1, 0, 2), mlx::slice(b, 1, 0, 2), aLog, dtBias, std::nullopt,
                                         mlx::slice(mask, 1, 0, 2));
  auto [y1, afterOne] = gatedDeltaUpdate(mlx::slice(q, 1, 0, 1), mlx::slice(k, 1, 0, 1), mlx::slice(v, 1, 0, 1),
                                         mlx::slice(a, 1, 0, 1), mlx::slice(b, 1, 0, 1), aLog, dtBias);
  EXPECT_TRUE(mlx::arrayEqual(afterTwo, afterOne));
  // The decay gate: exp(-exp(A_log) * softplus(a + dt_bias)), in (0, 1).
  Array g = computeGatedDeltaG(aLog, a, dtBias);
  Array gExpected = mlx::exp(mlx::multiply(mlx::negative(mlx::exp(aLog)), mlx::log1p(mlx::exp(mlx::add(a, dtBias)))));
  EXPECT_LE(testing::maxAbsDifference(g, gExpected), 1e-6);
}

TEST(GatedDelta, PlainFormTakesAPerColumnGateAndRefusesOtherShapes) {
  mlx::random::seed(6);
  const Array q = mlx::random::normal({1, 2, 1, 4}), k = mlx::random::normal({1, 2, 1, 4}), v = mlx::random::normal({1, 2, 1, 3});
  const Array beta = mlx::random::uniform({1, 2, 1});
  // A [B, T, Hv, Dk] gate whose columns are equal acts like the per-head gate.
  const Array g = mlx::random::uniform({1, 2, 1});
  auto [yHead, sHead] = gatedDeltaOps(q, k, v, g, beta);
  auto [yColumns, sColumns] = gatedDeltaOps(q, k, v, mlx::broadcastTo(mlx::expandDims(g, -1), {1, 2, 1, 4}), beta);
  EXPECT_LE(testing::maxAbsDifference(yHead, yColumns), 1e-6);
  EXPECT_LE(testing::maxAbsDifference(sHead, sColumns), 1e-6);

  const Array state = mlx::zeros({1, 2, 4, 8});
  const Array qs = mlx::zeros({1, 2, 8}), vs = mlx::zeros({1, 2, 4}), betas = mlx::zeros({1, 2});
  try {
    gatedDeltaStepOps(qs, qs, vs, mlx::zeros({1, 2, 4, 8}), betas, state);
    ADD_FAILURE() << "a 4-axis gate was accepted";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.code(), LLMErrc::unsupportedGatingShape);
    EXPECT_STREQ(e.what(), "Unsupported gating shape [1, 2, 4, 8]");
  }
  try {
    gatedDeltaStepOps(qs, qs, vs, betas, betas, state, mlx::ones({1, 2, 1, 1}, mlx::bool_));
    ADD_FAILURE() << "a 4-axis mask was accepted";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.code(), LLMErrc::unsupportedMaskShape);
    EXPECT_STREQ(e.what(), "Unsupported mask shape [1, 2, 1, 1]");
  }
  // The kernel refuses value heads that are not a multiple of the key heads.
  EXPECT_THROW(gatedDeltaKernel(mlx::zeros({1, 1, 2, 8}), mlx::zeros({1, 1, 2, 8}), mlx::zeros({1, 1, 3, 4}),
                                mlx::zeros({1, 1, 3}), mlx::zeros({1, 1, 3}), mlx::zeros({1, 3, 4, 8})),
               mlx::Error);
}

}  // namespace
}  // namespace parlance
