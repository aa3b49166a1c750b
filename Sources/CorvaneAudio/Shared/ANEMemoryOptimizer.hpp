#pragma once
// A pool of aligned arrays that a component reuses between model calls, plus views and a fast
// float copy. Each component makes its own optimizer; the pool has no limit and no eviction.
// Failures are DiarizerError (memoryAllocationFailed, invalidArrayBounds).

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace corvane {

class ANEMemoryOptimizer {
 public:
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;

  ANEMemoryOptimizer() = default;
  ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
  ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

  // A zero-filled aligned array (ANEMemoryUtils::createAlignedArray).
  platform::nn::MultiArray createAlignedArray(const std::vector<int64_t>& shape,
                                              platform::nn::MultiArrayDataType dataType);
  // The pooled array under `key` when its shape and type match (the very same array every
  // time); otherwise a new zero-filled one that replaces the entry. Two users of one key share
  // memory, so key buffers per use. On failure the pool is unchanged.
  platform::nn::MultiArray getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                           platform::nn::MultiArrayDataType dataType);
  // Stores a new zero-filled array under `key`, replacing any entry.
  void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                              platform::nn::MultiArrayDataType dataType);
  void clearBufferPool();
  // A view of `shape` (optimal strides) from element `offset` of `source`; throws
  // invalidArrayBounds when offset + the view's element count exceeds the source's count.
  platform::nn::MultiArray createZeroCopyView(const platform::nn::MultiArray& source,
                                              const std::vector<int64_t>& shape, int64_t offset);
  // Copies min(destination count - offset, source size) values to flat positions offset... of a
  // Float32 destination (its strides are not consulted), then zeroes the rest up to its count
  // when `pad` is set. Other destination types, and offsets outside 0...count, are left alone.
  void optimizedCopy(std::span<const float> source, const platform::nn::MultiArray& destination, int64_t offset,
                     bool pad);

 private:
  std::map<std::string, platform::nn::MultiArray> bufferPool;
  std::mutex bufferLock;
};

}  // namespace corvane
