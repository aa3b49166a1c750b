// Prompt-cache files: layout, round trips of every cache class, and crafted files that must be
// errors, never a broken cache.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"
#include "ParlanceCommon/KVCache/PromptCache.hpp"

namespace parlance {
namespace {

using mlx::Array;
namespace fs = std::filesystem;

class PromptCacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("parlance-pc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& name) const { return dir_ / (name + ".safetensors"); }
  fs::path dir_;
};

Array kv(int64_t n, float base = 0) {
  return mlx::add(mlx::reshape(mlx::arange(0.0, static_cast<double>(n * 2 * 64), 1.0, mlx::float32), {1, 2, n, 64}),
                  Array(base));
}

TEST_F(PromptCacheFiles, LayoutOfTwoSimpleCachesAndCallerKeys) {
  auto a = std::make_shared<KVCacheSimple>(), b = std::make_shared<KVCacheSimple>();
  a->update(kv(5), kv(5));
  b->update(kv(5, 1), kv(5, 1));
  savePromptCache(file("two"), {a, b}, {{"model", "x"}, {"a.b", "1"}, {"c..d", "2"}, {".e", "3"}});
  auto raw = mlx::loadSafetensors(file("two"));
  std::vector<std::string> keys;
  for (auto& [k, v] : raw.arrays) {
    keys.push_back(k);
    EXPECT_EQ(v.shape(2), 5);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"0.0", "0.1", "1.0", "1.1"}));
  EXPECT_EQ(raw.metadata.at("0.0.0"), "");
  EXPECT_EQ(raw.metadata.at("0.1.0"), "");
  EXPECT_EQ(raw.metadata.at("1.model"), "x");
  EXPECT_EQ(raw.metadata.at("2.0"), "KVCache");
  EXPECT_EQ(raw.metadata.at("2.1"), "KVCache");
  auto [caches, metadata] = loadPromptCache(file("two"));
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_EQ(caches[0]->offset(), 5);
  EXPECT_TRUE(mlx::arrayEqual(caches[1]->state()[0], kv(5, 1)));
  EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"model", "x"}, {"a.b", "1"}, {"c.d", "2"}, {"e", "3"}}));
}

TEST_F(PromptCacheFiles, EveryCacheClassRoundTrips) {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(kv(7), kv(7));
  auto rotating = std::make_shared<RotatingKVCache>(8, 4, 256);
  for (int i = 0; i < 20; ++i) rotating->update(kv(1, static_cast<float>(i)), kv(1, static_cast<float>(i)));
  auto quantized = std::make_shared<KVCacheSimple>();
  quantized->update(kv(9), kv(9));
  auto q = quantized->toQuantized(32, 4);
  auto chunked = std::make_shared<ChunkedKVCache>(4);
  chunked->update(kv(6), kv(6));
  chunked->maybeTrimFront();
  auto mamba = std::make_shared<MambaCache>();
  mamba->set(0, Array(1.0f));
  mamba->set(1, Array(2.0f));
  auto inner = std::make_shared<KVCacheSimple>();
  inner->update(kv(3), kv(3));
  auto innerMamba = std::make_shared<MambaCache>();
  innerMamba->set(0, Array(3.0f));
  innerMamba->set(1, Array(4.0f));
  auto list = std::make_shared<CacheList>(KVCacheList{innerMamba, inner});
  // A cache that never received a token, last in the list.
  auto fresh = std::make_shared<KVCacheSimple>();
  KVCacheList all{simple, rotating, q, chunked, mamba, list, fresh};
  savePromptCache(file("all"), all);
  auto [loaded, metadata] = loadPromptCache(file("all"));
  ASSERT_EQ(loaded.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(typeid(*loaded[i]), typeid(*all[i]));
    EXPECT_EQ(loaded[i]->offset(), all[i]->offset());
    EXPECT_EQ(loaded[i]->metaState(), all[i]->metaState());
    auto a = all[i]->state(), b = loaded[i]->state();
    ASSERT_EQ(a.size(), b.size());
    for (size_t j = 0; j < a.size(); ++j) EXPECT_TRUE(mlx::arrayEqual(a[j], b[j]));
  }
  auto r = std::dynamic_pointer_cast<RotatingKVCache>(loaded[1]);
  EXPECT_EQ(r->metaState(), (std::vector<std::string>{"4", "8", "256", "20", "8"}));
  auto lq = std::dynamic_pointer_cast<QuantizedKVCache>(loaded[2]);
  EXPECT_EQ(lq->groupSize(), 32);
  EXPECT_EQ(lq->bits(), 4);
  auto ll = std::dynamic_pointer_cast<CacheList>(loaded[5]);
  ASSERT_EQ(ll->caches.size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(ll->caches[0]));
  EXPECT_EQ(ll->caches[1]->offset(), 3);
  // The chunked cache continues from the same positions.
  auto lc = std::dynamic_pointer_cast<ChunkedKVCache>(loaded[3]);
  auto [k1, v1] = chunked->update(kv(1, 100), kv(1, 100));
  auto [k2, v2] = lc->update(kv(1, 100), kv(1, 100));
  EXPECT_TRUE(mlx::arrayEqual(k1, k2));
}

