// Reverse-mode gradients against torch autograd (Tests/Fixtures/fixtures_autograd.py, float64) and
// against central differences of the library's own forward pass; a module's gradient and Adam.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "MLX/Autograd.hpp"
#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "MLX/SSM.hpp"
#include "MLX/Safetensors.hpp"
#include "MLX/nn/Layers.hpp"
#include "MLX/nn/Optimizers.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using namespace mlx;
using Inputs = std::vector<Array>;
using OpFn = std::function<Array(const Inputs&)>;

const std::map<std::string, OpFn>& opTable() {
  static const std::map<std::string, OpFn> table = {
      {"exp", [](const Inputs& in) { return exp(in[0]); }},
      {"log", [](const Inputs& in) { return log(in[0]); }},
      {"sqrt", [](const Inputs& in) { return sqrt(in[0]); }},
      {"rsqrt", [](const Inputs& in) { return rsqrt(in[0]); }},
      {"reciprocal", [](const Inputs& in) { return reciprocal(in[0]); }},
      {"sigmoid", [](const Inputs& in) { return sigmoid(in[0]); }},
      {"silu", [](const Inputs& in) { return silu(in[0]); }},
      {"tanh", [](const Inputs& in) { return tanh(in[0]); }},
      {"gelu", [](const Inputs& in) { return gelu(in[0]); }},
      {"geluapprox", [](const Inputs& in) { return geluApprox(in[0]); }},
      {"softplus", [](const Inputs& in) { return softplus(in[0]); }},
      {"relu", [](const Inputs& in) { return relu(in[0]); }},
      {"square", [](const Inputs& in) { return square(in[0]); }},
      {"abs", [](const Inputs& in) { return abs(in[0]); }},
      {"negative", [](const Inputs& in) { return negative(in[0]); }},
      {"erf", [](const Inputs& in) { return erf(in[0]); }},
      {"sin", [](const Inputs& in) { return sin(in[0]); }},
      {"cos", [](const Inputs& in) { return cos(in[0]); }},
      {"add_broadcast", [](const Inputs& in) { return in[0] + in[1]; }},
      {"subtract_broadcast", [](const Inputs& in) { return in[0] - in[1]; }},
      {"multiply_broadcast", [](const Inputs& in) { return in[0] * in[1]; }},
      {"divide_broadcast", [](const Inputs& in) { return in[0] / in[1]; }},
      {"maximum", [](const Inputs& in) { return maximum(in[0], in[1]); }},
      {"where", [](const Inputs& in) { return where(in[0] > Array(0.0f), in[0], in[1] * 2.0f); }},
      {"sum_axes", [](const Inputs& in) { return sum(in[0], {0, 2}); }},
      {"mean_keep", [](const Inputs& in) { return mean(in[0], 1, true); }},
      {"logsumexp", [](const Inputs& in) { return logsumexp(in[0], -1); }},
      {"cumsum", [](const Inputs& in) { return cumsum(in[0], 1); }},
      {"cumsum_reverse_exclusive", [](const Inputs& in) { return cumsum(in[0], 1, true, false); }},
      {"softmax_last", [](const Inputs& in) { return softmax(in[0], -1); }},
      {"softmax_middle", [](const Inputs& in) { return softmax(in[0], 1); }},
      {"reshape_transpose", [](const Inputs& in) { return transpose(reshape(in[0], {6, 4})) * 3.0f; }},
      {"slice_step", [](const Inputs& in) { return slice(in[0], {1, 0}, {4, 6}, {1, 2}) * 2.0f; }},
      {"concatenate", [](const Inputs& in) { return concatenate({in[0], in[1] * 2.0f}, 1); }},
      {"expand_squeeze", [](const Inputs& in) { return sum(broadcastTo(expandDims(in[0], 1), {3, 2, 4}), 1); }},
      {"broadcast_to", [](const Inputs& in) { return broadcastTo(in[0], {3, 4}) * 2.0f; }},
      {"take_rows", [](const Inputs& in) { return take(in[0], in[1], 0); }},
      {"take_along_axis", [](const Inputs& in) { return takeAlongAxis(in[0], in[1], 1); }},
      {"take_along_axis_broadcast", [](const Inputs& in) { return takeAlongAxis(in[0], in[1], 1); }},
      {"put_along_axis", [](const Inputs& in) { return putAlongAxis(in[0], in[1], in[2], 1) * 2.0f; }},
      {"gather_mm_experts", [](const Inputs& in) { return gatherMM(in[0], in[1], std::nullopt, in[2]); }},
      {"gather_mm_rows", [](const Inputs& in) { return gatherMM(in[0], in[1], in[2], in[3]); }},
      {"pad", [](const Inputs& in) { return pad(in[0], {{0, 1}, {1, 2}}) * 2.0f; }},
      {"matmul_batched", [](const Inputs& in) { return matmul(in[0], in[1]); }},
      {"matmul_broadcast", [](const Inputs& in) { return matmul(in[0], in[1]); }},
      {"matmul_vector", [](const Inputs& in) { return matmul(in[0], in[1]); }},
      {"rms_norm", [](const Inputs& in) { return fast::rmsNorm(in[0], in[1], 1e-5f); }},
      {"layer_norm", [](const Inputs& in) { return fast::layerNorm(in[0], in[1], in[2], 1e-5f); }},
      {"rope", [](const Inputs& in) { return fast::rope(in[0], 8, false, 10000.0f, 1.0f, 3); }},
      {"rope_traditional_partial", [](const Inputs& in) { return fast::rope(in[0], 4, true, 500.0f, 0.5f, 2); }},
      {"attention_gqa", [](const Inputs& in) { return fast::scaledDotProductAttention(in[0], in[1], in[2], 0.35f); }},
      {"attention_causal",
       [](const Inputs& in) { return fast::scaledDotProductAttention(in[0], in[1], in[2], 0.35f, "causal"); }},
      {"attention_mask",
       [](const Inputs& in) { return fast::scaledDotProductAttention(in[0], in[1], in[2], 0.5f, "", in[3]); }},
      {"attention_sinks",
       [](const Inputs& in) {
         return fast::scaledDotProductAttention(in[0], in[1], in[2], 0.5f, "causal", std::nullopt, in[3]);
       }},
      {"conv1d_depthwise", [](const Inputs& in) { return conv1d(in[0], in[1], 1, 1, 1, 4); }},
      {"conv1d_strided", [](const Inputs& in) { return conv1d(in[0], in[1], 2, 1, 2, 2); }},
      {"cross_entropy", [](const Inputs& in) { return crossEntropy(in[0], in[1]); }},
  };
  return table;
}

