#include "CorvaneAudio/Shared/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"
#include "CorvaneAudio/Shared/ANEMemoryUtils.hpp"

namespace corvane {

namespace nn = platform::nn;

nn::MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                      nn::MultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, /*zeroClear=*/true);
  } catch (...) {
    throw DiarizerError(DiarizerErrc::memoryAllocationFailed);
  }
}

nn::MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                   nn::MultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock);
  if (auto it = bufferPool.find(key);
      it != bufferPool.end() && it->second.shape() == shape && it->second.dataType() == dataType)
    return it->second;
  nn::MultiArray array = createAlignedArray(shape, dataType);
  bufferPool.insert_or_assign(key, array);
  return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                nn::MultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock);
  bufferPool.insert_or_assign(key, createAlignedArray(shape, dataType));
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock);
  bufferPool.clear();
}

nn::MultiArray ANEMemoryOptimizer::createZeroCopyView(const nn::MultiArray& source, const std::vector<int64_t>& shape,
                                                      int64_t offset) {
  int64_t viewCount = 1;
  bool fits = offset >= 0;
  for (int64_t d : shape)
    if (d < 0 || __builtin_mul_overflow(viewCount, d, &viewCount)) fits = false;
  if (!fits || offset > source.count() || viewCount > source.count() - offset)
    throw DiarizerError(DiarizerErrc::invalidArrayBounds);
  return nn::MultiArray::view(source, offset, shape, ANEMemoryUtils::calculateOptimalStrides(shape));
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const nn::MultiArray& destination,
                                       int64_t offset, bool pad) {
  if (destination.dataType() != nn::MultiArrayDataType::float32) return;
  // Flat positions stay inside the memory the array spans (count <= extent for every layout we
  // make; a broadcasting stride would make it smaller).
  const int64_t limit = std::min(destination.count(), destination.extent());
  if (offset < 0 || offset > limit) return;
  const int64_t n = std::min<int64_t>(limit - offset, static_cast<int64_t>(source.size()));
  float* flat = static_cast<float*>(destination.dataPointer());
  if (n > 0) std::memcpy(flat + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
  if (pad && offset + n < limit)
    std::memset(flat + offset + n, 0, static_cast<std::size_t>(limit - offset - n) * sizeof(float));
}

}  // namespace corvane
