#include "CorvaneAudio/ASR/MLArrayCache.hpp"

#include <algorithm>

#include "CorvaneAudio/ASR/ANEOptimizer.hpp"

namespace corvane {

namespace nn = platform::nn;

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

nn::MultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, nn::MultiArrayDataType dataType) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  if (it != cache_.end() && !it->second.empty()) {
    nn::MultiArray array = it->second.back();
    it->second.pop_back();
    return array;
  }
  return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, nn::MultiArrayDataType>>& shapes) {
  std::lock_guard lock(mutex_);
  logger_.info("Pre-warming cache with " + std::to_string(shapes.size()) + " shapes");
  if (shapes.empty()) return;
  const int64_t perShape = std::min<int64_t>(5, 100 / static_cast<int64_t>(shapes.size()));
  for (const auto& [shape, dataType] : shapes) {
    std::vector<nn::MultiArray> arrays;
    try {
      for (int64_t i = 0; i < perShape; ++i) arrays.push_back(ANEOptimizer::createANEAlignedArray(shape, dataType));
    } catch (const std::exception& e) {
      logger_.error("Failed to pre-warm shape " + shapeText(shape) + ": " + e.what());
      continue;
    }
    cache_[CacheKey{shape, dataType}] = std::move(arrays);
  }
}

void MLArrayCache::returnArray(const nn::MultiArray& array) {
  std::lock_guard lock(mutex_);
  int64_t total = 0;
  for (const auto& [key, list] : cache_) total += static_cast<int64_t>(list.size());
  if (total >= maxCacheSize_) return;
  cache_[CacheKey{array.shape(), array.dataType()}].push_back(array);
}

nn::MultiArray MLArrayCache::getFloat16Array(const std::vector<int64_t>& shape,
                                             const std::optional<nn::MultiArray>& source) {
  nn::MultiArray out = getArray(shape, nn::MultiArrayDataType::float16);
  if (source) out.copyFrom(*source);
  return out;
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

size_t MLArrayCache::pooledCount(const std::vector<int64_t>& shape, nn::MultiArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

}  // namespace corvane
