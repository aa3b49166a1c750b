// Wired-memory policies, tickets and prefill measurement.

#include <gtest/gtest.h>

#include "MLX/Memory.hpp"
#include "MLX/Ops.hpp"
#include "ParlanceCommon/Evaluate/WiredMemory.hpp"
#include "TinyLanguageModel.hpp"

namespace parlance {
namespace {

TEST(WiredMemory, PolicyArithmetic) {
  const int64_t rec = recommendedWorkingSetBytes();
  ASSERT_GT(rec, 0);
  struct Case {
    const char* name;
    std::shared_ptr<WiredMemoryPolicy> policy;
    int64_t baseline;
    std::vector<int64_t> sizes;
    int64_t newSize;
    int64_t limit;
    bool admit;
  };
  const std::vector<Case> cases = {
      {"sum uncapped", std::make_shared<WiredSumPolicy>(), 100, {10, 20}, 5, 130, true},
      {"sum above device", std::make_shared<WiredSumPolicy>(), rec, {10}, 0, rec, false},
      {"sum capped", std::make_shared<WiredSumPolicy>(120), 100, {10, 20}, 5, 120, false},
      {"sum negative cap", std::make_shared<WiredSumPolicy>(-5), 100, {}, -10, 0, false},
      {"sum negative new size", std::make_shared<WiredSumPolicy>(100), 100, {}, -10, 100, true},
      {"max empty", std::make_shared<WiredMaxPolicy>(), -7, {}, 1, 0, true},
      {"max of sizes", std::make_shared<WiredMaxPolicy>(), 5, {3, 40, 9}, 1, 40, true},
      {"fixed", std::make_shared<WiredFixedPolicy>(77), 1000, {1}, 1, 77, true},
      {"budget", std::make_shared<WiredBudgetPolicy>(50, 200, "b"), 100, {30}, 20, 180, true},
      {"budget over cap", std::make_shared<WiredBudgetPolicy>(50, 200, "b"), 100, {30}, 21, 180, false},
      {"budget negative base", std::make_shared<WiredBudgetPolicy>(-50, std::nullopt, "c"), 100, {}, 0, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy->limit(c.baseline, c.sizes), c.limit);
    EXPECT_EQ(c.policy->canAdmit(c.baseline, c.sizes, c.newSize), c.admit);
  }
  EXPECT_EQ(WiredBudgetPolicy(1, 2, "x"), WiredBudgetPolicy(3, std::nullopt, "x"));
  EXPECT_NE(WiredBudgetPolicy(1).identifier, WiredBudgetPolicy(1).identifier);
  EXPECT_EQ(WiredSumPolicy(), WiredSumPolicy(std::nullopt));
  EXPECT_FALSE(WiredSumPolicy(1) == WiredSumPolicy());
  EXPECT_EQ((WiredMemoryMeasurement{10, -5, 3, 0, 0, 0}.totalBytes()), 13);
}

TEST(WiredMemory, TicketScopeSetsAndRestoresTheLimit) {
  size_t before = mlx::memory::setWiredLimit(1234);
  WiredMemoryTicket ticket(4096, std::make_shared<WiredFixedPolicy>(999));
  size_t inside = 0;
  ticket.withWiredLimit([&] { inside = mlx::memory::setWiredLimit(999); });
  EXPECT_EQ(inside, 999u);
  EXPECT_EQ(mlx::memory::setWiredLimit(before), 1234u);
}

TEST(WiredMemory, MeasuresAPrefillOfTheTinyModel) {
  auto model = testing::TinyLanguageModel::make();
  GenerateParameters params;
  params.prefillStepSize = 16;
  auto ids = mlx::arange(0.0, 40.0, 1.0, mlx::int32);
  auto m = WiredMemoryUtils::tune(LMInput(ids), *model, params);
  int64_t weights = 0;
  for (const auto& [k, a] : model->flattenedParameters()) weights += static_cast<int64_t>(a.nbytes());
  EXPECT_EQ(m.weightBytes, weights);
  // Two layers, keys and values of 2 heads x 32 dims over 40 positions in float32.
  EXPECT_EQ(m.kvBytes, 2 * 2 * (1 * 2 * 40 * 32) * 4);
  EXPECT_EQ(m.tokenCount, 40);
  EXPECT_EQ(m.prefillStepSize, 16);
  EXPECT_GE(m.peakActiveBytes, m.weightBytes);
}

}  // namespace
}  // namespace parlance
