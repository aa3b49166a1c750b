// Every operation against numpy values from the fixture builder (Tests/Fixtures/fixtures_mlx.py):
// one table maps case-name prefixes to the operation under test, and every stored case must match
// an entry, so a new fixture case cannot go unchecked.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using namespace mlx;
using Inputs = std::vector<Array>;
using OpFn = std::function<Array(const Inputs&, const std::string&)>;

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "sum_02_F32" -> {0, 2}
Axes axesOf(const std::string& name) {
  size_t a = name.find('_') + 1;
  size_t b = name.find('_', a);
  Axes axes;
  for (size_t i = a; i < b; ++i) axes.push_back(name[i] - '0');
  return axes;
}

const std::vector<std::pair<std::string, OpFn>>& opTable() {
  static const std::vector<std::pair<std::string, OpFn>> table = {
      {"unary_exp_", [](const Inputs& in, auto&) { return exp(in[0]); }},
      {"unary_log_", [](const Inputs& in, auto&) { return log(abs(in[0]) + 0.5f); }},
      {"unary_sqrt_", [](const Inputs& in, auto&) { return sqrt(abs(in[0])); }},
      {"unary_rsqrt_", [](const Inputs& in, auto&) { return rsqrt(abs(in[0]) + 0.5f); }},
      {"unary_sigmoid_", [](const Inputs& in, auto&) { return sigmoid(in[0]); }},
      {"unary_silu_", [](const Inputs& in, auto&) { return silu(in[0]); }},
      {"unary_tanh_", [](const Inputs& in, auto&) { return tanh(in[0]); }},
      {"unary_erf_", [](const Inputs& in, auto&) { return erf(in[0]); }},
      {"unary_gelu_", [](const Inputs& in, auto&) { return gelu(in[0]); }},
      {"unary_softplus_", [](const Inputs& in, auto&) { return softplus(in[0]); }},
      {"unary_abs_", [](const Inputs& in, auto&) { return abs(in[0]); }},
      {"unary_negative_", [](const Inputs& in, auto&) { return -in[0]; }},
      {"unary_square_", [](const Inputs& in, auto&) { return square(in[0]); }},
      {"unary_floor_", [](const Inputs& in, auto&) { return floor(in[0]); }},
      {"unary_sin_", [](const Inputs& in, auto&) { return sin(in[0]); }},
      {"unary_cos_", [](const Inputs& in, auto&) { return cos(in[0]); }},
      {"binary_add_", [](const Inputs& in, auto&) { return in[0] + in[1]; }},
      {"binary_subtract_", [](const Inputs& in, auto&) { return in[0] - in[1]; }},
      {"binary_multiply_", [](const Inputs& in, auto&) { return in[0] * in[1]; }},
      {"binary_divide_", [](const Inputs& in, auto&) { return in[0] / in[1]; }},
      {"binary_maximum_", [](const Inputs& in, auto&) { return maximum(in[0], in[1]); }},
      {"binary_minimum_", [](const Inputs& in, auto&) { return minimum(in[0], in[1]); }},
      {"binary_power_", [](const Inputs& in, auto&) { return power(abs(in[0]) + 0.5f, in[1]); }},
      {"binary_logaddexp_", [](const Inputs& in, auto&) { return logaddexp(in[0], in[1]); }},
      {"binary_less_", [](const Inputs& in, auto&) { return in[0] < in[1]; }},
      {"binary_greater_equal_", [](const Inputs& in, auto&) { return in[0] >= in[1]; }},
      {"int_add", [](const Inputs& in, auto&) { return in[0] + in[1]; }},
      {"int_floor_divide", [](const Inputs& in, auto&) { return floorDivide(in[0], in[1]); }},
      {"int_remainder", [](const Inputs& in, auto&) { return remainder(in[0], in[1]); }},
      {"int_divide", [](const Inputs& in, auto&) { return in[0] / in[1]; }},
      {"int_sum_0", [](const Inputs& in, auto&) { return sum(in[0], 0); }},
      {"int_prod_1", [](const Inputs& in, auto&) { return prod(in[0], {1}); }},
      {"sum_", [](const Inputs& in, auto& n) { return sum(in[0], axesOf(n)); }},
      {"mean_", [](const Inputs& in, auto& n) { return mean(in[0], axesOf(n)); }},
      {"max_", [](const Inputs& in, auto& n) { return max(in[0], axesOf(n)); }},
      {"min_", [](const Inputs& in, auto& n) { return min(in[0], axesOf(n)); }},
      {"logsumexp_", [](const Inputs& in, auto& n) { return logsumexp(in[0], axesOf(n)); }},
      {"sumkeep_1_", [](const Inputs& in, auto&) { return sum(in[0], 1, true); }},
      {"var_2_", [](const Inputs& in, auto&) { return var(in[0], {2}); }},
      {"argmax_1_", [](const Inputs& in, auto&) { return argmax(in[0], 1); }},
      {"argmin_2_", [](const Inputs& in, auto&) { return argmin(in[0], 2); }},
      {"softmax_-1_", [](const Inputs& in, auto&) { return softmax(in[0], -1); }},
      {"softmax_0_", [](const Inputs& in, auto&) { return softmax(in[0], 0); }},
      {"cumsum_1_", [](const Inputs& in, auto&) { return cumsum(in[0], 1); }},
      {"cumsum_rev_2_", [](const Inputs& in, auto&) { return cumsum(in[0], 2, true); }},
      {"cumsum_excl_2_", [](const Inputs& in, auto&) { return cumsum(in[0], 2, false, false); }},
      {"argsort_-1", [](const Inputs& in, auto&) { return argsort(in[0], -1); }},
      {"argsort_1", [](const Inputs& in, auto&) { return argsort(in[0], 1); }},
      {"sort_0", [](const Inputs& in, auto&) { return sort(in[0], 0); }},
      {"concatenate_1", [](const Inputs& in, auto&) { return concatenate({in[0], in[1]}, 1); }},
      {"stack_1", [](const Inputs& in, auto&) { return stack({in[0], in[1]}, 1); }},
      {"repeat_1", [](const Inputs& in, auto&) { return repeat(in[0], 3, 1); }},
      {"tile", [](const Inputs& in, auto&) { return tile(in[0], {2, 1, 2}); }},
      {"transpose_201", [](const Inputs& in, auto&) { return transpose(in[0], {2, 0, 1}); }},
      {"moveaxis_2_0", [](const Inputs& in, auto&) { return moveaxis(in[0], 2, 0); }},
      {"slice_step", [](const Inputs& in, auto&) { return slice(in[0], {0, -1, 1}, {2, -100, 4}, {1, -2, 2}); }},
      {"tril_1", [](const Inputs& in, auto&) { return tril(in[0], 1); }},
      {"triu_0", [](const Inputs& in, auto&) { return triu(in[0], 0); }},
      {"pad", [](const Inputs& in, auto&) { return pad(in[0], {{0, 0}, {1, 2}, {2, 0}}); }},
      {"take_2", [](const Inputs& in, auto&) { return take(in[0], in[1], 2); }},
      {"take_along_1", [](const Inputs& in, auto&) { return takeAlongAxis(in[0], in[1], 1); }},
      {"where", [](const Inputs& in, auto&) { return where(in[0], in[1], in[2]); }},
      {"matmul_", [](const Inputs& in, auto&) { return matmul(in[0], in[1]); }},
      {"gather_mm", [](const Inputs& in, auto&) { return gatherMM(in[0], in[1], std::nullopt, in[2]); }},
      {"conv1d_depthwise", [](const Inputs& in, auto&) { return conv1d(in[0], in[1], 1, 2, 1, 4); }},
      {"conv1d_grouped", [](const Inputs& in, auto&) { return conv1d(in[0], in[1], 2, 0, 2, 2); }},
      {"cross_entropy", [](const Inputs& in, auto&) { return crossEntropy(in[0], in[1]); }},
      {"sdpa_", [](const Inputs& in, auto& n) {
         const float scale = 1.0f / std::sqrt(static_cast<float>(in[0].shape(-1)));
         if (n.find("causal") != std::string::npos) return fast::scaledDotProductAttention(in[0], in[1], in[2], scale, "causal");
         if (in.size() > 3) return fast::scaledDotProductAttention(in[0], in[1], in[2], scale, "", in[3]);
         return fast::scaledDotProductAttention(in[0], in[1], in[2], scale);
       }},
      {"rms_norm_", [](const Inputs& in, auto&) { return fast::rmsNorm(in[0], in[1], 1e-5f); }},
      {"layer_norm_", [](const Inputs& in, auto&) { return fast::layerNorm(in[0], in[1], in[2], 1e-5f); }},
      {"rope_trad_partial_", [](const Inputs& in, auto&) { return fast::rope(in[0], 8, true, 500.0f, 0.5f, 0); }},
      {"rope_offsets_partial_", [](const Inputs& in, auto&) {
         return fast::rope(in[0], 12, false, 10000.0f, 1.0f, Array({2, 7}, Shape{2}));
       }},
      {"rope_freqs_", [](const Inputs& in, auto&) { return fast::rope(in[0], 8, false, std::nullopt, 1.0f, 1, in[1]); }},
      {"rope_", [](const Inputs& in, auto&) { return fast::rope(in[0], 16, false, 10000.0f, 1.0f, 3); }},
  };
  return table;
}

