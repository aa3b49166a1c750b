// The tiny model's logits with every cache kind equal those of one cache-free pass.

#include <gtest/gtest.h>

#include <functional>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "TinyLanguageModel.hpp"

namespace parlance {
namespace {

using mlx::Array;

Array promptTokens(int64_t n, uint64_t seed) {
  return mlx::random::randint(0, 256, {n}, mlx::int32, mlx::random::key(seed));
}

float maxAbsDiff(const Array& a, const Array& b) {
  return mlx::max(mlx::abs(mlx::subtract(mlx::astype(a, mlx::float32), mlx::astype(b, mlx::float32)))).item<float>();
}

struct CacheKind {
  const char* name;
  std::function<std::shared_ptr<KVCache>()> make;
  float tolerance;
};

TEST(LanguageModelCache, ChunkedPrefillAndStepsMatchTheCacheFreePass) {
  auto model = testing::TinyLanguageModel::make();
  const int64_t length = 45;
  Array tokens = promptTokens(length, 3);
  Array reference = (*model)(mlx::expandDims(tokens, 0), nullptr);  // [1, L, V]
  float scale = mlx::max(mlx::abs(reference)).item<float>();

  const std::vector<CacheKind> kinds = {
      {"simple", [] { return std::make_shared<KVCacheSimple>(); }, 1e-4f},
      {"rotating", [] { return std::make_shared<RotatingKVCache>(64, 4, 16); }, 1e-4f},
      {"chunked", [] { return std::make_shared<ChunkedKVCache>(); }, 1e-4f},
      {"quantized", [] { return std::make_shared<QuantizedKVCache>(32, 8); }, 0.03f},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    KVCacheList cache{kind.make(), kind.make()};
    std::vector<Array> pieces;
    // Prefill windows of 16, 16 and 5, then single-token steps.
    int64_t pos = 0;
    for (int64_t window : {16, 16, 5}) {
      pieces.push_back((*model)(mlx::expandDims(mlx::slice(tokens, 0, pos, pos + window), 0), &cache));
      pos += window;
    }
    while (pos < length) {
      pieces.push_back((*model)(mlx::expandDims(mlx::slice(tokens, 0, pos, pos + 1), 0), &cache));
      ++pos;
    }
    Array stepped = mlx::concatenate(pieces, 1);
    ASSERT_EQ(stepped.shape(), reference.shape());
    EXPECT_LE(maxAbsDiff(stepped, reference), kind.tolerance * scale);
    EXPECT_EQ(cache[0]->offset(), length);
  }
}

TEST(LanguageModelCache, RotatingCacheWrapsLikeASlidingWindowWithKeptPrefix) {
  // With keep 0 and single-token steps, a rotating cache of size W attends over the last W
  // positions: the reference is the cache-free pass under a windowed causal mask.
  testing::TinyConfig config;
  config.layers = 1;
  auto model = testing::TinyLanguageModel::make(config);
  const int64_t length = 20, window = 6;
  Array tokens = promptTokens(length, 5);
  auto h = (*model->embed)(mlx::expandDims(tokens, 0));
  Array ref = (*model->head)((*model->norm)(
      (*model->layers[0])(h, AttentionMaskMode::array(createCausalMask(length, 0, window)), nullptr)));
  KVCacheList cache{std::make_shared<RotatingKVCache>(window, 0, 4)};
  std::vector<Array> pieces;
  for (int64_t p = 0; p < length; ++p) {
    auto x = (*model->embed)(mlx::expandDims(mlx::slice(tokens, 0, p, p + 1), 0));
    auto mask = cache[0]->makeMask(1, window, false);
    pieces.push_back((*model->head)((*model->norm)((*model->layers[0])(x, mask, cache[0]))));
  }
  Array stepped = mlx::concatenate(pieces, 1);
  EXPECT_LE(maxAbsDiff(stepped, ref), 1e-4f * mlx::max(mlx::abs(ref)).item<float>());
}

TEST(LanguageModelCache, DefaultCacheListFollowsMaxKVSize) {
  testing::TinyConfig config;
  config.layers = 3;
  auto modelRef = testing::TinyLanguageModel::make(config);
  auto& model = *modelRef;
  auto simple = model.newCache(std::nullopt);
  ASSERT_EQ(simple.size(), 3u);
  EXPECT_NE(simple[0], simple[1]);
  for (auto& c : simple) EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(c));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(model.newCache(GenerateParameters{})[0]));
  GenerateParameters p;
  p.maxKVSize = 4096;
  auto rotating = model.newCache(p);
  for (auto& c : rotating) {
    auto r = std::dynamic_pointer_cast<RotatingKVCache>(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->maxCacheSize, 4096);
    EXPECT_EQ(r->keep, 4);
    EXPECT_EQ(r->step, 256);
  }
  EXPECT_TRUE(defaultNewCache(0, std::nullopt).empty());
}

}  // namespace
}  // namespace parlance
