#include <gtest/gtest.h>

#include <cstdint>

#include "CorvaneAudio/ASR/ANEOptimizer.hpp"
#include "CorvaneAudio/ASR/MLArrayCache.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;
using DT = nn::MultiArrayDataType;

int viewError(const nn::MultiArray& source, std::vector<int64_t> shape, int64_t offset) {
  try {
    ANEOptimizer::createZeroCopyView(source, shape, offset);
    return 0;
  } catch (const ANEOptimizerError& e) {
    return e.code();
  }
}

TEST(AsrArrayHelpers, AlignedArraysViewsAndConversion) {
  const nn::MultiArray step = ANEOptimizer::createANEAlignedArray({1, 1024, 1}, DT::float32);
  EXPECT_EQ(step.strides(), (std::vector<int64_t>{16384, 16, 1}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(step.dataPointer()) % 64, 0u);
  EXPECT_EQ(ANEOptimizer::calculateOptimalStrides({2, 1, 640}, DT::float32), (std::vector<int64_t>{640, 640, 1}));
  for (auto type : {ANEOptimizer::ModelType::encoder, ANEOptimizer::ModelType::decoder, ANEOptimizer::ModelType::joint}) {
    EXPECT_EQ(ANEOptimizer::optimalComputeUnits(type), nn::ComputeUnits::cpuAndNeuralEngine);
  }

  nn::MultiArray source({100}, DT::float32);
  for (int64_t i = 0; i < 100; ++i) source.set(i, static_cast<double>(i));
  EXPECT_EQ(viewError(source, {10}, 90), 0);
  EXPECT_EQ(ANEOptimizer::createZeroCopyView(source, {10}, 90).at(9), 99.0);
  EXPECT_EQ(viewError(source, {10}, 91), -2);
  EXPECT_EQ(viewError(source, {10}, -1), -2);
  // [2, 10] spans 26 elements through its padded rows: it fits at 74, not at 80.
  EXPECT_EQ(viewError(source, {2, 10}, 74), 0);
  EXPECT_EQ(viewError(source, {2, 10}, 80), -2);

  nn::MultiArray pair({2}, DT::float32);
  pair.assign(std::vector<float>{1.0f, -2.5f});
  const nn::MultiArray half = ANEOptimizer::convertToFloat16(pair);
  EXPECT_EQ(half.dataType(), DT::float16);
  EXPECT_EQ(half.toFloatVector(), (std::vector<float>{1.0f, -2.5f}));
  try {
    ANEOptimizer::convertToFloat16(half);
    ADD_FAILURE() << "expected an error";
  } catch (const ANEOptimizerError& e) {
    EXPECT_EQ(e.code(), -3);
    EXPECT_STREQ(e.what(), "Input must be float32");
  }

  nn::DictionaryFeatureProvider out{{"encoder", step}};
  EXPECT_FALSE(ZeroCopyFeatureProvider::chain(out, "missing", "x"));
  const auto chained = ZeroCopyFeatureProvider::chain(out, "encoder", "encoder_in");
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), std::vector<std::string>{"encoder_in"});
  EXPECT_TRUE(chained->featureValue("encoder_in")->multiArrayValue()->isSameObject(step));
}

TEST(AsrArrayHelpers, CachePrewarmsAndHandsOutLastFirst) {
  MLArrayCache cache;
  cache.prewarm({{{1, 240000}, DT::float32}});
  EXPECT_EQ(cache.pooledCount({1, 240000}, DT::float32), 5u);
  std::vector<nn::MultiArray> handed;
  for (int i = 0; i < 6; ++i) handed.push_back(cache.getArray({1, 240000}, DT::float32));
  EXPECT_EQ(cache.pooledCount({1, 240000}, DT::float32), 0u);
  for (size_t i = 0; i < handed.size(); ++i)
    for (size_t j = i + 1; j < handed.size(); ++j) EXPECT_FALSE(handed[i].isSameObject(handed[j]));

  cache.prewarm({{{4}, DT::float32}});
  const nn::MultiArray int32 = cache.getArray({4}, DT::int32);
  EXPECT_EQ(int32.dataType(), DT::int32);
  EXPECT_EQ(cache.pooledCount({4}, DT::float32), 5u);

  std::vector<std::pair<std::vector<int64_t>, DT>> many;
  for (int64_t i = 1; i <= 101; ++i) many.push_back({{i}, DT::float32});
  cache.prewarm(many);
  EXPECT_EQ(cache.pooledCount({4}, DT::float32), 0u);
  many.resize(30);
  cache.prewarm(many);
  EXPECT_EQ(cache.pooledCount({4}, DT::float32), 3u);
}

}  // namespace
}  // namespace corvane
