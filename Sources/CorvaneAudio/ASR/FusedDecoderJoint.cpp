#include "CorvaneAudio/ASR/FusedDecoderJoint.hpp"

#include "CorvaneAudio/ASR/ANEOptimizer.hpp"
#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {

namespace nn = platform::nn;

bool FusedDecoderJoint::isFused(const nn::Model& joint) {
  const auto& d = joint.modelDescription();
  return d.outputDescriptionsByName.count("logits") && d.inputDescriptionsByName.count("targets");
}

FusedDecoderJoint::FusedDecoderJoint(const nn::Model& model, int64_t frameWidth, const std::vector<int64_t>& stateShape)
    : model_(model),
      targets_({1, 1}, nn::MultiArrayDataType::int32),
      targetLength_({1}, nn::MultiArrayDataType::int32),
      encoderStep_(ANEOptimizer::createANEAlignedArray({1, frameWidth, 1}, nn::MultiArrayDataType::float32)),
      nextHidden_(ANEOptimizer::createANEAlignedArray(stateShape, nn::MultiArrayDataType::float32)),
      nextCell_(ANEOptimizer::createANEAlignedArray(stateShape, nn::MultiArrayDataType::float32)) {
  targetLength_.set(0, 1);
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  if (!outputs.count("h_out") || !outputs.count("c_out"))
    throw ASRError::processingFailed("A fused decoder-joint graph must return h_out and c_out");
}

std::vector<float> FusedDecoderJoint::step(int64_t token, const nn::MultiArray& hidden, const nn::MultiArray& cell) {
  targets_.set(0, static_cast<double>(token));
  const nn::DictionaryFeatureProvider input{{"encoder_step", encoderStep_},
                                            {"targets", targets_},
                                            {"target_length", targetLength_},
                                            {"h_in", hidden},
                                            {"c_in", cell}};
  options_.outputBackings = {{"h_out", nextHidden_}, {"c_out", nextCell_}};
  const nn::DictionaryFeatureProvider output = model_.prediction(input, options_);
  auto logits = output.multiArray("logits");
  if (!logits) throw ASRError::processingFailed("Joint output missing logits");
  return logits->toFloatVector();
}

void FusedDecoderJoint::commit(const nn::MultiArray& hidden, const nn::MultiArray& cell) const {
  hidden.copyFrom(nextHidden_);
  cell.copyFrom(nextCell_);
}

}  // namespace corvane
