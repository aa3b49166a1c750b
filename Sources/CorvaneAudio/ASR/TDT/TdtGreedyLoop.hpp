#pragma once
// The greedy token-and-duration loop over one window's encoder frames, apart from the model
// plumbing: at frame j the joint network picks a token and a duration bin; a blank moves time
// forward, a real token is emitted, fed to the prediction network and time moves by its duration.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CorvaneAudio/ASR/TDT/TdtConfig.hpp"

namespace corvane {

struct JointDecision {
  int64_t token = 0;
  int64_t durationBin = 0;
  float probability = 0;  // as the joint returned it
};

// What the loop needs of the two networks. The decoder keeps the latest prediction-network
// output cached; the joint reads it together with one encoder frame.
class TdtSteps {
 public:
  virtual ~TdtSteps() = default;
  virtual bool hasDecoderOutput() const = 0;
  // Runs the prediction network on `token`; its output becomes the cached decoder output.
  virtual void feed(int64_t token) = 0;
  // Hands the cached decoder output to the joint network.
  virtual void prepareDecoderStep() = 0;
  virtual JointDecision joint(int64_t frame) = 0;
};

struct TdtLoopInput {
  int64_t startFrame = 0;          // t at the start of the main pass
  int64_t effectiveLength = 0;     // L = min(actualAudioFrames, encoderSequenceLength)
  int64_t viewFrameCount = 0;      // F, frames the encoder view can read
  std::optional<int64_t> lastToken;
  bool isLastChunk = false;
  int64_t globalFrameOffset = 0;
};

struct TdtLoopOutput {
  std::vector<int64_t> tokenIds;
  std::vector<int64_t> timestamps;
  std::vector<float> confidences;
  float score = 0;
  int64_t finalFrame = 0;             // t where the main pass ended
  std::optional<int64_t> lastToken;   // last emitted, else the entry value
  bool tokenLimitReached = false;     // the main pass stopped at maxTokensPerChunk
};

// NaN and infinities become 0; the rest is clamped to [0, 1].
float clampProbability(float p);

// The decision of a joint network that returns raw logits: `tokenClasses` token logits (the
// pieces, then the blank) followed by one logit per duration bin, each part normalised on its
// own. The token is the first largest token logit, its probability the softmax over the token
// logits taken at it, the bin the first largest duration logit (0 for a joint without durations);
// a NaN never wins. Throws ASRError when the vector is not tokenClasses + durationBins long.
JointDecision decideFromLogits(std::span<const float> logits, int64_t tokenClasses, int64_t durationBins);
// Frames to advance for a duration-bin index; throws ASRError on an index outside the bins.
int64_t mapDurationBin(int64_t bin, const std::vector<int64_t>& durationBins);

TdtLoopOutput runTdtGreedyLoop(const TdtConfig& config, TdtSteps& steps, const TdtLoopInput& input);

}  // namespace corvane
