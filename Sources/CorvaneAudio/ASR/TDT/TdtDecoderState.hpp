#pragma once
// The prediction network's recurrent state plus what lets one decoding call continue where the
// previous one stopped. Copies share the two state arrays (handles), as decoder runs write them
// in place; make a new state for an independent one.

#include <cstdint>
#include <optional>

#include "Platform/NeuralRuntime/FeatureProvider.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace corvane {

struct TdtDecoderState {
  platform::nn::MultiArray hiddenState;  // [2, 1, 640] Float32, aligned layout
  platform::nn::MultiArray cellState;    // [2, 1, 640] Float32, aligned layout
  // The last token a decoding call emitted.
  std::optional<int64_t> lastToken;
  // The prediction network's output after the state's last input, so the next step need not run it.
  std::optional<platform::nn::MultiArray> predictorOutput;
  // How far beyond its window the previous non-final call stopped (frames).
  std::optional<int64_t> timeJump;

  // A zeroed state. Throws ANEOptimizerError when the arrays cannot be allocated.
  static TdtDecoderState create();
  // The same for callers without their own error path: the failure becomes ASRError.
  static TdtDecoderState makeZeroed();

  // Zeroes both arrays in place and forgets the token, the cached output and the time jump.
  void reset();
  // Takes "h_out" and "c_out" of a decoder output as the new arrays when present.
  void update(const platform::nn::FeatureProvider& output);
};

}  // namespace corvane
