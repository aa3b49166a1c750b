#include "CorvaneAudio/ASR/TDT/TdtDecoderState.hpp"

#include "CorvaneAudio/ASR/ANEOptimizer.hpp"
#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {

namespace nn = platform::nn;

TdtDecoderState TdtDecoderState::create() {
  TdtDecoderState state;
  state.hiddenState = ANEOptimizer::createANEAlignedArray({2, 1, 640}, nn::MultiArrayDataType::float32);
  state.cellState = ANEOptimizer::createANEAlignedArray({2, 1, 640}, nn::MultiArrayDataType::float32);
  state.hiddenState.fill(0);
  state.cellState.fill(0);
  return state;
}

TdtDecoderState TdtDecoderState::makeZeroed() {
  try {
    return create();
  } catch (const std::exception& e) {
    throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + e.what());
  }
}

void TdtDecoderState::reset() {
  hiddenState.fill(0);
  cellState.fill(0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const nn::FeatureProvider& output) {
  if (auto value = output.featureValue("h_out")) {
    if (auto array = value->multiArrayValue()) hiddenState = *array;
  }
  if (auto value = output.featureValue("c_out")) {
    if (auto array = value->multiArrayValue()) cellState = *array;
  }
}

}  // namespace corvane
