// Rotary variants against numpy, the expert MLP's sorted and unsorted paths, and the Gemma norm
// and residual helpers.

#include <gtest/gtest.h>

#include <cmath>

#include "MLX/Ops.hpp"
#include "MLX/Fast.hpp"
#include "ParlanceCommon/Models/Gemma.hpp"
#include "ParlanceCommon/RoPE.hpp"
#include "ParlanceCommon/SwitchLayers.hpp"
#include "Tests/Support/Tools.hpp"

namespace parlance {
namespace {

using mlx::Array;
using V = StringOrNumber::Value;

// numpy: the period arrays of each variant and the rotation of x [1, 1, T, D] at an offset.
const char* kOracle = R"(
import json, sys, numpy as np
req = json.loads(sys.argv[1])
d, base, kind, c = req["dims"], np.float32(req["base"]), req["kind"], req["config"]
i = np.arange(0, d, 2, dtype=np.float32)
f = base ** (i / np.float32(d))
scale = 1.0
if kind == "llama3":
    factor, low, high, old = c.get("factor", 1.0), c.get("low_freq_factor", 1.0), c.get("high_freq_factor", 4.0), c.get("original_max_position_embeddings", 8192)
    wl = 2 * np.pi * f
    out = np.where(wl > old / low, f * factor, f)
    med = (wl > old / high) & (wl < old / low)
    sm = (old / wl - low) / (high - low)
    f = np.where(med, out / ((1 - sm) / factor + sm), out)
elif kind == "yarn":
    s, om, bf, bs = c.get("factor", 32.0), c.get("original_max_position_embeddings", 4096), c.get("beta_fast", 32.0), c.get("beta_slow", 1.0)
    ms, msa = c.get("mscale", 1.0), c.get("mscale_all_dim", 0.0)
    scale = (0.1 * ms * np.log(s) + 1) / (0.1 * msa * np.log(s) + 1) if s > 1 else 1.0
    lo = max(np.floor(d * np.log(om / (bs * 0 + 2 * np.pi * bf)) / (2 * np.log(base))), 0)
    hi = min(np.ceil(d * np.log(om / (2 * np.pi * bs)) / (2 * np.log(base))), d - 1)
    if lo == hi: hi += 0.001
    ramp = np.clip((np.arange(d // 2) - lo) / (hi - lo), 0, 1)
    mask = 1 - ramp
    f = (s * f * f) / (s * f * mask + f * (1 - mask))
elif kind == "longrope":
    f = np.array(c["long_factor"], dtype=np.float64) * f
    r = req["max"] / c["original_max_position_embeddings"]
    scale = 1.0 if r < 1 else np.sqrt(1 + np.log(r) / np.log(c["original_max_position_embeddings"]))
x = np.array(req["x"], dtype=np.float64) * 1.0
x[..., :d] *= scale
T = x.shape[-2]
pos = np.arange(T) + req["offset"]
ang = pos[:, None] / np.asarray(f, dtype=np.float64)[None, :]
h = d // 2
x1, x2 = x[..., :h].copy(), x[..., h:d].copy()
x[..., :h] = x1 * np.cos(ang) - x2 * np.sin(ang)
x[..., h:d] = x1 * np.sin(ang) + x2 * np.cos(ang)
print(json.dumps(x.reshape(-1).tolist()))
)";

TEST(RoPETest, VariantsMatchNumpy) {
  struct Case {
    const char* kind;
    RoPEScaling config;
    Json configJson;
    int maxPositions;
  };
  const std::vector<Case> cases = {
      {"llama3", {{"rope_type", V{std::string("llama3")}}, {"factor", V{8.0f}}, {"original_max_position_embeddings", V{int64_t{64}}}},
       {{"factor", 8.0}, {"original_max_position_embeddings", 64}}, 2048},
      {"yarn", {{"type", V{std::string("yarn")}}, {"factor", V{4.0f}}, {"original_max_position_embeddings", V{int64_t{256}}}},
       {{"factor", 4.0}, {"original_max_position_embeddings", 256}}, 2048},
      {"longrope",
       {{"type", V{std::string("longrope")}}, {"original_max_position_embeddings", V{int64_t{512}}},
        {"short_factor", V{std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1}}},
        {"long_factor", V{std::vector<float>{1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f}}}},
       {{"original_max_position_embeddings", 512}, {"long_factor", {1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5}}}, 4096},
  };
  const int dims = 16, length = 5, offset = 7;
  std::vector<float> xs;
  for (int i = 0; i < length * 20; ++i) xs.push_back(std::sin(0.37f * static_cast<float>(i)) + 0.1f);
  Array x = Array::fromVector(xs, {1, 1, length, 20});  // four channels pass through
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto layer = initializeRope(dims, 10000.0f, false, c.config, c.maxPositions);
    Array before = mlx::copy(x);
    Array y = (*layer)(x, offset);
    EXPECT_EQ(mlx::max(mlx::abs(mlx::subtract(before, x))).item<float>(), 0.0f) << "the input is left as it was";
    Json request = {{"dims", dims}, {"base", 10000.0}, {"kind", c.kind}, {"config", c.configJson}, {"x", Json::array()},
                    {"offset", offset}, {"max", c.maxPositions}};
    Json rows = Json::array();
    for (int t = 0; t < length; ++t) rows.push_back(std::vector<float>(xs.begin() + t * 20, xs.begin() + (t + 1) * 20));
    request["x"] = Json::array({Json::array({rows})});
    std::string out;
    ASSERT_EQ(testsupport::runToolCapture({"/usr/bin/python3", "-c", kOracle, request.dump()}, out), 0);
    auto expected = Json::parse(out).get<std::vector<float>>();
    auto actual = mlx::flatten(y).toVector<float>();
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 2e-4f) << i;
  }
}

TEST(RoPETest, TypeSelectionAndErrors) {
  auto linear = std::dynamic_pointer_cast<StandardRoPE>(initializeRope(8, 10000, false, RoPEScaling{{"type", V{std::string("linear")}}, {"factor", V{4.0f}}}, {}));
  ASSERT_TRUE(linear);
  EXPECT_FLOAT_EQ(linear->scale, 0.25f);
  EXPECT_TRUE(std::dynamic_pointer_cast<StandardRoPE>(initializeRope(8, 10000, false, RoPEScaling{{"type", V{int64_t{3}}}}, {})));
  auto yarn = std::dynamic_pointer_cast<YarnRoPE>(initializeRope(8, 10000, false, RoPEScaling{{"type", V{std::string("yarn")}}}, {}));
  ASSERT_TRUE(yarn);
  EXPECT_NEAR(yarn->mscale, 1 + 0.1 * std::log(32.0), 1e-5);
  auto su = SuScaledRoPE(8, 10000, 512, 512, {1, 1, 1, 1}, {1, 1, 1, 1});
  EXPECT_FLOAT_EQ(su.scale, 1.0f);
  struct Failure {
    std::optional<RoPEScaling> config;
    const char* message;
  };
  const std::vector<Failure> failures = {
      {RoPEScaling{{"type", V{std::string("dynamic")}}}, "Unsupported RoPE type: dynamic"},
      {RoPEScaling{{"type", V{std::string("longrope")}}, {"long_factor", V{std::vector<float>{1, 1, 1, 1}}}},
       "longrope requires original_max_position_embeddings"},
      {RoPEScaling{{"type", V{std::string("longrope")}}, {"original_max_position_embeddings", V{int64_t{4}}},
                   {"long_factor", V{std::vector<float>{1, 1, 1, 1}}}},
       "longrope requires short_factor"},
      {RoPEScaling{{"type", V{std::string("longrope")}}, {"original_max_position_embeddings", V{int64_t{4}}},
                   {"short_factor", V{std::vector<float>{1, 1, 1, 1}}}},
       "longrope requires long_factor"},
  };
  for (const auto& f : failures) {
    try {
      initializeRope(8, 10000, false, f.config, {});
      ADD_FAILURE() << f.message;
    } catch (const RoPEError& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
  EXPECT_THROW(Llama3RoPE(8, 2048, false, 10000, std::nullopt), RoPEError);
}

TEST(SwitchGLUTest, SortedPathEqualsUnsortedInTheIncomingOrder) {
  auto glu = std::make_shared<SwitchGLU>(16, 24, 6, [](const Array& a) { return mlx::silu(a); }, true);
  mlx::nn::materialize(*glu, 3);
  glu->gateProj->bias = mlx::full({6, 24}, Array(0.25f));
  // 16 tokens, 4 experts each: 64 pairs, the sorted path.
  std::vector<float> xs;
  for (int i = 0; i < 16 * 16; ++i) xs.push_back(std::cos(0.11f * static_cast<float>(i)));
  Array x = Array::fromVector(xs, {1, 16, 16});
  std::vector<int> ids;
  for (int t = 0; t < 16; ++t)
    for (int k = 0; k < 4; ++k) ids.push_back((t * 5 + k * 2) % 6);
  Array indices = Array::fromVector(ids, {1, 16, 4});
  Array sorted = (*glu)(x, indices);
  Array unsorted = glu->call(x, indices, false);
  ASSERT_EQ(sorted.shape(), (mlx::Shape{1, 16, 4, 16}));
  EXPECT_LT(mlx::max(mlx::abs(mlx::subtract(sorted, unsorted))).item<float>(), 1e-5f);
  // One token with eight experts stays unsorted: [1, 1, 8, D].
  EXPECT_EQ((*glu)(mlx::slice(x, 1, 0, 1), mlx::zeros({1, 1, 8}, mlx::int32)).shape(), (mlx::Shape{1, 1, 8, 16}));
}

// A SwitchLinear made from a ready weight and bias computes with them (each pair gets its expert's
// bias); its quantized form keeps the widths, the expert count and the bias, and is frozen.
TEST(SwitchLinearTest, ReadyWeightsAndTheQuantizedFormKeepTheLayersSizes) {
  std::vector<float> w(3 * 4 * 64), b(3 * 4);
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * static_cast<float>(i));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i);
  const Array weight = Array::fromVector(w, {3, 4, 64}), bias = Array::fromVector(b, {3, 4});
  SwitchLinear layer(64, 4, 3, weight, bias);
  EXPECT_EQ(std::tie(layer.inputDims, layer.outputDims, layer.numExperts), std::make_tuple(int64_t{64}, int64_t{4}, int64_t{3}));
  std::vector<float> xs(64);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(0.11f * static_cast<float>(i));
  const Array row = Array::fromVector(xs, {1, 64});
  const Array y = layer(mlx::reshape(row, {1, 1, 64}), Array::fromVector(std::vector<int>{2, 0}, {1, 2}));
  ASSERT_EQ(y.shape(), (mlx::Shape{1, 2, 1, 4}));
  for (int slot = 0; slot < 2; ++slot) {
    const int e = slot == 0 ? 2 : 0;
    const Array want = mlx::add(mlx::matmul(row, mlx::transpose(mlx::reshape(mlx::slice(weight, 0, e, e + 1), {4, 64}))),
                                mlx::slice(bias, 0, e, e + 1));
    EXPECT_LT(mlx::max(mlx::abs(mlx::subtract(mlx::reshape(mlx::slice(y, 1, slot, slot + 1), {1, 4}), want))).item<float>(), 1e-4f);
  }
  auto quantized = std::dynamic_pointer_cast<QuantizedSwitchLinear>(layer.toQuantized({32, 8}));
  ASSERT_TRUE(quantized);
  EXPECT_EQ(std::tie(quantized->inputDims, quantized->outputDims, quantized->numExperts), std::tie(layer.inputDims, layer.outputDims, layer.numExperts));
  EXPECT_TRUE(quantized->bias && mlx::arrayEqual(*quantized->bias, bias));
  EXPECT_TRUE(quantized->trainableParameters().empty());
  EXPECT_THROW(SwitchLinear(64, 4, 2, weight), mlx::Error);
  EXPECT_THROW(SwitchLinear(64, 4, 3, weight, mlx::zeros({3, 5})), mlx::Error);
}

TEST(GemmaTest, NormScalesByOnePlusWeightAndResidualsStayFinite) {
  Array x = Array::fromVector(std::vector<float>{3, 4}, {1, 2});
  gemma::RMSNorm norm(2, 0.0f);
  auto plain = mlx::fast::rmsNorm(x, std::nullopt, 0.0f).toVector<float>();
  auto doubled = norm(x).toVector<float>();
  for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(doubled[i], 2 * plain[i], 1e-5);
  norm.weight = mlx::zeros({2});
  EXPECT_NEAR(norm(x).toVector<float>()[0], plain[0], 1e-6);

  auto h = [](float v) { return mlx::astype(Array::fromVector(std::vector<float>{v, -v}, {2}), mlx::float16); };
  auto clipped = mlx::astype(gemma::clipResidual(h(35000), h(35000)), mlx::float32).toVector<float>();
  EXPECT_EQ(clipped, (std::vector<float>{65504, -65504}));
  auto b = [](float v) { return mlx::astype(Array::fromVector(std::vector<float>{v}, {1}), mlx::bfloat16); };
  Array bsum = gemma::clipResidual(b(35000), b(35000));
  EXPECT_EQ(bsum.dtype(), mlx::bfloat16);
  EXPECT_NEAR(mlx::astype(bsum, mlx::float32).toVector<float>()[0], 70000, 600);
}

}  // namespace
}  // namespace parlance
