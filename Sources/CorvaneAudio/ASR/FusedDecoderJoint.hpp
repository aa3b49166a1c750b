#pragma once
// A transducer's prediction and joint networks exported as one graph ("decoder_joint", as the
// published NeMo exports come): one step takes an encoder frame, the token last emitted and the
// prediction network's state before that token, and gives the raw logits of the joint together
// with the state after the token.
//
// So a decoder over it keeps the state *before* its last token, runs one step per attempt, and
// commits the step's state only when the attempt emits a token (which then becomes the one fed).
// A blank leaves the state alone. Both the token-and-duration decoder and the end-of-utterance
// decoder step it this way.
//
// Bundle contract: "encoder_step" [1, H, 1], "targets" int32 [1, 1], "target_length" int32 [1],
// "h_in" and "c_in" (the state, any fixed shape) -> "logits", "h_out", "c_out". Not thread-safe.

#include <cstdint>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class FusedDecoderJoint {
 public:
  // A joint that takes the prediction network's token itself and returns logits is fused.
  static bool isFused(const platform::nn::Model& joint);

  // `frameWidth` is H; the state arrays the steps are given must have `stateShape`.
  FusedDecoderJoint(const platform::nn::Model& model, int64_t frameWidth, const std::vector<int64_t>& stateShape);

  // Where the caller writes the next frame's H values, `frameStride()` floats apart.
  float* frame() const { return encoderStep_.data<float>(); }
  int64_t frameStride() const { return encoderStep_.strides()[1]; }

  // Runs the graph on the frame, `token` and the state before it; returns the logits. Throws
  // ASRError when an output is missing, and the runtime's errors.
  std::vector<float> step(int64_t token, const platform::nn::MultiArray& hidden, const platform::nn::MultiArray& cell);
  // Copies the state after the last step's token into the caller's arrays.
  void commit(const platform::nn::MultiArray& hidden, const platform::nn::MultiArray& cell) const;

 private:
  const platform::nn::Model& model_;
  platform::nn::PredictionOptions options_;
  platform::nn::MultiArray targets_;
  platform::nn::MultiArray targetLength_;
  platform::nn::MultiArray encoderStep_;
  platform::nn::MultiArray nextHidden_;
  platform::nn::MultiArray nextCell_;
};

}  // namespace corvane
