// Cache classes: growth, rotation, chunk trimming, quantized conversion, state caches, masks.

#include <gtest/gtest.h>

#include <algorithm>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {
namespace {

using mlx::Array;

// Keys [1, 1, n, 2] whose position p holds the value start + p, so positions can be traced.
Array positions(int64_t start, int64_t n) {
  Array p = mlx::arange(static_cast<double>(start), static_cast<double>(start + n), 1.0, mlx::float32);
  return mlx::broadcastTo(mlx::reshape(p, {1, 1, n, 1}), {1, 1, n, 2});
}

std::vector<float> seqValues(const Array& a) {
  auto v = mlx::contiguous(mlx::slice(a, 3, 0, 1)).toVector<float>();
  return v;
}

TEST(KVCache, BaseCacheDefaultsAndRules) {
  BaseKVCache base;
  EXPECT_EQ(base.offset(), 0);
  EXPECT_FALSE(base.maxSize());
  EXPECT_TRUE(base.state().empty());
  EXPECT_EQ(base.metaState(), std::vector<std::string>{""});
  EXPECT_EQ(base.trim(5), 0);
  base.setState({});
  base.setMetaState({""});
  EXPECT_THROW(base.setState({Array(1.0f)}), ProgrammingError);
  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"", ""}, {"x"}})
    EXPECT_THROW(base.setMetaState(bad), ProgrammingError);
  EXPECT_THROW(base.update(positions(0, 1), positions(0, 1)), ProgrammingError);
  EXPECT_EQ(base.makeMask(1, 4, true).kind, AttentionMaskMode::Kind::none);
  EXPECT_EQ(base.makeMask(8, std::nullopt, false).kind, AttentionMaskMode::Kind::causal);
  EXPECT_EQ(base.makeMask(8, 4, false).kind, AttentionMaskMode::Kind::array);
  EXPECT_EQ(base.makeMask(8, std::nullopt, true).kind, AttentionMaskMode::Kind::array);
  EXPECT_EQ(base.makeMask(8, 8, false).kind, AttentionMaskMode::Kind::causal);
}

TEST(KVCache, SimpleCacheGrowsInStepsAndTrimsByOffset) {
  struct Case {
    std::vector<int64_t> updates;
    int64_t capacity;
    int64_t offset;
  };
  const std::vector<Case> cases = {
      {{1}, 256, 1},
      {std::vector<int64_t>(256, 1), 256, 256},
      {std::vector<int64_t>(257, 1), 512, 257},
      {{300}, 512, 300},
      {{300, 10}, 512, 310},
      {{300, 300}, 812, 600},
  };
  for (const auto& c : cases) {
    KVCacheSimple cache;
    int64_t pos = 0;
    Array k, v;
    for (auto n : c.updates) {
      std::tie(k, v) = cache.update(positions(pos, n), positions(pos, n));
      pos += n;
    }
    EXPECT_EQ(cache.keys->shape(2), c.capacity);
    EXPECT_EQ(cache.offset(), c.offset);
    ASSERT_EQ(k.shape(2), c.offset);
    auto values = seqValues(k);
    for (int64_t p = 0; p < c.offset; ++p) ASSERT_EQ(values[static_cast<size_t>(p)], static_cast<float>(p));
  }
  KVCacheSimple cache;
  cache.update(positions(0, 5), positions(0, 5));
  EXPECT_EQ(cache.trim(10), 5);
  EXPECT_EQ(cache.offset(), 0);
  auto [k, v] = cache.update(positions(50, 1), positions(50, 1));
  EXPECT_EQ(seqValues(k), std::vector<float>{50});
  EXPECT_THROW(cache.setState({k, v, k}), ProgrammingError);
  cache.setState({positions(0, 7), positions(0, 7)});
  EXPECT_EQ(cache.offset(), 7);
}

