#pragma once
// Greedy token-and-duration decoding of one window's encoder output through the decoder
// (prediction network) and joint models, continuing across windows through a TdtDecoderState.
// Timestamps are window-frame indices plus `globalFrameOffset`.

#include <cstdint>
#include <optional>
#include <vector>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/TDT/TdtDecoderState.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

struct TdtHypothesis {
  float score = 0;
  std::vector<int64_t> tokenIds;
  std::optional<TdtDecoderState> state;
  std::vector<int64_t> timestamps;
  std::vector<int64_t> durations;  // always empty
  std::vector<float> confidences;
  std::optional<int64_t> lastToken;
  bool tokenLimitReached = false;  // tokens past TdtConfig::maxTokensPerChunk were not emitted
};

// The joint model's inputs, refilled in place between predictions.
class ReusableJointInput final : public platform::nn::FeatureProvider {
 public:
  ReusableJointInput(platform::nn::MultiArray encoderStep, platform::nn::MultiArray decoderStep)
      : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
  std::vector<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override;

 private:
  platform::nn::MultiArray encoderStep_;
  platform::nn::MultiArray decoderStep_;
};

class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

  // The state carries on: after the call it holds the prediction network's state after the last
  // emitted token, that token, the network's output for it (so the next call never feeds it
  // again), and how far past the window the call stopped (none after a last window).
  TdtHypothesis decodeWithTimings(const platform::nn::MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                  int64_t actualAudioFrames, const platform::nn::Model& decoderModel,
                                  const platform::nn::Model& jointModel, TdtDecoderState& decoderState,
                                  int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset) const;

  // Copies a [1, 640, 1] or [1, 1, 640] projection into the joint's [1, 640, 1] decoder step.
  static void populatePreparedDecoderProjection(const platform::nn::MultiArray& projection,
                                                const platform::nn::MultiArray& destination);

 private:
  AppLogger logger_{"TDT"};
  ASRConfig config_;
};

// Version-2 models: the same decoding, with the blank id their configuration carries.
class TdtDecoderV2 {
 public:
  explicit TdtDecoderV2(ASRConfig config) : config_(std::move(config)) {}
  TdtHypothesis decodeWithTimings(const platform::nn::MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                  int64_t actualAudioFrames, const platform::nn::Model& decoderModel,
                                  const platform::nn::Model& jointModel, TdtDecoderState& decoderState,
                                  int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset) const {
    return TdtDecoderV3(config_).decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                                   decoderModel, jointModel, decoderState, contextFrameAdjustment,
                                                   isLastChunk, globalFrameOffset);
  }

 private:
  ASRConfig config_;
};

}  // namespace corvane
