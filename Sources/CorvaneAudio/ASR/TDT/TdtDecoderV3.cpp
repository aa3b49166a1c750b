#include "CorvaneAudio/ASR/TDT/TdtDecoderV3.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "CorvaneAudio/ASR/ANEOptimizer.hpp"
#include "CorvaneAudio/ASR/FusedDecoderJoint.hpp"
#include "CorvaneAudio/ASR/TDT/EncoderFrameView.hpp"
#include "CorvaneAudio/ASR/TDT/TdtGreedyLoop.hpp"
#include "CorvaneAudio/ASR/TokenDeduplication.hpp"

namespace corvane {

namespace nn = platform::nn;

std::optional<nn::FeatureValue> ReusableJointInput::featureValue(const std::string& name) const {
  if (name == "encoder_step") return nn::FeatureValue(encoderStep_);
  if (name == "decoder_step") return nn::FeatureValue(decoderStep_);
  return std::nullopt;
}

void TdtDecoderV3::populatePreparedDecoderProjection(const nn::MultiArray& projection,
                                                     const nn::MultiArray& destination) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + bracketedShape(shape));
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  }
  if (projection.dataType() != nn::MultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(nn::dataTypeName(projection.dataType())));
  }
  if (destination.dataType() != nn::MultiArrayDataType::float32 ||
      destination.shape() != std::vector<int64_t>{1, 640, 1}) {
    throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + destination.shapeString());
  }
  size_t hiddenAxis;
  size_t timeAxis;
  if (shape[2] == 640) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == 640) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + bracketedShape(shape));
  }
  if (shape[timeAxis] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + bracketedShape(shape));
  }
  const int64_t destinationStride = destination.strides()[1];
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (destinationStride > kIntMax) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  const int64_t hiddenStride = projection.strides()[hiddenAxis];
  if (639 * hiddenStride >= projection.extent()) {
    throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
  }
  const float* source = projection.data<float>();
  float* target = destination.data<float>();
  if (hiddenStride == 1 && destinationStride == 1) {
    if (source != target) std::memmove(target, source, 640 * sizeof(float));
    return;
  }
  if (hiddenStride > kIntMax) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  cblas_scopy(640, source, static_cast<int>(hiddenStride), target, static_cast<int>(destinationStride));
}

namespace {

// The model plumbing of one decoding call: per-call buffers refilled in place, output backings
// so the decoder writes its new state into the state's own arrays.
class ModelSteps final : public TdtSteps {
 public:
  ModelSteps(const nn::Model& decoderModel, const nn::Model& jointModel, TdtDecoderState& state,
             const EncoderFrameView& view)
      : decoderModel_(decoderModel),
        jointModel_(jointModel),
        state_(state),
        view_(view),
        targetArray_({1, 1}, nn::MultiArrayDataType::int32),
        targetLengthArray_({1}, nn::MultiArrayDataType::int32),
        encoderStep_(ANEOptimizer::createANEAlignedArray({1, 1024, 1}, nn::MultiArrayDataType::float32)),
        decoderStep_(ANEOptimizer::createANEAlignedArray({1, 640, 1}, nn::MultiArrayDataType::float32)),
        tokenIdBacking_({1, 1, 1}, nn::MultiArrayDataType::int32),
        tokenProbBacking_({1, 1, 1}, nn::MultiArrayDataType::float32),
        durationBacking_({1, 1, 1}, nn::MultiArrayDataType::int32),
        jointInput_(encoderStep_, decoderStep_) {
    targetLengthArray_.set(0, 1);
    encoderDestStride_ = encoderStep_.strides()[1];
    cached_ = state.predictorOutput;
  }

  bool hasDecoderOutput() const override { return cached_.has_value(); }

  void feed(int64_t token) override {
    targetArray_.set(0, static_cast<double>(token));
    nn::DictionaryFeatureProvider input{{"targets", targetArray_},
                                        {"target_length", targetLengthArray_},
                                        {"h_in", state_.hiddenState},
                                        {"c_in", state_.cellState}};
    predictionOptions_.outputBackings = {{"h_out", state_.hiddenState}, {"c_out", state_.cellState}};
    nn::DictionaryFeatureProvider output = decoderModel_.prediction(input, predictionOptions_);
    state_.update(output);
    auto projection = output.multiArray("decoder");
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    cached_ = *projection;
    state_.predictorOutput = *projection;
  }

  void prepareDecoderStep() override { TdtDecoderV3::populatePreparedDecoderProjection(*cached_, decoderStep_); }