TEST_F(PromptCacheFiles, CraftedFilesAreErrors) {
  Array good = kv(4);
  Array f32 = mlx::zeros({1, 2, 4, 8});
  struct Case {
    const char* name;
    std::map<std::string, Array> arrays;
    std::map<std::string, std::string> metadata;
    std::string message;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {"unknown class", {}, {{"0.0.0", ""}, {"2.0", "Fancy"}}, "Unknown cache class: Fancy"},
      {"count mismatch", {{"0.0", good}, {"0.1", good}, {"1.0", good}, {"1.1", good}, {"2.0", good}, {"2.1", good}},
       {{"0.0.0", ""}, {"0.1.0", ""}, {"2.0", "KVCache"}, {"2.1", "KVCache"}}, "Mismatch in cache counts"},
      {"rotating four values", {}, {{"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "1"}, {"0.0.3", "0"}, {"2.0", "RotatingKVCache"}},
       "Invalid RotatingKVCache metaState - expected 5 values"},
      {"rotating None",
       {},
       {{"0.0.0", "0"}, {"0.0.1", "None"}, {"0.0.2", "1"}, {"0.0.3", "0"}, {"0.0.4", "0"}, {"2.0", "RotatingKVCache"}},
       "RotatingKVCache with maxSize=None is not supported."},
      {"rotating bad size",
       {},
       {{"0.0.0", "0"}, {"0.0.1", "x"}, {"0.0.2", "1"}, {"0.0.3", "0"}, {"0.0.4", "0"}, {"2.0", "RotatingKVCache"}},
       "Failed to parse RotatingKVCache maxSize from: x"},
      {"rotating index past buffer",
       {{"0.0", good}, {"0.1", good}},
       {{"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "256"}, {"0.0.3", "9"}, {"0.0.4", "7"}, {"2.0", "RotatingKVCache"}},
       "Invalid prompt cache"},
      {"simple with three arrays", {{"0.0", good}, {"0.1", good}, {"0.2", good}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
       "Invalid prompt cache"},
      {"simple keys of two axes", {{"0.0", mlx::zeros({4, 4})}, {"0.1", mlx::zeros({4, 4})}},
       {{"0.0.0", ""}, {"2.0", "KVCache"}}, "Invalid prompt cache"},
      {"simple with a meta value", {}, {{"0.0.0", "x"}, {"2.0", "KVCache"}}, "Invalid prompt cache"},
      {"chunked one value", {}, {{"0.0.0", "4"}, {"2.0", "ChunkedKVCache"}}, "Invalid prompt cache"},
      {"quantized five arrays", {{"0.0", good}, {"0.1", good}, {"0.2", good}, {"0.3", good}, {"0.4", good}},
       {{"0.0.0", "256"}, {"0.0.1", "0"}, {"0.0.2", "64"}, {"0.0.3", "4"}, {"2.0", "QuantizedKVCache"}}, "Invalid prompt cache"},
      {"quantized float codes", {{"0.0", f32}, {"0.1", f32}, {"0.2", f32}, {"0.3", f32}},
       {{"0.0.0", "256"}, {"0.0.1", "4"}, {"0.0.2", "64"}, {"0.0.3", "4"}, {"2.0", "QuantizedKVCache"}}, "Invalid prompt cache"},
      {"quantized bad bits", {}, {{"0.0.0", "256"}, {"0.0.1", "0"}, {"0.0.2", "64"}, {"0.0.3", "99"}, {"2.0", "QuantizedKVCache"}},
       "Invalid prompt cache"},
      {"huge cache index", {}, {{"0.0.0", ""}, {"2.999999999", "KVCache"}}, "Invalid cache metadata format"},
      {"huge entry index", {}, {{"0.0.999999999", ""}, {"2.0", "KVCache"}}, "Invalid cache metadata format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mlx::saveSafetensors(file("crafted"), c.arrays, c.metadata);
    try {
      loadPromptCache(file("crafted"));
      ADD_FAILURE() << "loaded";
    } catch (const KVCacheError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // A plain CacheList tag (as other writers save it) loads empty with a warning.
  mlx::saveSafetensors(file("list"), {{"0.0", good}}, {{"0.0.0", ""}, {"2.0", "CacheList"}});
  auto [lists, meta] = loadPromptCache(file("list"));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<CacheList>(lists[0])->caches.empty());
}

// A list inside a list cannot load back, so saving one is refused with the loader's message and
// writes nothing; an empty list round-trips without the lost-state warning, which only a list whose
// arrays are dropped gets.
TEST_F(PromptCacheFiles, CacheListsSaveOnlyWhatLoadsBack) {
  const std::string nestedMessage = "Invalid prompt cache: nested cache lists are not supported";
  auto nested = std::make_shared<CacheList>(KVCacheList{std::make_shared<CacheList>(KVCacheList{std::make_shared<KVCacheSimple>()})});
  try {
    savePromptCache(file("nested"), {nested});
    ADD_FAILURE() << "saved";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.what(), nestedMessage);
  }
  EXPECT_FALSE(fs::exists(file("nested")));
  mlx::saveSafetensors(file("crafted"), {}, {{"0.0.0", ""}, {"2.0", "CacheList"}, {"3.0.0", "CacheList"}, {"5.0.0", "0"}});
  try {
    loadPromptCache(file("crafted"));
    ADD_FAILURE() << "loaded";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.what(), nestedMessage);
  }

  savePromptCache(file("empty"), {std::make_shared<CacheList>()});
  ::testing::internal::CaptureStdout();
  auto [empty, none] = loadPromptCache(file("empty"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<CacheList>(empty[0])->caches.empty());

  mlx::saveSafetensors(file("dropped"), {{"0.0", kv(4)}}, {{"0.0.0", ""}, {"2.0", "CacheList"}});
  ::testing::internal::CaptureStdout();
  loadPromptCache(file("dropped"));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Warning: CacheList loading"), std::string::npos);
}

TEST(PromptCache, HelpersForMakingAndTrimming) {
  auto three = makePromptCacheWithLayerCount(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NE(three[0], three[1]);
  auto rotating = makePromptCacheWithLayerCount(3, 1024);
  auto r = std::dynamic_pointer_cast<RotatingKVCache>(rotating[2]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->maxCacheSize, 1024);
  EXPECT_EQ(r->keep, 4);
  EXPECT_TRUE(canTrimPromptCache({}));
  EXPECT_EQ(trimPromptCache({}, 3), 0);
  auto a = std::make_shared<KVCacheSimple>(), b = std::make_shared<KVCacheSimple>();
  a->update(kv(10), kv(10));
  b->update(kv(10), kv(10));
  EXPECT_EQ(trimPromptCache({a, b}, 4), 4);
  EXPECT_EQ(b->offset(), 6);
  EXPECT_EQ(trimPromptCache({a, std::make_shared<MambaCache>()}, 4), 0);
  EXPECT_EQ(a->offset(), 6);
}

}  // namespace
}  // namespace parlance