TEST(KVCache, RotatingCacheKeepsPrefixAndWraps) {
  RotatingKVCache cache(8, 2, 4);
  Array k;
  for (int i = 0; i < 4; ++i) std::tie(k, std::ignore) = cache.update(positions(i, 1), positions(i, 1));
  EXPECT_EQ(cache.keys->shape(2), 4);
  EXPECT_EQ(cache.idx, 4);
  EXPECT_TRUE(cache.isTrimmable());
  for (int i = 4; i < 8; ++i) cache.update(positions(i, 1), positions(i, 1));
  EXPECT_EQ(cache.keys->shape(2), 8);
  EXPECT_EQ(cache.idx, 8);
  EXPECT_FALSE(cache.isTrimmable());
  std::tie(k, std::ignore) = cache.update(positions(8, 1), positions(8, 1));
  EXPECT_EQ(cache.idx, 3);
  EXPECT_EQ(cache.offset(), 9);
  EXPECT_EQ(seqValues(k), (std::vector<float>{0, 1, 8, 3, 4, 5, 6, 7}));

  // Holding 8 positions with idx 5 and offset 11, a 3-token update drops the oldest unkept one.
  RotatingKVCache ring(8, 2, 4);
  for (int i = 0; i < 11; ++i) ring.update(positions(i, 1), positions(i, 1));
  ASSERT_EQ(ring.idx, 5);
  std::tie(k, std::ignore) = ring.update(positions(11, 3), positions(11, 3));
  EXPECT_EQ(ring.idx, 10);
  EXPECT_EQ(ring.offset(), 14);
  EXPECT_EQ(seqValues(k), (std::vector<float>{0, 1, 6, 7, 8, 9, 10, 11, 12, 13}));

  RotatingKVCache m(8, 2, 4);
  EXPECT_EQ(m.makeMask(1, std::nullopt, false).kind, AttentionMaskMode::Kind::none);
  m.setOffset(2);
  EXPECT_EQ(m.makeMask(5, std::nullopt, false).kind, AttentionMaskMode::Kind::causal);
  m.setOffset(6);
  auto explicitMask = m.makeMask(5, std::nullopt, false);
  ASSERT_EQ(explicitMask.kind, AttentionMaskMode::Kind::array);
  EXPECT_TRUE(mlx::arrayEqual(explicitMask.masks[0], createCausalMask(5, 6, 8)));
  m.setOffset(10);
  m.idx = 3;
  auto rolled = m.makeMask(1, 4, false);
  ASSERT_EQ(rolled.kind, AttentionMaskMode::Kind::array);
  // [F F F F T T T T] rolled forward by idx + 1 = 4.
  EXPECT_EQ(mlx::astype(rolled.masks[0], mlx::int32).toVector<int>(), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0}));

  struct MetaCase {
    std::vector<std::string> meta;
    std::string message;
  };
  for (const auto& c : std::vector<MetaCase>{
           {{"4", "None", "256", "0", "0"}, "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None."},
           {{"4", "x", "256", "0", "0"}, "Failed to convert maxCacheSize 'x' to integer"},
           {{"4", "8", "256", "0"}, "RotatingKVCache metaState must have exactly 5 values"},
           {{"4", "8", "y", "0", "0"}, "Failed to convert metaState values to integers"},
       }) {
    try {
      m.setMetaState(c.meta);
      ADD_FAILURE() << "accepted";
    } catch (const ProgrammingError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(m.toQuantized(), ProgrammingError);
}

TEST(KVCache, ChunkedCacheTrimsFrontOnValidPositionsOnly) {
  ChunkedKVCache restored(4);
  restored.setState({positions(0, 6), positions(0, 6)});
  restored.maybeTrimFront();
  EXPECT_EQ(restored.startPosition, 2);
  auto [k, v] = restored.update(positions(6, 1), positions(6, 1));
  EXPECT_EQ(seqValues(k), (std::vector<float>{2, 3, 4, 5, 6}));

  // After one update of 6 tokens the buffer has 256 positions of which 6 are valid: the front
  // trim keeps the last 4 valid positions, not 4 positions of spare zero capacity.
  ChunkedKVCache grown(4);
  grown.update(positions(0, 6), positions(0, 6));
  grown.maybeTrimFront();
  EXPECT_EQ(grown.startPosition, 2);
  std::tie(k, v) = grown.update(positions(6, 2), positions(6, 2));
  EXPECT_EQ(seqValues(k), (std::vector<float>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(grown.trim(100), 6);
  EXPECT_EQ(grown.offset(), 2);

  ChunkedKVCache meta;
  EXPECT_EQ(meta.metaState(), (std::vector<std::string>{"None", "0"}));
  meta.setMetaState({"512", "7"});
  EXPECT_EQ(meta.chunkSize, 512);
  EXPECT_EQ(meta.startPosition, 7);
  EXPECT_THROW(meta.setMetaState({"512"}), ProgrammingError);
}

TEST(KVCache, QuantizedCacheConversionAndRules) {
  KVCacheSimple empty;
  auto q0 = empty.toQuantized(64, 4);
  EXPECT_EQ(q0->offset(), 0);
  EXPECT_TRUE(q0->state().empty());
  EXPECT_EQ(q0->metaState(), (std::vector<std::string>{"256", "0", "64", "4"}));

  KVCacheSimple simple;
  Array keys = mlx::reshape(mlx::arange(0.0, 300.0 * 64, 1.0, mlx::float32), {1, 1, 300, 64});
  simple.update(mlx::divide(keys, Array(1000.0f)), mlx::divide(keys, Array(1000.0f)));
  auto q = simple.toQuantized(64, 4);
  EXPECT_EQ(q->offset(), 300);
  auto st = q->state();
  ASSERT_EQ(st.size(), 6u);
  for (auto& a : st) EXPECT_EQ(a.shape(2), 300);
  auto [qk, qv] = q->updateQuantized(mlx::zeros({1, 1, 1, 64}), mlx::zeros({1, 1, 1, 64}));
  EXPECT_EQ(q->keys->codes.shape(2), 556);
  EXPECT_EQ(qk.codes.shape(2), 301);
  EXPECT_THROW(q->update(keys, keys), ProgrammingError);
  EXPECT_THROW(q->setState({st[0], st[1], st[2], st[3], st[4]}), ProgrammingError);
  q->setMetaState({"256", "12", "32", "8"});
  EXPECT_EQ(q->offset(), 12);
  EXPECT_EQ(q->groupSize(), 32);
  EXPECT_EQ(q->bits(), 8);
  q->setMetaState({"256", "x", "64", "4"});
  EXPECT_EQ(q->offset(), 0);

  // Only the first cache decides; rotating and state caches stay as they are.
  auto first = std::make_shared<KVCacheSimple>();
  auto rotating = std::make_shared<RotatingKVCache>(16, 4, 256);
  KVCacheList list{first, rotating, std::make_shared<KVCacheSimple>()};
  maybeQuantizeKVCache(list, std::nullopt, 64, 0);
  first->update(mlx::zeros({1, 1, 10, 64}), mlx::zeros({1, 1, 10, 64}));
  KVCacheList unchanged = list;
  maybeQuantizeKVCache(list, std::nullopt, 64, 0);
  EXPECT_EQ(list, unchanged);
  maybeQuantizeKVCache(list, 4, 64, 0);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(list[0]));
  EXPECT_EQ(list[1], rotating);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(list[2]));
  auto quantized = std::dynamic_pointer_cast<QuantizedKVCache>(list[0]);
  EXPECT_EQ(quantized->bits(), 4);
  EXPECT_EQ(quantized->groupSize(), 64);

  // The first cache decides: behind a recurrent first layer (offset always 0) nothing is quantized,
  // as for the default summary model. Behind an attention first layer, cache lists and state caches
  // stay as they are.
  auto filled = [](int64_t headSize) {
    auto c = std::make_shared<KVCacheSimple>();
    c->update(mlx::zeros({1, 1, 500, headSize}), mlx::zeros({1, 1, 500, headSize}));
    return c;
  };
  auto behindState = filled(64);
  KVCacheList hybrid{std::make_shared<MambaCache>(), behindState};
  maybeQuantizeKVCache(hybrid, 4, 64, 0);
  EXPECT_EQ(hybrid[1], behindState);
  auto inner = filled(64);
  auto pair = std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), inner});
  auto mamba = std::make_shared<MambaCache>();
  KVCacheList attentionFirst{filled(64), mamba, pair};
  maybeQuantizeKVCache(attentionFirst, 4, 64, 0);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(attentionFirst[0]));
  EXPECT_EQ(attentionFirst[1], mamba);
  EXPECT_EQ(attentionFirst[2], pair);
  EXPECT_EQ(pair->caches[1], inner);

  // A head size the group does not divide leaves that cache unquantized, once and with one line,
  // while the caches the group fits are converted; the generation goes on over both.
  auto odd = filled(48);
  KVCacheList mixed{odd, filled(64), filled(48)};
  testing::internal::CaptureStderr();
  maybeQuantizeKVCache(mixed, 4, 64, 0);
  maybeQuantizeKVCache(mixed, 4, 64, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mixed[0], odd);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(mixed[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(mixed[2]));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("head size 48 is not a multiple of the group size 64"), std::string::npos) << log;
  odd->update(mlx::zeros({1, 1, 1, 48}), mlx::zeros({1, 1, 1, 48}));
  EXPECT_EQ(odd->offset(), 501);
}

