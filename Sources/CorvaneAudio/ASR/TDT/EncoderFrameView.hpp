#pragma once
// Read access to the frames of one encoder output, [1, 1024, T] or [1, T, 1024] with any strides,
// and the copy of one frame into the joint model's (strided) input buffer.

#include <cstdint>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace corvane {

class EncoderFrameView {
 public:
  // Throws ASRError::processingFailed for a shape, batch, width or type it cannot read, and when
  // no frame is usable.
  EncoderFrameView(const platform::nn::MultiArray& encoderOutput, int64_t validLength);

  // Writes the 1024 values of frame `index` to destination[0], destination[stride], ...
  void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

  int64_t hiddenSize() const { return hiddenSize_; }
  int64_t frameCount() const { return frameCount_; }
  int64_t timeAxis() const { return timeAxis_; }
  int64_t hiddenAxis() const { return hiddenAxis_; }
  int64_t timeStride() const { return timeStride_; }
  int64_t hiddenStride() const { return hiddenStride_; }

 private:
  int64_t hiddenSize_ = 1024;
  int64_t frameCount_ = 0;
  platform::nn::MultiArray encoderOutput_;
  int64_t timeAxis_ = 2;
  int64_t hiddenAxis_ = 1;
  int64_t timeStride_ = 0;
  int64_t hiddenStride_ = 0;
  int64_t baseOffset_ = 0;
  const float* dataPointer_ = nullptr;
};

// "[1, 1024, 188]".
std::string bracketedShape(const std::vector<int64_t>& shape);

}  // namespace corvane
