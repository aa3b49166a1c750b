#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"
#include "CorvaneAudio/Shared/ANEMemoryOptimizer.hpp"
#include "CorvaneAudio/Shared/ANEMemoryUtils.hpp"
#include "CorvaneAudio/Shared/PackageDefaults.hpp"
#include "CorvaneAudio/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace {

using corvane::ANEMemoryOptimizer;
using corvane::ANEMemoryUtils;
using corvane::DiarizerErrc;
using corvane::DiarizerError;
using corvane::ZeroCopyDiarizerFeatureProvider;
namespace nn = platform::nn;
constexpr auto kF32 = nn::MultiArrayDataType::float32;

static_assert(std::bit_cast<uint32_t>(corvane::defaults::NeMoMelSpectrogram::logZeroGuard) == 0x33800000u);

template <class E, class F>
E caught(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("nothing thrown");
}

TEST(ANEMemoryUtils, AlignedArraysPadRowsTo16AndZeroTheirWholeCapacity) {
  struct Case {
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    int64_t capacity;  // elements the allocation holds
  };
  const Case cases[] = {
      {{3, 5}, {16, 1}, 48}, {{4, 3, 20}, {96, 32, 1}, 384}, {{2, 32}, {32, 1}, 64}, {{10}, {1}, 16}, {{}, {}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    auto array = ANEMemoryUtils::createAlignedArray(c.shape, kF32, /*zeroClear=*/true);
    EXPECT_EQ(array.strides(), c.strides);
    EXPECT_TRUE(corvane::isANEAligned(array));
    const float* raw = array.data<float>();
    for (int64_t i = 0; i < c.capacity; ++i) ASSERT_EQ(raw[i], 0.0f) << i;  // padding included
  }
  EXPECT_EQ(ANEMemoryUtils::getElementSize(nn::MultiArrayDataType::float16), 2);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(nn::MultiArrayDataType::float64), 8);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(nn::MultiArrayDataType::int32), 4);
  // A padded array reads and writes logical elements through its strides.
  auto padded = ANEMemoryUtils::createAlignedArray({3, 5}, kF32, true);
  padded.set({2, 4}, 7.0);
  EXPECT_EQ(padded.data<float>()[2 * 16 + 4], 7.0f);
  EXPECT_EQ(padded.toFloatVector().back(), 7.0f);
}

TEST(ANEMemoryOptimizer, PoolReturnsTheSameArrayUntilShapeOrTypeChanges) {
  ANEMemoryOptimizer optimizer;
  auto first = optimizer.getPooledBuffer("k", {2, 3}, kF32);
  first.set(0, 5.0);
  EXPECT_TRUE(optimizer.getPooledBuffer("k", {2, 3}, kF32).isSameObject(first));
  auto reshaped = optimizer.getPooledBuffer("k", {3, 2}, kF32);
  EXPECT_FALSE(reshaped.isSameObject(first));
  EXPECT_EQ(reshaped.at(0), 0.0);
  EXPECT_TRUE(optimizer.getPooledBuffer("k", {3, 2}, kF32).isSameObject(reshaped));
  auto retyped = optimizer.getPooledBuffer("k", {3, 2}, nn::MultiArrayDataType::int32);
  EXPECT_FALSE(retyped.isSameObject(reshaped));
  optimizer.clearBufferPool();
  EXPECT_FALSE(optimizer.getPooledBuffer("k", {3, 2}, nn::MultiArrayDataType::int32).isSameObject(retyped));

  // Two optimizers never share a pool; concurrent users of one key get one array.
  ANEMemoryOptimizer other;
  EXPECT_FALSE(other.getPooledBuffer("k", {2, 3}, kF32).isSameObject(optimizer.getPooledBuffer("k", {2, 3}, kF32)));
  std::vector<nn::MultiArray> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = other.getPooledBuffer("shared", {4}, kF32); });
  for (auto& th : threads) th.join();
  for (const auto& a : seen) EXPECT_TRUE(a.isSameObject(seen[0]));
}