TEST(KVCache, QuantizedAttentionMatchesDequantizedReference) {
  // 8 query heads over 2 key-value heads; causal with 3 queries over 10 keys; a boolean mask.
  Array q = mlx::random::normal({1, 8, 3, 64}, mlx::float32, mlx::random::key(1));
  Array k = mlx::random::normal({1, 2, 10, 64}, mlx::float32, mlx::random::key(2));
  Array v = mlx::random::normal({1, 2, 10, 64}, mlx::float32, mlx::random::key(3));
  auto qk = mlx::quantize(k, 64, 8), qv = mlx::quantize(v, 64, 8);
  QuantizedTriple tk{qk.weight, qk.scales, qk.biases}, tv{qv.weight, qv.scales, qv.biases};
  Array dk = mlx::dequantize(qk.weight, qk.scales, qk.biases, 64, 8);
  Array dv = mlx::dequantize(qv.weight, qv.scales, qv.biases, 64, 8);
  std::vector<uint8_t> keepBits(30, 1);
  for (int r = 0; r < 3; ++r) keepBits[static_cast<size_t>(r * 10 + 4)] = 0;
  Array boolMask = mlx::astype(Array::fromVector(keepBits, {3, 10}), mlx::bool_);
  for (const auto& [mode, name] : std::vector<std::pair<AttentionMaskMode, const char*>>{
           {AttentionMaskMode::causal(), "causal"},
           {AttentionMaskMode::none(), "none"},
           {AttentionMaskMode::array(boolMask), "bool"}}) {
    SCOPED_TRACE(name);
    Array out = quantizedScaledDotProductAttention(q, tk, tv, 0.125f, mode, 64, 8, mlx::QuantizationMode::Affine);
    EXPECT_EQ(out.shape(), (mlx::Shape{1, 8, 3, 64}));
    Array ref = mode.kind == AttentionMaskMode::Kind::causal
                    ? mlx::fast::scaledDotProductAttention(q, dk, dv, 0.125f, "causal")
                    : mlx::fast::scaledDotProductAttention(q, dk, dv, 0.125f, "", mode.firstMask());
    EXPECT_TRUE(mlx::allClose(out, ref, 1e-3, 1e-4));
  }
}

