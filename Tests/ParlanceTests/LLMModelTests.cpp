// The default chunked prefill of LLMModel: which pieces reach the model, what comes back, masks
// cut alike, an empty cache list passed as none.

#include <gtest/gtest.h>

#include <numeric>

#include "MLX/Ops.hpp"
#include "Parlance/LLMModel.hpp"

namespace parlance {
namespace {

using mlx::Array;

class RecordingModel : public LLMModel {
 public:
  LMOutput operator()(const LMInput::Text& input, KVCacheList* cache, const std::optional<LMOutput::State>& state) override {
    chunks.push_back(input.tokens.toVector<int>());
    shapes.push_back(input.tokens.shape());
    masks.push_back(input.mask ? input.mask->toVector<int>() : std::vector<int>{});
    cacheGiven.push_back(cache != nullptr);
    stateGiven.push_back(state.has_value());
    return {mlx::zeros({1, input.tokens.shape(-1), 2}), std::nullopt};
  }
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override { return {}; }

  std::vector<std::vector<int>> chunks;
  std::vector<mlx::Shape> shapes;
  std::vector<std::vector<int>> masks;
  std::vector<bool> cacheGiven, stateGiven;
};

Array iota(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return Array::fromVector(v, {n});
}

TEST(LLMModelPrepare, RunsWholeChunksUntilOneChunkIsLeft) {
  struct Case {
    int tokens;
    std::optional<int> window;
    std::vector<std::pair<int, int>> passes;  // [first, last) token of each pass
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, {}},        {100, std::nullopt, {}},
      {512, std::nullopt, {}},      {513, std::nullopt, {{0, 512}}},
      {1024, std::nullopt, {{0, 512}}}, {1500, std::nullopt, {{0, 512}, {512, 1024}}},
      {600, 256, {{0, 256}, {256, 512}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokens) + " tokens");
    RecordingModel model;
    KVCacheList caches = {std::make_shared<KVCacheSimple>()};
    auto result = model.prepare(LMInput(iota(c.tokens)), caches, c.window);
    ASSERT_EQ(model.chunks.size(), c.passes.size());
    for (size_t i = 0; i < c.passes.size(); ++i) {
      auto [first, last] = c.passes[i];
      EXPECT_EQ(model.shapes[i], (mlx::Shape{1, last - first}));
      EXPECT_EQ(model.chunks[i].front(), first);
      EXPECT_EQ(model.chunks[i].back(), last - 1);
      EXPECT_TRUE(model.cacheGiven[i]);
      EXPECT_FALSE(model.stateGiven[i]);
    }
    const int rest = c.passes.empty() ? 0 : c.passes.back().second;
    const auto& text = std::get<LMInput::Text>(result);
    EXPECT_EQ(text.tokens.shape(), (mlx::Shape{c.tokens - rest}));
    if (c.tokens > rest) {
      EXPECT_EQ(text.tokens.toVector<int>().front(), rest);
    }
  }
}

TEST(LLMModelPrepare, CutsTheMaskAlikeAndPassesNoCachesForAnEmptyList) {
  RecordingModel model;
  KVCacheList none;
  std::vector<int> mask(10);
  for (int i = 0; i < 10; ++i) mask[static_cast<size_t>(i)] = i % 3 == 0;
  auto result = model.prepare(LMInput(iota(10), Array::fromVector(mask, {10})), none, 4);
  ASSERT_EQ(model.chunks.size(), 2u);
  EXPECT_EQ(model.masks[0], (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ(model.masks[1], (std::vector<int>{0, 0, 1, 0}));
  EXPECT_FALSE(model.cacheGiven[0]);
  EXPECT_EQ(std::get<LMInput::Text>(result).mask->toVector<int>(), (std::vector<int>{0, 1}));
  EXPECT_THROW(model.prepare(LMInput(iota(10)), none, 0), ProgrammingError);
}

}  // namespace
}  // namespace parlance