// Operations with kinks, where a finite difference may straddle one.
const std::set<std::string> kKinked = {"relu", "abs", "maximum", "where"};

struct Case {
  std::string name;
  Inputs inputs;
  Array cotangent;
  std::map<size_t, Array> expected;  // input index -> torch's gradient
};

std::vector<Case> loadCases() {
  auto fixture = loadSafetensors(testsupport::fixturesDir() / "mlx" / "grads.safetensors");
  std::set<std::string> names;
  for (const auto& [key, value] : fixture.arrays) names.insert(key.substr(0, key.rfind('.')));
  std::vector<Case> cases;
  for (const std::string& n : names) {
    Case c{n, {}, fixture.arrays.at(n + ".cot"), {}};
    for (size_t i = 0; fixture.arrays.count(n + ".in" + std::to_string(i)); ++i) {
      c.inputs.push_back(fixture.arrays.at(n + ".in" + std::to_string(i)));
      if (auto g = fixture.arrays.find(n + ".grad" + std::to_string(i)); g != fixture.arrays.end()) c.expected.emplace(i, g->second);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// sum(op(inputs) * cotangent) and its gradient with respect to the inputs torch differentiated.
autograd::ValueAndGradient projected(const Case& c, const OpFn& op) {
  std::vector<size_t> which;
  std::vector<Array> params;
  for (const auto& [i, g] : c.expected) {
    which.push_back(i);
    params.push_back(c.inputs[i]);
  }
  return autograd::valueAndGrad(params, [&](const std::vector<Array>& tracked) {
    Inputs in = c.inputs;
    for (size_t j = 0; j < which.size(); ++j) in[which[j]] = tracked[j];
    return std::vector<Array>{sum(multiply(astype(op(in), float32), c.cotangent))};
  });
}

TEST(Gradients, EveryOperationMatchesTorch) {
  const auto cases = loadCases();
  ASSERT_GE(cases.size(), opTable().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = opTable().find(c.name);
    ASSERT_NE(op, opTable().end()) << "no operation for fixture case " << c.name;
    auto result = projected(c, op->second);
    size_t j = 0;
    for (const auto& [i, want] : c.expected) {
      const Array& got = result.gradients[j++];
      ASSERT_EQ(got.shape(), want.shape()) << "input " << i;
      EXPECT_TRUE(allClose(got, want, 1e-3, 1e-4))
          << "input " << i << "\ngot  " << ::testing::PrintToString(got.toVector<float>()) << "\nwant "
          << ::testing::PrintToString(want.toVector<float>());
      EXPECT_EQ(got.gradNode(), nullptr);
    }
  }
}

// The directional derivative along a random direction, from the library's own forward pass.
TEST(Gradients, EveryOperationMatchesCentralDifferences) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (const Case& c : loadCases()) {
    if (kKinked.count(c.name)) continue;
    SCOPED_TRACE(c.name);
    const OpFn& op = opTable().at(c.name);
    auto result = projected(c, op);
    const float eps = 1e-2f;
    double predicted = 0;
    Inputs plus = c.inputs, minus = c.inputs;
    size_t j = 0;
    for (const auto& [i, want] : c.expected) {
      std::vector<float> d(static_cast<size_t>(c.inputs[i].size()));
      for (float& v : d) v = normal(rng);
      const Array dir = Array::fromVector(d, c.inputs[i].shape());
      plus[i] = c.inputs[i] + dir * eps;
      minus[i] = c.inputs[i] - dir * eps;
      predicted += sum(multiply(result.gradients[j++], dir)).item<float>();
    }
    const auto f = [&](const Inputs& in) { return static_cast<double>(sum(multiply(astype(op(in), float32), c.cotangent)).item<float>()); };
    const double measured = (f(plus) - f(minus)) / (2.0 * eps);
    EXPECT_NEAR(predicted, measured, 2e-2 * std::max(1.0, std::fabs(measured)));
  }
}

TEST(Gradients, QuantizedProductCarriesTheGradientToItsInput) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> wv(16 * 64), xv(3 * 64);
  for (float& v : wv) v = u(rng);
  for (float& v : xv) v = u(rng);
  const Array w = Array::fromVector(wv, {16, 64}), x = Array::fromVector(xv, {3, 64});
  const QuantizedMatrix q = quantize(w, 64, 4);
  const Array dense = dequantize(q.weight, q.scales, q.biases, 64, 4);
  std::vector<float> cv(3 * 16);
  for (float& v : cv) v = u(rng);
  const Array cot = Array::fromVector(cv, {3, 16});
  auto viaQuantized = autograd::valueAndGrad({x}, [&](const std::vector<Array>& t) {
    return std::vector<Array>{sum(quantizedMatmul(t[0], q.weight, q.scales, q.biases, true, 64, 4) * cot)};
  });
  auto viaDense = autograd::valueAndGrad({x}, [&](const std::vector<Array>& t) {
    return std::vector<Array>{sum(matmul(t[0], transpose(dense)) * cot)};
  });
  EXPECT_TRUE(allClose(viaQuantized.gradients[0], viaDense.gradients[0], 1e-4, 1e-5));
  // Read as a [K, N] matrix with groups along N: x [.., K] times it.
  const Array xk = slice(x, {0, 0}, {3, 16});
  auto viaQuantizedN = autograd::valueAndGrad({xk}, [&](const std::vector<Array>& t) {
    return std::vector<Array>{sum(quantizedMatmul(t[0], q.weight, q.scales, q.biases, false, 64, 4))};
  });
  auto viaDenseN = autograd::valueAndGrad({xk}, [&](const std::vector<Array>& t) {
    return std::vector<Array>{sum(matmul(t[0], dense))};
  });
  EXPECT_TRUE(allClose(viaQuantizedN.gradients[0], viaDenseN.gradients[0], 1e-4, 1e-5));

  // Gathered over experts, as the expert layers call it: per token (one row, the kernel for few
  // rows) and per block of 20 rows chosen by index, each against the dense product's gradient.
  std::vector<float> ev(3 * 16 * 64);
  for (float& v : ev) v = u(rng);
  const Array experts = Array::fromVector(ev, {3, 16, 64});
  const QuantizedMatrix qe = quantize(experts, 64, 4);
  const Array denseT = swapaxes(dequantize(qe.weight, qe.scales, qe.biases, 64, 4), -1, -2);
  const struct {
    Shape x;
    std::optional<Array> lhs;
    Array rhs;
  } gathered[] = {{{2, 1, 1, 64}, std::nullopt, Array::fromVector(std::vector<int>{2, 0, 1, 1}, {2, 2})},
                  {{3, 20, 64}, Array::fromVector(std::vector<int>{0, 2, 2, 1}, {4}), Array::fromVector(std::vector<int>{1, 1, 0, 2}, {4})}};
  for (const auto& c : gathered) {
    std::vector<float> gx(static_cast<size_t>(shapeSize(c.x)));
    for (float& v : gx) v = u(rng);
    const Array xg = Array::fromVector(gx, c.x);
    const auto viaQ = autograd::valueAndGrad({xg}, [&](const std::vector<Array>& t) {
      const Array y = gatherQMM(t[0], qe.weight, qe.scales, qe.biases, c.lhs, c.rhs, true, 64, 4);
      return std::vector<Array>{sum(y * cos(reshape(arange(0.0, static_cast<double>(y.size()), 1.0, float32), y.shape())))};
    });
    const auto viaD = autograd::valueAndGrad({xg}, [&](const std::vector<Array>& t) {
      const Array y = gatherMM(t[0], denseT, c.lhs, c.rhs);
      return std::vector<Array>{sum(y * cos(reshape(arange(0.0, static_cast<double>(y.size()), 1.0, float32), y.shape())))};
    });
    EXPECT_TRUE(allClose(viaQ.gradients[0], viaD.gradients[0], 1e-4, 1e-5)) << ::testing::PrintToString(c.x);
  }
}

TEST(Gradients, NothingIsRecordedOutsideAGradientAndALossMustDependOnTheParameters) {
  const Array x = Array::fromVector(std::vector<float>{1, 2, 3}, {3});
  Array seen;
  autograd::valueAndGrad({x}, [&](const std::vector<Array>& t) {
    seen = t[0];  // a tracked array kept beyond the gradient
    return std::vector<Array>{sum(square(t[0]))};
  });
  ASSERT_NE(seen.gradNode(), nullptr);
  EXPECT_EQ(multiply(seen, seen).gradNode(), nullptr);
  EXPECT_THROW(autograd::valueAndGrad({x}, [&](const std::vector<Array>&) { return std::vector<Array>{sum(x)}; }), Error);
  EXPECT_THROW(autograd::valueAndGrad({x}, [&](const std::vector<Array>& t) { return std::vector<Array>{t[0]}; }), Error);
  // An operation without a backward pass refuses rather than stop the gradient silently.
  EXPECT_THROW(autograd::valueAndGrad({x}, [&](const std::vector<Array>& t) {
                 return std::vector<Array>{sum(fast::ssmStep(reshape(t[0], {1, 1, 1, 3}), zeros({1}), ones({1, 1, 1, 2}),
                                                             ones({1, 1, 1, 2}), ones({1}), ones({1, 1, 1}), zeros({1, 1, 3, 2}))
                                                   .first)};
               }),
               Error);
  // A parameter the loss ignores gets zeros.
  auto g = autograd::valueAndGrad({x, x}, [&](const std::vector<Array>& t) { return std::vector<Array>{sum(t[0])}; });
  EXPECT_TRUE(arrayEqual(g.gradients[1], zeros({3})));
  EXPECT_TRUE(arrayEqual(g.gradients[0], ones({3})));
}

TEST(Gradients, AdamFitsALinearLayerAndLeavesFrozenParametersAlone) {
  auto layer = std::make_shared<nn::Linear>(4, 2);
  nn::materialize(*layer, 5);
  layer->freeze(true, std::vector<std::string>{"bias"});
  const Array biasBefore = copy(*layer->bias);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> xv(32 * 4);
  for (float& v : xv) v = u(rng);
  const Array x = Array::fromVector(xv, {32, 4});
  const Array target = matmul(x, Array::fromVector(std::vector<float>{1, -2, 0.5f, 3, -1, 0, 2, 1}, {4, 2})) + *layer->bias;
  nn::Adam adam(0.05f);
  float first = 0, last = 0;
  for (int step = 0; step < 300; ++step) {
    auto r = nn::valueAndGrad(*layer, [&] { return std::vector<Array>{mean(square((*layer)(x) - target))}; });
    ASSERT_EQ(r.gradients.size(), 1u);
    ASSERT_EQ(r.gradients.count("weight"), 1u);
    if (step == 0) first = r.values[0].item<float>();
    last = r.values[0].item<float>();
    adam.update(*layer, r.gradients);
  }
  EXPECT_LT(last, first * 1e-3f);
  EXPECT_TRUE(arrayEqual(*layer->bias, biasBefore));
  EXPECT_EQ(layer->weight.gradNode(), nullptr);
}

}  // namespace