TEST(ANEMemoryOptimizer, ViewsAreBoundedAndShareMemory) {
  ANEMemoryOptimizer optimizer;
  nn::MultiArray source({24}, kF32);
  EXPECT_EQ(caught<DiarizerError>([&] { optimizer.createZeroCopyView(source, {20}, 5); }).code(),
            DiarizerErrc::invalidArrayBounds);
  EXPECT_EQ(caught<DiarizerError>([&] { optimizer.createZeroCopyView(source, {4}, -1); }).code(),
            DiarizerErrc::invalidArrayBounds);
  auto view = optimizer.createZeroCopyView(source, {20}, 4);
  view.set(0, 3.5);
  view.set(19, 9.0);
  EXPECT_EQ(source.at(4), 3.5);
  EXPECT_EQ(source.at(23), 9.0);

  EXPECT_EQ(caught<ANEMemoryUtils::ANEMemoryError>([&] { ANEMemoryUtils::createZeroCopyView(source, 5, {20}); }).code(),
            ANEMemoryUtils::ANEMemoryErrorCode::invalidShape);
  auto strided = ANEMemoryUtils::createZeroCopyView(source, 0, {2, 3}, std::vector<int64_t>{12, 2});
  strided.set({1, 2}, -1.0);
  EXPECT_EQ(source.at(16), -1.0);
  // The count fits but padded strides would reach past the source: refused, not read out of bounds.
  EXPECT_THROW(optimizer.createZeroCopyView(source, {2, 12}, 0), nn::ModelError);
}

TEST(ANEMemoryOptimizer, OptimizedCopyWritesFlatPositionsAndPads) {
  ANEMemoryOptimizer optimizer;
  std::vector<float> ten(10);
  for (int i = 0; i < 10; ++i) ten[i] = static_cast<float>(i + 1);
  nn::MultiArray dest({16}, kF32);
  dest.fill(-1);
  optimizer.optimizedCopy(ten, dest, 2, /*pad=*/true);
  std::vector<float> want{-1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0};
  EXPECT_EQ(dest.toFloatVector(), want);

  std::vector<float> thirty(30, 2.0f);
  nn::MultiArray small({16}, kF32);
  optimizer.optimizedCopy(thirty, small, 0, false);
  EXPECT_EQ(small.toFloatVector(), std::vector<float>(16, 2.0f));

  nn::MultiArray half({16}, nn::MultiArrayDataType::float16);
  optimizer.optimizedCopy(ten, half, 0, true);
  EXPECT_EQ(half.toFloatVector(), std::vector<float>(16, 0.0f));
  // Out-of-range offsets change nothing.
  optimizer.optimizedCopy(ten, dest, 17, true);
  optimizer.optimizedCopy(ten, dest, -3, true);
  EXPECT_EQ(dest.toFloatVector(), want);
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainsAndBatchesWithoutCopies) {
  nn::MultiArray a({4}, kF32);
  nn::MultiArray b({4}, kF32);
  ZeroCopyDiarizerFeatureProvider source({{"out", nn::FeatureValue(a)}});
  EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(source, "missing", "in", {}));
  auto chained = ZeroCopyDiarizerFeatureProvider::chain(source, "out", "in", {{"in", nn::FeatureValue(b)}, {"x", nn::FeatureValue(b)}});
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), (std::vector<std::string>{"in", "x"}));
  EXPECT_TRUE(chained->featureValue("in")->multiArrayValue()->isSameObject(a));

  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({a, b, a}, {b, a});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].featureNames(), (std::vector<std::string>{"mask", "waveform"}));
  EXPECT_TRUE(batch[1].featureValue("waveform")->multiArrayValue()->isSameObject(b));
  EXPECT_TRUE(batch[1].featureValue("mask")->multiArrayValue()->isSameObject(a));
}

}  // namespace
