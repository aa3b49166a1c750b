#include "CorvaneAudio/ASR/TDT/EncoderFrameView.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {

namespace nn = platform::nn;

std::string bracketedShape(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

EncoderFrameView::EncoderFrameView(const nn::MultiArray& encoderOutput, int64_t validLength)
    : encoderOutput_(encoderOutput) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + bracketedShape(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  if (shape[1] == hiddenSize_) {
    hiddenAxis_ = 1;
    timeAxis_ = 2;
  } else if (shape[2] == hiddenSize_) {
    hiddenAxis_ = 2;
    timeAxis_ = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + bracketedShape(shape));
  }
  const auto& strides = encoderOutput.strides();
  timeStride_ = strides[static_cast<size_t>(timeAxis_)];
  hiddenStride_ = strides[static_cast<size_t>(hiddenAxis_)];
  frameCount_ = std::min(shape[static_cast<size_t>(timeAxis_)], validLength);
  if (frameCount_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput.dataType() != nn::MultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(nn::dataTypeName(encoderOutput.dataType())));
  }
  baseOffset_ = timeStride_ >= 0 ? 0 : timeStride_ * (shape[static_cast<size_t>(timeAxis_)] - 1);
  dataPointer_ = static_cast<const float*>(encoderOutput.dataPointer());
}

void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
  if (index < 0 || index >= frameCount_) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  const float* source = dataPointer_ + index * timeStride_ + baseOffset_;
  if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  constexpr int64_t kIntMin = std::numeric_limits<int>::min();
  if (hiddenSize_ > kIntMax) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (hiddenStride_ > kIntMax || hiddenStride_ < kIntMin) {
    throw ASRError::processingFailed("Hidden stride exceeds supported range");
  }
  if (destinationStride > kIntMax || destinationStride < kIntMin) {
    throw ASRError::processingFailed("Destination stride exceeds supported range");
  }
  if (hiddenStride_ == 1 && destinationStride == 1) {
    if (source != destination) std::memmove(destination, source, static_cast<size_t>(hiddenSize_) * sizeof(float));
    return;
  }
  cblas_scopy(static_cast<int>(hiddenSize_), source, static_cast<int>(hiddenStride_), destination,
              static_cast<int>(destinationStride));
}

}  // namespace corvane