struct Tolerance {
  double rtol, atol;
};
Tolerance toleranceFor(Dtype t) {
  switch (t) {
    case Dtype::Float16: return {3e-3, 3e-3};
    case Dtype::BFloat16: return {2e-2, 2e-2};
    default: return {2e-4, 2e-5};
  }
}

TEST(OpsAgainstNumpy, EveryCaseMatches) {
  auto fixture = loadSafetensors(testsupport::fixturesDir() / "mlx" / "ops.safetensors");
  std::set<std::string> cases;
  for (const auto& [key, value] : fixture.arrays) cases.insert(key.substr(0, key.rfind('.')));
  ASSERT_GT(cases.size(), 300u);
  for (const std::string& caseName : cases) {
    SCOPED_TRACE(caseName);
    const OpFn* fn = nullptr;
    size_t best = 0;
    for (const auto& [prefix, f] : opTable())
      if (caseName.rfind(prefix, 0) == 0 && prefix.size() > best) {
        fn = &f;
        best = prefix.size();
      }
    ASSERT_NE(fn, nullptr) << "no operation for fixture case " << caseName;
    Inputs in;
    for (int i = 0; fixture.arrays.count(caseName + ".in" + std::to_string(i)); ++i) {
      Array a = fixture.arrays.at(caseName + ".in" + std::to_string(i));
      if (endsWith(caseName, "_t") && a.ndim() >= 2) a = swapaxes(a, -1, -2);  // a non-contiguous view
      in.push_back(a);
    }
    const Array& want = fixture.arrays.at(caseName + ".out");
    Array got = (*fn)(in, caseName);
    ASSERT_EQ(got.shape(), want.shape());
    ASSERT_EQ(name(got.dtype()), name(want.dtype()));
    Tolerance tol = toleranceFor(want.dtype());
    EXPECT_TRUE(allClose(got, want, tol.rtol, tol.atol))
        << "got " << ::testing::PrintToString(astype(got, float32).toVector<float>()) << "\nwant "
        << ::testing::PrintToString(astype(want, float32).toVector<float>());
  }
}