TEST(KVCache, StateCachesAndCacheLists) {
  ArraysCache arrays(3);
  EXPECT_TRUE(arrays.state().empty());
  arrays.set(1, Array(2.0f));
  EXPECT_EQ(arrays.state().size(), 1u);
  arrays.setState({Array(1.0f), Array(2.0f)});
  EXPECT_EQ(arrays.cache.size(), 2u);
  EXPECT_THROW(arrays[5], ProgrammingError);

  MambaCache padded(std::vector<int>{2, 0});
  auto mask = padded.makeMask(4);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mlx::astype(*mask, mlx::int32).toVector<int>(), (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1}));
  padded.set(0, Array(1.0f));
  EXPECT_FALSE(padded.makeMask(4));

  ArraysCache a(3), b(2);
  a.set(0, Array::fromVector(std::vector<float>{1}, {1}));
  a.set(2, Array::fromVector(std::vector<float>{3}, {1}));
  b.set(0, Array::fromVector(std::vector<float>{4}, {1}));
  b.set(1, Array::fromVector(std::vector<float>{5}, {1}));
  a.extend(b);
  ASSERT_EQ(a.cache.size(), 2u);
  EXPECT_EQ(a.cache[0]->toVector<float>(), (std::vector<float>{1, 4}));
  EXPECT_EQ(a.cache[1]->toVector<float>(), (std::vector<float>{5}));
  // Slot 1 came from b alone and holds one batch entry, so it has no entry 1 to keep.
  a.set(1, std::nullopt);
  a.filter(Array::fromVector(std::vector<int>{1}, {1}));
  EXPECT_EQ(a.cache[0]->toVector<float>(), (std::vector<float>{4}));

  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(positions(0, 3), positions(0, 3));
  auto mamba = std::make_shared<MambaCache>();
  mamba->set(0, Array(1.0f));
  mamba->set(1, Array(2.0f));
  CacheList list({simple, mamba});
  EXPECT_EQ(list.state().size(), 4u);
  list.setState({positions(0, 5), positions(0, 5), Array(7.0f), Array(8.0f)});
  EXPECT_EQ(simple->offset(), 5);
  EXPECT_EQ((*mamba)[1]->item<float>(), 8.0f);
  EXPECT_FALSE(list.isTrimmable());
  EXPECT_THROW(list.update(positions(0, 1), positions(0, 1)), ProgrammingError);
  EXPECT_THROW(list.setState({positions(0, 5)}), ProgrammingError);

  auto s1 = std::make_shared<KVCacheSimple>(), s2 = std::make_shared<KVCacheSimple>();
  s1->update(positions(0, 10), positions(0, 10));
  s2->update(positions(0, 10), positions(0, 10));
  CacheList pair({s1, s2});
  EXPECT_EQ(pair.trim(3), 3);
  EXPECT_EQ(s1->offset(), 7);
  EXPECT_EQ(s2->offset(), 7);
}

