#include "CorvaneAudio/Shared/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>

namespace corvane {

namespace nn = platform::nn;

const char* ANEMemoryUtils::ANEMemoryError::what() const noexcept {
  switch (code_) {
    case ANEMemoryErrorCode::allocationFailed: return "allocationFailed";
    case ANEMemoryErrorCode::invalidShape: return "invalidShape";
    case ANEMemoryErrorCode::unsupportedDataType: return "unsupportedDataType";
  }
  return "ANEMemoryError";
}

std::vector<int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<int64_t>& shape) {
  if (shape.empty()) return {};
  std::vector<int64_t> strides(shape.size(), 1);
  if (shape.size() == 1) return strides;
  const int64_t last = shape.back();
  int64_t stride = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
  for (std::size_t i = shape.size() - 1; i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  return strides;
}

int ANEMemoryUtils::getElementSize(nn::MultiArrayDataType dataType) {
  switch (dataType) {
    case nn::MultiArrayDataType::float16: return 2;
    case nn::MultiArrayDataType::float64: return 8;
    default: return 4;
  }
}

nn::MultiArray ANEMemoryUtils::createAlignedArray(const std::vector<int64_t>& shape, nn::MultiArrayDataType dataType,
                                                  bool zeroClear) {
  const auto strides = calculateOptimalStrides(shape);
  const int64_t capacity = shape.empty() ? 0 : strides[0] * shape[0];
  const int64_t elementBytes = getElementSize(dataType);
  // Sizes come from model descriptions: an impossible size is a failed allocation, not a wrap.
  constexpr int64_t kMaxBytes = int64_t{1} << 48;
  if (capacity < 0 || (capacity > 0 && capacity > kMaxBytes / elementBytes))
    throw ANEMemoryError(ANEMemoryErrorCode::allocationFailed);
  int64_t bytes = (capacity * elementBytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  if (bytes < aneAlignment) bytes = aneAlignment;
  void* memory = std::aligned_alloc(aneAlignment, static_cast<std::size_t>(bytes));
  if (!memory) throw ANEMemoryError(ANEMemoryErrorCode::allocationFailed);
  if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
  // The array takes the buffer over (and frees it, also when it refuses the shape).
  return nn::MultiArray(memory, shape, dataType, strides, [](void* p) { std::free(p); });
}

namespace {
// Bytes of `count` elements plus `offset` elements, or nothing when negative or overflowing.
std::optional<int64_t> spanBytes(const std::vector<int64_t>& shape, int64_t offset, int64_t size) {
  int64_t n = 1;
  for (int64_t d : shape)
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return std::nullopt;
  int64_t total = 0;
  if (offset < 0 || __builtin_add_overflow(n, offset, &total) || __builtin_mul_overflow(total, size, &total))
    return std::nullopt;
  return total;
}
}  // namespace

nn::MultiArray ANEMemoryUtils::createZeroCopyView(const nn::MultiArray& source, int64_t offset,
                                                  const std::vector<int64_t>& shape,
                                                  const std::optional<std::vector<int64_t>>& strides) {
  const int64_t size = getElementSize(source.dataType());
  const auto needed = spanBytes(shape, offset, size);
  if (!needed || source.count() * size < *needed) throw ANEMemoryError(ANEMemoryErrorCode::invalidShape);
  return nn::MultiArray::view(source, offset, shape, strides ? *strides : calculateOptimalStrides(shape));
}

void ANEMemoryUtils::prefetchForANE(const nn::MultiArray& array) {
  [[maybe_unused]] volatile const void* pointer = array.dataPointer();
  [[maybe_unused]] volatile auto type = array.dataType();
  [[maybe_unused]] volatile int64_t count = array.count();
}

bool isANEAligned(const nn::MultiArray& array) {
  return reinterpret_cast<std::uintptr_t>(array.dataPointer()) % ANEMemoryUtils::aneAlignment == 0;
}

void prefetchForANE(const nn::MultiArray& array) { ANEMemoryUtils::prefetchForANE(array); }

void prefetchToNeuralEngine(const nn::MultiArray& array) {
  if (array.count() == 0) return;
  [[maybe_unused]] volatile double first = array.at(0);
  [[maybe_unused]] volatile double last = array.at(array.count() - 1);
}

nn::DictionaryFeatureProvider compatPrediction(const nn::Model& model, const nn::FeatureProvider& input,
                                               const nn::PredictionOptions& options) {
  return model.prediction(input, options);
}

}  // namespace corvane