// Rows as wide as a real vocabulary, against float64 references: a float32 running sum over
// 151936 entries drifts by 1e-5 relative, and masked entries must give exactly 0. The largest
// entry is exp(0) / sum, so its error is the sum's alone; the others also carry the float32
// rounding of x - max (up to 1e-6 relative far below the max).
TEST(LongRows, SoftmaxAndLogsumexpKeepFullPrecision) {
  auto fixture = loadSafetensors(testsupport::fixturesDir() / "mlx" / "long_rows.safetensors");
  const Array& logits = fixture.arrays.at("logits");
  const int64_t rows = logits.shape(0), width = logits.shape(1);
  const auto want = fixture.arrays.at("softmax").toVector<float>();
  const auto got = softmax(logits, -1).toVector<float>();
  const auto relative = [&](int64_t i) { return std::fabs(static_cast<double>(got[i]) - want[i]) / want[i]; };
  for (int64_t r = 0; r < rows; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    double worst = 0;
    int64_t top = r * width, nonZeroMasked = 0;
    for (int64_t i = r * width; i < (r + 1) * width; ++i) {
      if (want[i] > want[top]) top = i;
      if (want[i] == 0) nonZeroMasked += got[i] != 0;
      else worst = std::max(worst, relative(i));
    }
    EXPECT_LT(relative(top), 2e-7) << "the sum";
    EXPECT_LT(worst, 2e-6);
    EXPECT_EQ(nonZeroMasked, 0) << "masked entries come out exactly 0";
  }
  const auto lse = logsumexp(logits, -1).toVector<float>();
  const auto lseWant = fixture.arrays.at("logsumexp").toVector<float>();
  for (int64_t r = 0; r < rows; ++r) EXPECT_NEAR(lse[r], lseWant[r], 1e-5) << "row " << r;

  // A NaN anywhere in a row makes both NaN, as in numpy, however long the row.
  std::vector<float> withNan(40, 1.0f);
  withNan[33] = NAN;
  const Array nanRow = Array::fromVector(withNan, {1, 40});
  for (float v : softmax(nanRow, -1).toVector<float>()) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(std::isnan(logsumexp(nanRow, -1).item<float>()));
}