TEST(KVCache, CausalMasksAndMaskChoice) {
  auto rows = [](const Array& m) { return mlx::astype(m, mlx::int32).toVector<int>(); };
  EXPECT_EQ(rows(createCausalMask(3, 0)), (std::vector<int>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  Array offsetMask = createCausalMask(2, 3);
  EXPECT_EQ(offsetMask.shape(), (mlx::Shape{2, 5}));
  EXPECT_EQ(rows(offsetMask), (std::vector<int>{1, 1, 1, 1, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(rows(createCausalMask(4, 0, 2)), (std::vector<int>{1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1}));
  Array lengths = createCausalMask(3, 0, std::nullopt, Array::fromVector(std::vector<int>{2}, {1}));
  EXPECT_EQ(lengths.shape(), (mlx::Shape{1, 1, 3, 3}));
  EXPECT_EQ(rows(lengths), (std::vector<int>{1, 0, 0, 1, 1, 0, 1, 1, 0}));

  Array h1 = mlx::zeros({1, 1, 4}), h3 = mlx::zeros({1, 3, 4}), h5 = mlx::zeros({1, 5, 4});
  auto at7 = std::make_shared<KVCacheSimple>();
  at7->setOffset(7);
  EXPECT_FALSE(createAttentionMaskArray(h1, KVCacheList{at7}));
  EXPECT_EQ(createAttentionMaskArray(h5, KVCacheList{at7})->shape(), (mlx::Shape{5, 12}));
  EXPECT_EQ(createAttentionMask(h1, KVCacheList{at7}, true).kind, AttentionMaskMode::Kind::none);
  auto rot = std::make_shared<RotatingKVCache>(8, 4, 256);
  rot->setOffset(20);
  auto m = createAttentionMask(h3, KVCacheList{rot}, false);
  ASSERT_EQ(m.kind, AttentionMaskMode::Kind::array);
  EXPECT_TRUE(mlx::arrayEqual(m.masks[0], createCausalMask(3, 7, 8)));
  rot->setOffset(2);
  EXPECT_EQ(createAttentionMask(h3, KVCacheList{rot}, false).kind, AttentionMaskMode::Kind::causal);
  EXPECT_EQ(createAttentionMask(h3, KVCacheList{at7}, false).kind, AttentionMaskMode::Kind::causal);
  auto explicitAt7 = createAttentionMask(h3, KVCacheList{at7}, true);
  ASSERT_EQ(explicitAt7.kind, AttentionMaskMode::Kind::array);
  EXPECT_EQ(explicitAt7.masks[0].shape(), (mlx::Shape{3, 10}));
  EXPECT_EQ(makeAttentionMask(8, nullptr).kind, AttentionMaskMode::Kind::causal);
  EXPECT_EQ(makeAttentionMask(8, nullptr, 4).masks.at(0).shape(), (mlx::Shape{8, 8}));
  EXPECT_EQ(makeAttentionMask(1, nullptr).kind, AttentionMaskMode::Kind::none);

  // attentionWithCacheUpdate advances the cache and attends over every position.
  auto cache = std::make_shared<KVCacheSimple>();
  cache->update(positions(0, 10), positions(0, 10));
  Array out = attentionWithCacheUpdate(mlx::zeros({1, 1, 1, 2}), positions(10, 1), positions(10, 1), cache, 1.0f,
                                       AttentionMaskMode::none());
  EXPECT_EQ(cache->offset(), 11);
  // Equal scores: the output is the mean of the 11 values 0..10.
  EXPECT_NEAR(out.toVector<float>()[0], 5.0f, 1e-5);
}

}  // namespace
}  // namespace parlance
