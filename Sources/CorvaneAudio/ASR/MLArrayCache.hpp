#pragma once
// A pool of preallocated aligned arrays keyed by shape and data type. The recognizer prewarms it
// with its window input so the first transcriptions need not allocate; arrays handed out belong
// to the caller. Operations run one at a time.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace corvane {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<int64_t> shape;
    platform::nn::MultiArrayDataType dataType;
    auto operator<=>(const CacheKey&) const = default;
  };

  explicit MLArrayCache(int64_t maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

  // A pooled array of that shape and type (the last stored first), else a new aligned one.
  // Throws ANEOptimizerError on allocation failure.
  platform::nn::MultiArray getArray(const std::vector<int64_t>& shape, platform::nn::MultiArrayDataType dataType);
  // Fills the pool: min(5, 100 / entries) arrays per entry, replacing that entry's list. An entry
  // that cannot be allocated is logged and left as it was; the operation never fails.
  void prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::nn::MultiArrayDataType>>& shapes);
  // Takes an array back while the pool holds fewer than maxCacheSize arrays.
  void returnArray(const platform::nn::MultiArray& array);
  // A 16-bit array of the shape, filled from `source` when given.
  platform::nn::MultiArray getFloat16Array(const std::vector<int64_t>& shape,
                                           const std::optional<platform::nn::MultiArray>& source);
  void clear();

  size_t pooledCount(const std::vector<int64_t>& shape, platform::nn::MultiArrayDataType dataType) const;

 private:
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<platform::nn::MultiArray>> cache_;
  int64_t maxCacheSize_;
  AppLogger logger_{"MLArrayCache"};
};

}  // namespace corvane