// argmax and argmin keep the first of equal extremes and pass over NaNs (a NaN first entry gives
// 0), in every floating type, at every length: the first extreme in a plain scan.
TEST(LongRows, ArgExtremesKeepTheFirstAndPassOverNaN) {
  auto fixture = loadSafetensors(testsupport::fixturesDir() / "mlx" / "long_rows.safetensors");
  const auto vocabulary = fixture.arrays.at("logits").toVector<float>();
  const int64_t width = fixture.arrays.at("logits").shape(1);
  struct Case {
    const char* name;
    int64_t n;
    std::vector<std::pair<int64_t, float>> set;  // entries written over the row
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"vocabulary row", width, {}},
      {"a tie later keeps the first", width, {{1000, 90.0f}, {140000, 90.0f}, {-1000, -90.0f}, {-10, -90.0f}}},
      {"NaNs elsewhere are passed over", width, {{5, NAN}, {77, 90.0f}, {78, NAN}, {79, -90.0f}, {-1, NAN}}},
      {"a NaN first entry gives 0", width, {{0, NAN}, {9, 90.0f}, {10, -90.0f}}},
      {"signed zeros are equal", 40, {}},
      {"the extremes in the tail", 37, {{35, 90.0f}, {36, -90.0f}}},
      {"infinities", 23, {{3, inf}, {4, -inf}, {20, inf}, {21, -inf}}},
      {"one entry", 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> row(vocabulary.begin(), vocabulary.begin() + c.n);
    if (std::string(c.name) == "signed zeros are equal") std::fill(row.begin(), row.end(), 0.0f), row[6] = -0.0f, row[2] = -1.0f;
    for (auto [at, v] : c.set) row[static_cast<size_t>(at < 0 ? c.n + at : at)] = v;
    for (Dtype t : {float32, float16, bfloat16}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(name(t)));
      const Array x = astype(Array::fromVector(row, {1, c.n}), t);
      const auto seen = astype(x, float32).toVector<float>();  // the row as stored in t
      uint32_t most = 0, least = 0;
      for (uint32_t i = 1; i < seen.size(); ++i) {
        if (seen[i] > seen[most]) most = i;
        if (seen[i] < seen[least]) least = i;
      }
      EXPECT_EQ(argmax(x, 1).toVector<uint32_t>(), std::vector<uint32_t>{most});
      EXPECT_EQ(argmin(x, 1).toVector<uint32_t>(), std::vector<uint32_t>{least});
    }
  }
}

}  // namespace