  JointDecision joint(int64_t frame) override {
    view_.copyFrame(frame, encoderStep_.data<float>(), encoderDestStride_);
    ANEOptimizer::prefetchToNeuralEngine(encoderStep_);
    ANEOptimizer::prefetchToNeuralEngine(decoderStep_);
    predictionOptions_.outputBackings = {
        {"token_id", tokenIdBacking_}, {"token_prob", tokenProbBacking_}, {"duration", durationBacking_}};
    nn::DictionaryFeatureProvider output = jointModel_.prediction(jointInput_, predictionOptions_);
    auto token = output.multiArray("token_id");
    if (!token) throw ASRError::processingFailed("Joint decision output missing token_id");
    auto probability = output.multiArray("token_prob");
    if (!probability) throw ASRError::processingFailed("Joint decision output missing token_prob");
    auto duration = output.multiArray("duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    if (token->count() != 1 || probability->count() != 1 || duration->count() != 1) {
      throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    return JointDecision{static_cast<int64_t>(token->at(0)), static_cast<int64_t>(duration->at(0)),
                         static_cast<float>(probability->at(0))};
  }

  const std::optional<nn::MultiArray>& latestDecoderOutput() const { return cached_; }

 private:
  const nn::Model& decoderModel_;
  const nn::Model& jointModel_;
  TdtDecoderState& state_;
  const EncoderFrameView& view_;
  nn::PredictionOptions predictionOptions_;
  nn::MultiArray targetArray_;
  nn::MultiArray targetLengthArray_;
  nn::MultiArray encoderStep_;
  nn::MultiArray decoderStep_;
  nn::MultiArray tokenIdBacking_;
  nn::MultiArray tokenProbBacking_;
  nn::MultiArray durationBacking_;
  ReusableJointInput jointInput_;
  int64_t encoderDestStride_ = 1;
  std::optional<nn::MultiArray> cached_;
};

// The fused graph under the token-and-duration loop: `pending` is the token last emitted, which
// the next step feeds; the state arrays hold the state before it (see FusedDecoderJoint).
class FusedSteps final : public TdtSteps {
 public:
  FusedSteps(const nn::Model& fused, TdtDecoderState& state, const EncoderFrameView& view, const TdtConfig& config)
      : graph_(fused, 1024, {2, 1, 640}),
        state_(state),
        view_(view),
        tokenClasses_(config.blankId + 1),
        durationBins_(static_cast<int64_t>(config.durationBins.size())) {
    pending_ = state.lastToken;
  }

  bool hasDecoderOutput() const override { return pending_.has_value(); }

  void feed(int64_t token) override {
    if (stepped_) graph_.commit(state_.hiddenState, state_.cellState);
    pending_ = token;
    stepped_ = false;
  }

  void prepareDecoderStep() override {}

  JointDecision joint(int64_t frame) override {
    view_.copyFrame(frame, graph_.frame(), graph_.frameStride());
    const std::vector<float> logits =
        graph_.step(pending_.value_or(tokenClasses_ - 1), state_.hiddenState, state_.cellState);
    stepped_ = true;
    return decideFromLogits(logits, tokenClasses_, durationBins_);
  }

 private:
  FusedDecoderJoint graph_;
  TdtDecoderState& state_;
  const EncoderFrameView& view_;
  int64_t tokenClasses_;
  int64_t durationBins_;
  std::optional<int64_t> pending_;
  bool stepped_ = false;  // the graph holds the state after pending_
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
  TdtHypothesis h;
  h.state = state;
  return h;
}

}  // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const nn::MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                              int64_t actualAudioFrames, const nn::Model& decoderModel,
                                              const nn::Model& jointModel, TdtDecoderState& decoderState,
                                              int64_t contextFrameAdjustment, bool isLastChunk,
                                              int64_t globalFrameOffset) const {
  const TdtConfig& tdt = config_.tdtConfig;
  if (encoderSequenceLength <= 1) return emptyHypothesis(decoderState);
  const EncoderFrameView view(encoderOutput, encoderSequenceLength);
  const int64_t L = std::min(actualAudioFrames, encoderSequenceLength);

  int64_t t;
  if (!decoderState.timeJump) {
    t = contextFrameAdjustment;
  } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
    t = 25;  // the 2 s overlap between consecutive streaming windows
  } else {
    t = std::max<int64_t>(0, *decoderState.timeJump + contextFrameAdjustment);
  }
  if (t >= L) return emptyHypothesis(decoderState);

  const TdtDecoderState entry = decoderState;
  std::optional<ModelSteps> split;
  std::optional<FusedSteps> fused;
  if (FusedDecoderJoint::isFused(jointModel)) {
    fused.emplace(jointModel, decoderState, view, tdt);
  } else {
    if (jointModel.modelDescription().outputDescriptionsByName.count("logits"))
      throw ASRError::processingFailed("A joint that returns logits must take the prediction network's token and state");
    split.emplace(decoderModel, jointModel, decoderState, view);
  }
  TdtSteps& steps = fused ? static_cast<TdtSteps&>(*fused) : *split;
  if (!decoderState.predictorOutput && !decoderState.lastToken) {
    decoderState.hiddenState.fill(0);
    decoderState.cellState.fill(0);
    steps.feed(tdt.blankId);
  }

  const TdtLoopOutput out = runTdtGreedyLoop(
      tdt, steps, TdtLoopInput{t, L, view.frameCount(), decoderState.lastToken, isLastChunk, globalFrameOffset});

  TdtHypothesis hypothesis;
  hypothesis.score = out.score;
  hypothesis.tokenIds = out.tokenIds;
  hypothesis.timestamps = out.timestamps;
  hypothesis.confidences = out.confidences;
  hypothesis.lastToken = out.lastToken;
  hypothesis.tokenLimitReached = out.tokenLimitReached;
  hypothesis.state = entry;
  hypothesis.state->hiddenState = decoderState.hiddenState;
  hypothesis.state->cellState = decoderState.cellState;

  // The arrays already hold the network's state after the last fed token; keeping its output
  // with them means the next call continues from it instead of feeding that token again. A fused
  // graph keeps the state before the last token, which the next call feeds with it.
  decoderState.predictorOutput = split ? split->latestDecoderOutput() : std::nullopt;
  decoderState.lastToken = out.lastToken;
  if (decoderState.lastToken && isBoundaryToken(*decoderState.lastToken)) {
    // After a boundary token the next call starts the network afresh.
    decoderState.predictorOutput.reset();
    decoderState.lastToken.reset();
  }
  if (isLastChunk) {
    decoderState.timeJump.reset();
  } else {
    decoderState.timeJump = out.finalFrame - L;
  }
  return hypothesis;
}

}  // namespace corvane
